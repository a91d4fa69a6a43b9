/*
 * Runs whole exports on real files: the fixture writes a source image, a test describes the work
 * in a Pipeline, and process_image_file's outcome is checked against the bytes on disk and the
 * names in the output folder. Where exact pixels or bytes matter, the reference comes from another
 * route through the engine, such as an equivalent pipeline or render_image followed by
 * encode_image. The estimate tests put estimate_output_size beside the export of the same pipeline
 * and compare sizes. Tests that need a file-size limit, another user or a clean memory reading run
 * the export in a forked child, so the test process keeps its own limits and rights. One plain
 * test covers how temp_file_process reads the process number from a temporary file's name.
 */
#include "core/engine/export.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>

#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/estimate.h"
#include "core/engine/export_fixtures.h"
#include "core/engine/leftover_temps.h"
#include "core/engine/profile_fixtures.h"
#include "core/engine/render.h"
#include "core/engine/test_images.h"
#include "core/platform/file_calls.h"
#include "testing/forked_child.h"
#include "testing/libjpeg_file.h"
#include "testing/temp_folder.h"
#include "testing/write_file.h"

namespace velmora::engine {
namespace {

using testing::Bytes;
using testing::folder_entries;
using testing::has_temporary_file;

// Gives 0 for a file that cannot be examined as well as for an empty one, so a comparison with a
// reported size needs a separate check that the size is above 0.
std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// F_OK asks only whether the path resolves, not whether the file may be read or written, so
// changed permissions on the file itself do not alter the answer.
bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// GoogleTest builds a new fixture object for each test, so every test starts with an empty output
// folder, and numbered names and folder counts do not depend on which tests ran before.
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The output folder lies inside the source folder, but the sources sit one level up, so a
    // listing of out_ shows outputs and whatever a test puts there itself.
    out_ = in_.path() + "/out";
    ::mkdir(out_.c_str(), 0755);
    // The sides are 4:3 and both divide evenly by two, which the template test relies on when it
    // expects a 32x24 result.
    source_ = in_.write("photo.jpg", testing::jpeg_bytes(64, 48));
  }
  Pipeline pipeline(const std::string& format = "png") { return testing::export_pipeline(out_, format); }
  // Starts from the default options and changes the collision rule alone. It is static so that the
  // lambdas in the case tables, which capture nothing, can call it.
  static RuntimeOptions runtime(const std::string& collision) {
    RuntimeOptions r = default_runtime_options();
    r.collision = collision;
    return r;
  }
  std::string out_path(const std::string& name) const { return out_ + "/" + name; }

  velmora::testing::TempFolder in_;
  std::string out_;
  std::string source_;
};

// Exports the same source three times under one pipeline. The first output gets the plain suffix,
// and the later ones find that name taken and count up: none, then -1, then -2.
TEST_F(ExportTest, DefaultNamesGetTheSuffixAndNumbers) {
  for (const char* expected : {"photo-velmora.webp", "photo-velmora-1.webp", "photo-velmora-2.webp"}) {
    auto outcome = process_image_file(source_, pipeline("webp"));
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(outcome->output, out_path(expected));
    EXPECT_EQ(outcome->outputs, std::vector<std::string>{out_path(expected)});
    // Compared straight after the export, so the reported size must be that of the finished file.
    // The check below rules out two zeros agreeing, as file_size gives 0 for a missing file.
    EXPECT_EQ(outcome->size, file_size(out_path(expected)));
    EXPECT_GT(outcome->size, 0u);
  }
  EXPECT_FALSE(has_temporary_file(out_));
  // Decodes as the format it is named after.
  auto decoded = decode_file(out_path("photo-velmora.webp"), default_decode_limits());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 64u);
}

// Placeholders take the values of the finished picture: 64x48 fitted into 32x32 is halved by its
// wider side and gives 32x24.
TEST_F(ExportTest, TemplatesNameTheOutput) {
  Pipeline p = pipeline("jpeg");
  p.filename = "{name}_{operation}-{width}x{height}-{counter}";
  p.resize = true;
  p.maxWidth = 32;
  p.maxHeight = 32;
  auto outcome = process_image_file(source_, p);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  // {counter} is not filled in here; it stays in the name as literal text, and the export still
  // succeeds.
  EXPECT_EQ(outcome->output, out_path("photo_processed-32x24-{counter}.jpeg"));

  // As a file name this would mean the parent folder, so the template is refused. The count below
  // still finds only the output of the first half.
  p.filename = "..";
  auto refused = process_image_file(source_, p);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Nieprawidłowy szablon nazwy pliku");
  EXPECT_EQ(folder_entries(out_).size(), 1u);
}

TEST_F(ExportTest, SourceNamesWithAnyCharacterOfALinuxName) {
  // Names that shells and older code trip over: each is only a name here.
  const std::pair<std::string, std::string> cases[] = {
      {"a\\b.jpg", "a\\b-velmora.png"},
      {"line\nbreak.jpg", "line\nbreak-velmora.png"},
      {"say \"hi\" 'there'.jpg", "say \"hi\" 'there'-velmora.png"},
      {"-rf.jpg", "-rf-velmora.png"},
      {"--help.jpg", "--help-velmora.png"},
  };
  // Each source is 16 pixels wide while the fixture's photo is 64, so the decoded width also shows
  // that the output came from the oddly named file.
  for (const auto& [source, output] : cases) {
    const std::string path = in_.write(source, testing::jpeg_bytes(16, 12));
    auto outcome = process_image_file(path, pipeline());
    ASSERT_TRUE(outcome.has_value()) << source << ": " << outcome.error();
    EXPECT_EQ(outcome->output, out_path(output));
    auto decoded = decode_file(out_path(output), default_decode_limits());
    ASSERT_TRUE(decoded.has_value()) << output;
    EXPECT_EQ(decoded->width, 16u);
  }
  EXPECT_FALSE(has_temporary_file(out_));
}

// The error text of one export run in a child process after `restrict` has narrowed what the
// child may do; "exported" when it succeeds.
std::string export_in_child(const std::function<void()>& restrict, const std::string& source,
                            const Pipeline& p) {
  // A fork has its own memory, so the result text can only come back through a pipe. In return,
  // whatever `restrict` changes, such as limits or the user id, ends with the child.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // Must run before the export and only in the child: a lowered hard limit or a dropped user id
    // could not be taken back in the test process.
    restrict();
    auto outcome = process_image_file(source, p);
    const std::string text = outcome ? std::string("exported") : outcome.error();
    // _exit ends the child without running destructors or exit handlers, so the child's copies of
    // the fixture and the test framework do no clean-up of their own. A short write gives status
    // 3, which the parent turns into "child failed".
    _exit(::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[512];
  // read returns 0 only once no write end is open, which is why the parent closed its own copy
  // first. Draining the pipe before waitpid also means the child cannot be stuck on a full pipe
  // while the parent waits for it.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Covers a child killed by a signal as well as one that left with a status other than 0, such as
  // 2 when dropping the user failed. Any text received so far is then discarded.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return text;
}

TEST_F(ExportTest, OutputFolderThatCannotTakeTheFile) {
  // 256 x 256 RGB noise is 196608 bytes of samples that hardly compress, so the encoded PNG goes
  // far past the 4096-byte limit set below. A smooth picture might have fitted.
  const std::string source = in_.write("noise.png", testing::noise_png(256, 256));
  const Bytes original = testing::read_file(source);

  // A full disk: the file-size limit stands in for it, so the encoded file cannot be written.
  const std::string full = export_in_child(
      [] {
        ::signal(SIGXFSZ, SIG_IGN);
        // A write past the limit normally raises SIGXFSZ, which ends the process. With the signal
        // ignored the write fails with EFBIG instead, and the export gets an ordinary error to
        // report.
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      },
      source, pipeline());
  EXPECT_EQ(full, "File too large (os error 27)");
  EXPECT_TRUE(folder_entries(out_).empty()) << "nothing partial is left";

  // A read-only folder, seen by a user the permissions apply to (root passes them all).
  ASSERT_EQ(::chmod(in_.path().c_str(), 0755), 0);
  // Read and search permission without write permission: the folder can still be entered and
  // listed, but no new name can be made in it.
  ASSERT_EQ(::chmod(out_.c_str(), 0555), 0);
  const std::string read_only = export_in_child(
      [] {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. If either call fails the child leaves with 2, so the test fails visibly instead of
        // exporting as root.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(2);
      },
      source, pipeline());
  ::chmod(out_.c_str(), 0755);
  EXPECT_EQ(read_only, "Permission denied (os error 13)");
  EXPECT_TRUE(folder_entries(out_).empty());
  EXPECT_EQ(testing::read_file(source), original) << "the source is never touched";
}

// Here {width} and {height} are the box, 800x600, although the picture is 64x48; the template test
// above, which re-encodes, gets the fitted size. The extension follows the source, not the
// pipeline's png, and {operation} becomes "optimized".
TEST_F(ExportTest, LosslessNamesTakeThePipelineBox) {
  Pipeline p = pipeline();
  p.losslessOptimize = true;
  p.maxWidth = 800;
  p.maxHeight = 600;
  p.filename = "{width}x{height}_{operation}";
  auto outcome = process_image_file(source_, p);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->output, out_path("800x600_optimized.jpeg"));
}

TEST_F(ExportTest, MultipleFormatsAreWrittenInListOrder) {
  Pipeline p = pipeline("png");
  // This order is not alphabetical, as webp stands before tiff, so a sorted result would fail the
  // comparison below.
  p.outputFormats = {"jpeg", "png", "webp", "tiff"};
  auto outcome = process_image_file(source_, p);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  const std::vector<std::string> expected = {out_path("photo-velmora.jpeg"), out_path("photo-velmora.png"),
                                             out_path("photo-velmora.webp"), out_path("photo-velmora.tiff")};
  EXPECT_EQ(outcome->outputs, expected);
  // With several formats `output` is the first entry of `outputs`, and `size` is the sum over all
  // the files, not the size of that first one.
  EXPECT_EQ(outcome->output, expected[0]);
  std::uint64_t total = 0;
  for (const auto& path : expected) total += file_size(path);
  EXPECT_EQ(outcome->size, total);

  // Only the listed format, whatever format says.
  velmora::testing::TempFolder other;
  // A fresh folder is needed: photo-velmora.webp already exists in the first one, so the name
  // there would collide.
  p.output = other.path();
  p.format = "jpeg";
  p.outputFormats = {"webp"};
  auto single = process_image_file(source_, p);
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(folder_entries(other.path()), std::vector<std::string>{"photo-velmora.webp"});
}

// The list is checked as a whole before any work: {"png", "JPEG"} has a good first entry, yet no
// PNG is written.
TEST_F(ExportTest, MultipleFormatRefusalsComeBeforeAnyWrite) {
  struct Case {
    std::vector<std::string> formats;
    bool convert;
    bool lossless;
    std::string error;
  };
  // The entries are matched exactly: a repeated name, capitals, the alias "jpg" and a leading
  // space are all refused. The last two cases have a valid list and fail because the export would
  // not convert.
  const Case cases[] = {
      {{"jpeg", "png", "webp", "tiff", "png"}, true, false, "Invalid output formats"},
      {{"png", "webp", "png"}, true, false, "Invalid output formats"},
      {{"png", "JPEG"}, true, false, "Invalid output formats"},
      {{"jpg"}, true, false, "Invalid output formats"},
      {{" png"}, true, false, "Invalid output formats"},
      {{"png"}, false, false, "Multiple formats require conversion"},
      {{"png"}, true, true, "Multiple formats require conversion"},
  };
  for (const Case& c : cases) {
    Pipeline p = pipeline();
    p.outputFormats = c.formats;
    p.convert = c.convert;
    p.losslessOptimize = c.lossless;
    auto outcome = process_image_file(source_, p);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), c.error) << c.formats.size();
    EXPECT_TRUE(folder_entries(out_).empty());
  }
}

TEST_F(ExportTest, AFailingFormatReportsTheCompletedOutputsAndKeepsTheSource) {
  // Takes the name of the second format in the list, so that the failure comes after one output is
  // finished and before the last is begun.
  velmora::testing::write_file(out_path("photo-velmora.png"), "taken");
  Pipeline p = pipeline();
  p.runtime = runtime("ask");
  p.deleteOriginal = true;
  p.outputFormats = {"jpeg", "png", "webp"};
  auto outcome = process_image_file(source_, p);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(),
            "Filename conflict: choose overwrite, skip or suffix before retrying; completed outputs: " +
                out_path("photo-velmora.jpeg"));
  // The finished JPEG stays, the PNG entry is the file put there above, and there is no WebP: the
  // export stops at the first failure rather than going on with the list.
  EXPECT_EQ(folder_entries(out_), (std::vector<std::string>{"photo-velmora.jpeg", "photo-velmora.png"}));
  // deleteOriginal is set, but the source may go only when the whole list has succeeded. Otherwise
  // a retry would have nothing to read.
  EXPECT_TRUE(exists(source_));

  // Now the conflict is on the first entry. The message keeps its "completed outputs" part with
  // nothing after it, so text that reads this error has to allow for an empty list.
  p.outputFormats = {"png", "jpeg"};
  auto first = process_image_file(source_, p);
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().ends_with("; completed outputs: ")) << first.error();
  EXPECT_FALSE(has_temporary_file(out_));
}

TEST_F(ExportTest, TargetSizeAppliesOnlyToTheJpegAndWebpEntries) {
  const std::string big = in_.write("big.png", testing::noise_png(128, 128));
  Pipeline p = pipeline();
  // 128 x 128 noise is 49152 bytes of samples, so a lossless PNG cannot come near 6000. That makes
  // its size proof that the target was not applied to it, while JPEG and WebP can give up quality
  // to fit.
  p.targetBytes = 6000;
  p.outputFormats = {"png", "jpeg", "webp"};
  auto outcome = process_image_file(big, p);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_GT(file_size(outcome->outputs[0]), 6000u);
  EXPECT_LE(file_size(outcome->outputs[1]), 6000u);
  EXPECT_LE(file_size(outcome->outputs[2]), 6000u);
  // The same target on a PNG alone is refused, and leaves nothing behind.
  p.outputFormats.clear();
  // With the list empty the pipeline's own format counts again, which is png here. A target that
  // is passed over for PNG inside a list is an error when PNG is the only output.
  auto refused = process_image_file(big, p);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Target size is available for JPEG and WebP only");
  p.format = "jpeg";
  p.targetBytes = 100;
  auto unreachable = process_image_file(big, p);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error(), "Target size cannot be reached at these dimensions");
  // The three files are those of the first export; neither refusal added one.
  EXPECT_EQ(folder_entries(out_).size(), 3u);
  EXPECT_FALSE(has_temporary_file(out_));
}

TEST_F(ExportTest, DeleteOriginalRemovesTheSourceUnlessSkipping) {
  Pipeline p = pipeline();
  p.deleteOriginal = true;
  auto single = process_image_file(source_, p);
  ASSERT_TRUE(single.has_value()) << single.error();
  EXPECT_FALSE(exists(source_));

  // The export above removed the source, so it has to be written again before the next run.
  source_ = in_.write("photo.jpg", testing::jpeg_bytes(64, 48));
  p.outputFormats = {"png", "webp"};
  auto multi = process_image_file(source_, p);
  ASSERT_TRUE(multi.has_value()) << multi.error();
  EXPECT_FALSE(exists(source_));

  // Skip with a taken name: the existing file is the output, its content and times untouched.
  source_ = in_.write("photo.jpg", testing::jpeg_bytes(64, 48));
  // utimensat takes the access time first and the modification time second, so 2000 is the value
  // looked for at the end.
  const struct timespec old_times[2] = {{1000, 0}, {2000, 0}};
  ::utimensat(AT_FDCWD, out_path("photo-velmora.png").c_str(), old_times, 0);
  const Bytes before = testing::read_file(out_path("photo-velmora.png"));
  p.runtime = runtime("skip");
  // Switched on so that the skip is really tried: if the skipping path still copied times, the
  // existing file's 2000 would be replaced by the source's time.
  p.runtime->copyTimestamps = true;
  // An empty list and a list of one take their format from different fields, and both must skip in
  // the same way.
  for (auto formats : {std::vector<std::string>{}, std::vector<std::string>{"png"}}) {
    p.outputFormats = formats;
    auto skipped = process_image_file(source_, p);
    ASSERT_TRUE(skipped.has_value()) << skipped.error();
    EXPECT_EQ(skipped->output, out_path("photo-velmora.png"));
    EXPECT_EQ(skipped->size, before.size());
    // deleteOriginal is still set from above. A skipped export wrote nothing from this source, so
    // removing it would lose the picture.
    EXPECT_TRUE(exists(source_));
  }
  EXPECT_EQ(testing::read_file(out_path("photo-velmora.png")), before);
  struct stat st {};
  ::stat(out_path("photo-velmora.png").c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
  EXPECT_FALSE(has_temporary_file(out_));
}

// Without conversion a lossless WebP stays lossless, as a PNG does, whatever comes before its image
// in the file; a lossy one is written lossy at quality 90.
TEST_F(ExportTest, AKeptWebPFormatStaysLosslessOrLossyAsItsSourceIs) {
  const DecodedImage photo = testing::pattern_image(64, 48, PixelLayout::Rgb8);
  DecodedImage clear = testing::pattern_image(64, 48, PixelLayout::Rgba8);
  // Byte 3 is the alpha of the first RGBA pixel and a step of 8 bytes is two pixels, so bytes 3,
  // 11, 19 and so on become 0 and every second pixel is fully transparent.
  for (std::size_t i = 3; i < clear.pixels.size(); i += 8) clear.pixels.data()[i] = 0;
  struct Case {
    std::string name;
    std::expected<Bytes, std::string> bytes;
    bool lossless;
    bool same_pixels;  // no profile to convert from
  };
  const Case cases[] = {
      {"lossless.webp", encode_image(photo, OutputCodec::WebP, kWebPLosslessQuality), true, true},
      {"lossless-alpha.webp", encode_image(clear, OutputCodec::WebP, kWebPLosslessQuality), true, true},
      {"lossless-profiled.webp",
       encode_with_metadata(OutputCodec::WebP, testing::display_p3_profile(), std::nullopt, photo,
                            kWebPLosslessQuality),
       true, false},
      {"lossy.webp", encode_image(photo, OutputCodec::WebP, 75), false, false},
      {"lossy-alpha.webp", encode_image(clear, OutputCodec::WebP, 75), false, false},
  };
  // Names the kind of image data by its chunk: "VP8L" is lossless and "VP8 ", with its space, is
  // lossy. The whole file is searched because a header, profile or alpha chunk may stand before
  // the image.
  auto chunk_of = [](const Bytes& webp) {
    for (const char* fourcc : {"VP8L", "VP8 "})
      if (std::search(webp.begin(), webp.end(), fourcc, fourcc + 4) != webp.end()) return std::string(fourcc);
    return std::string("none");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.bytes.has_value()) << c.bytes.error();
    // Checks the source itself first; if the encoder had picked the other coding, the comparison
    // of the output would prove nothing.
    ASSERT_EQ(chunk_of(*c.bytes), c.lossless ? "VP8L" : "VP8 ");
    const std::string source = in_.write(c.name, *c.bytes);
    Pipeline kept = pipeline("jpeg");
    kept.convert = false;
    // Neither this quality nor the jpeg format passed above may have an effect, since conversion
    // is off. The lossy cases must come out as at 90, not 40.
    kept.quality = 40;
    kept.filename = "{name}-kept";
    auto outcome = process_image_file(source, kept);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    const Bytes written = testing::read_file(outcome->output);
    EXPECT_EQ(chunk_of(written), c.lossless ? "VP8L" : "VP8 ");
    // The same file as a conversion to WebP at the quality that keeps the source's coding.
    Pipeline converted = pipeline("webp");
    converted.quality = c.lossless ? kWebPLosslessQuality : 90;
    converted.filename = "{name}-converted";
    auto same = process_image_file(source, converted);
    ASSERT_TRUE(same.has_value()) << same.error();
    EXPECT_TRUE(testing::read_file(same->output) == written);
    // Left out for the lossy sources, which lose detail in a second encoding, and for the profiled
    // one, whose colours are converted on the way.
    if (c.same_pixels) {
      auto before = decode_bytes(*c.bytes), after = decode_bytes(written);
      ASSERT_TRUE(before.has_value() && after.has_value());
      EXPECT_TRUE(std::equal(before->pixels.data(), before->pixels.data() + before->pixels.size(),
                             after->pixels.data(), after->pixels.data() + after->pixels.size()))
          << "a pixel changed";
    }
  }
}

TEST_F(ExportTest, OverwriteNeverReplacesTheSource) {
  // Source in the output folder, its own format and the template {name}: the final path is the source.
  const std::string src = out_path("photo.jpeg");
  const Bytes original = testing::jpeg_bytes(64, 48);
  velmora::testing::write_file(src, original);
  Pipeline p = pipeline();
  // Without conversion the format stays JPEG, and with the template {name} the final path becomes
  // photo.jpeg, the source itself. Overwriting and deleting are both on, so either could destroy
  // the only copy.
  p.convert = false;
  p.overwrite = true;
  p.deleteOriginal = true;
  p.filename = "{name}";
  auto outcome = process_image_file(src, p);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "Nie można nadpisać pliku źródłowego");
  EXPECT_EQ(testing::read_file(src), original);
  EXPECT_EQ(folder_entries(out_), std::vector<std::string>{"photo.jpeg"});

  // Another existing file under the final name is replaced.
  velmora::testing::write_file(out_path("photo-velmora.jpeg"), "old");
  // An empty template falls back to the default name with its suffix, which no longer meets the
  // source but does meet the file just written.
  p.filename.clear();
  p.deleteOriginal = false;
  auto replaced = process_image_file(src, p);
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  EXPECT_EQ(replaced->output, out_path("photo-velmora.jpeg"));
  // The old content is 3 bytes long, so a larger file shows that it was replaced.
  EXPECT_GT(file_size(out_path("photo-velmora.jpeg")), 3u);
}

TEST_F(ExportTest, CopiedTimesReachTheOutputToTheNanosecond) {
  // An access time after the write time, so that reading the source leaves it alone (relatime).
  const struct timespec times[2] = {{4000000000, 111222333}, {1650000000, 444555666}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source_.c_str(), times, 0), 0);
  Pipeline p = pipeline();
  p.runtime = runtime("suffix");
  p.runtime->copyTimestamps = true;
  // The lossless way and the re-encoding way both have to carry the times over, so the same source
  // goes through each.
  for (bool lossless : {false, true}) {
    p.losslessOptimize = lossless;
    auto outcome = process_image_file(source_, p);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    struct stat st {};
    ASSERT_EQ(::stat(outcome->output.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1650000000);
    // A copy made in whole seconds would leave 0 here and in the access time's check below.
    EXPECT_EQ(st.st_mtim.tv_nsec, 444555666);
    EXPECT_EQ(st.st_atim.tv_nsec, 111222333);
  }
}

TEST_F(ExportTest, SourceFormatIsKeptAtQuality90WithoutConversion) {
  Pipeline p = pipeline("webp");
  // Turns off both the webp format and the quality of 40: the output keeps the source's JPEG
  // format and is written at 90, which the byte comparison with at90 confirms.
  p.convert = false;
  p.quality = 40;
  auto kept = process_image_file(source_, p);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(kept->output, out_path("photo-velmora.jpeg"));
  Pipeline at90 = pipeline("jpeg");
  at90.quality = 90;
  auto converted = process_image_file(source_, at90);
  ASSERT_TRUE(converted.has_value());
  EXPECT_EQ(testing::read_file(kept->output), testing::read_file(converted->output));

  struct Case {
    std::string name;
    Bytes content;
    std::string error;
  };
  // Used below under a .gif and a .png name with the same refusal for both: the content decides
  // the format, so a supported extension does not help.
  const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
  const Case cases[] = {
      {"anim.gif", gif, "Nieobsługiwany format źródłowy"},
      {"disguised.png", gif, "Nieobsługiwany format źródłowy"},
      {"notes.xyz", {'h', 'e', 'l', 'l', 'o'}, "Nieobsługiwany format źródłowy"},
  };
  for (const Case& c : cases) {
    auto outcome = process_image_file(in_.write(c.name, c.content), p);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), c.error) << c.name;
  }
  auto missing = process_image_file(in_.path() + "/missing.jpg", p);
  // A path that does not exist gives the system's own error text, not the refusal for an
  // unsupported format.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(folder_entries(out_).size(), 2u);
}

// A JPEG source whose chroma is halved on an axis keeps it halved there, whatever the quality,
// unless the output is under half the source's size on that axis (or on the axis a quarter turn
// brings there); other sources keep the quality's sampling. The pixels are those of the encoder
// with that sampling pinned. The pictures are blocks of saturated colours 7 pixels on a side, whose
// edges keep every chroma sample from 90 up where nothing halves them, and bands of them 7 pixels
// tall, whose edges across stay sharp when the source halves its chroma across only.
TEST_F(ExportTest, JpegOutputsKeepTheHalvedChromaOfTheirJpegSource) {
  constexpr std::uint8_t kColours[4][3] = {{220, 30, 30}, {30, 60, 220}, {30, 180, 60}, {240, 220, 40}};
  auto painted = [&](auto colour_index) {
    DecodedImage image = make_image(96, 64, PixelLayout::Rgb8);
    for (std::uint32_t y = 0; y < image.height; ++y) {
      for (std::uint32_t x = 0; x < image.width; ++x) {
        const std::uint8_t* colour = kColours[colour_index(x, y) % 4];
        // Pixels are packed three bytes each with no gap between rows, so x = 2, y = 1 in a
        // 96-wide image starts at (96 + 2) * 3 = 294.
        std::copy(colour, colour + 3,
                  image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 3);
      }
    }
    return image;
  };
  // A step across adds 1 to the colour index and a step down adds 2, both modulo 4, so
  // neighbouring blocks differ in both directions: x = 7, y = 0 gives colour 1, and x = 0, y = 7
  // gives colour 2.
  const DecodedImage pattern = painted([](std::uint32_t x, std::uint32_t y) { return x / 7 + 2 * (y / 7); });
  const DecodedImage bands = painted([](std::uint32_t, std::uint32_t y) { return y / 7; });
  auto libjpeg_source = [&](int h, int v, const DecodedImage& image) {
    velmora::testing::LibjpegOptions options;
    // Quality 100 keeps the loss from quantisation small, so the softness of the source's colour
    // edges comes mainly from the sampling chosen by h and v.
    options.quality = 100;
    options.h_sampling = h;
    options.v_sampling = v;
    return velmora::testing::libjpeg_file(96, 64, 3, {image.pixels.data(), image.pixels.size()}, options);
  };
  struct Case {
    std::string name;
    Bytes source;
    std::string format;  // "" keeps the source's format (quality 90)
    int quality;
    float crop_ratio;  // 0: no crop
    int rotation;
    // Luma sampling factors as the JPEG frame header packs them: across in the high four bits,
    // down in the low four. 0x21 is chroma halved across only, 0x12 down only, 0x22 both and 0x11
    // neither.
    int expected;
  };
  const Case cases[] = {
      {"420.jpg", libjpeg_source(2, 2, pattern), "", 90, 0, 0, 0x22},
      // Halved across, the source's colour edges come out soft enough that the image halves it
      // down too.
      {"422.jpg", libjpeg_source(2, 1, pattern), "", 90, 0, 0, 0x22},
      {"440.jpg", libjpeg_source(1, 2, pattern), "", 90, 0, 0, 0x12},
      {"444.jpg", libjpeg_source(1, 1, pattern), "", 90, 0, 0, 0x11},
      {"420-q100.jpg", libjpeg_source(2, 2, pattern), "jpeg", 100, 0, 0, 0x22},
      // Below 90 the quality halves the other axis too.
      {"422-q80.jpg", libjpeg_source(2, 1, pattern), "jpeg", 80, 0, 0, 0x22},
      // A crop to 32 × 64 leaves a third of the width: chroma across is the image's to choose, and
      // its soft colour edges halve it.
      {"420-narrow.jpg", libjpeg_source(2, 2, pattern), "jpeg", 95, 0.5f, 0, 0x22},
      // A quarter turn takes the halved axis down.
      {"422-turned.jpg", libjpeg_source(2, 1, pattern), "jpeg", 95, 0, 90, 0x22},
      // Bands halved across only: from 90 up they keep that axis halved and the other whole, a
      // quarter turn takes it down; below 90 the quality halves both.
      {"422-bands.jpg", libjpeg_source(2, 1, bands), "", 90, 0, 0, 0x21},
      {"422-bands-q95.jpg", libjpeg_source(2, 1, bands), "jpeg", 95, 0, 0, 0x21},
      {"422-bands-turned.jpg", libjpeg_source(2, 1, bands), "jpeg", 95, 0, 90, 0x12},
      {"422-bands-q80.jpg", libjpeg_source(2, 1, bands), "jpeg", 80, 0, 0, 0x22},
      // Cropped to a third of the width, the halving across is no longer the source's to keep.
      {"422-bands-narrow.jpg", libjpeg_source(2, 1, bands), "jpeg", 95, 0.5f, 0, 0x11},
      {"pattern.png", *encode_image(pattern, OutputCodec::Png, 0), "jpeg", 95, 0, 0, 0x11},
      {"pattern.tif", *encode_image(pattern, OutputCodec::Tiff, 0), "jpeg", 80, 0, 0, 0x22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = in_.write(c.name, c.source);
    Pipeline p = pipeline(c.format.empty() ? "png" : c.format);
    // An empty format in the table means no conversion, so the "png" passed above is only a filler
    // and the output stays a JPEG at quality 90.
    p.convert = !c.format.empty();
    p.quality = static_cast<std::uint8_t>(c.quality);
    p.rotation = static_cast<std::uint16_t>(c.rotation);
    if (c.crop_ratio > 0) {
      p.crop = true;
      p.cropRatio = c.crop_ratio;
    }
    p.runtime = runtime("overwrite");
    auto outcome = process_image_file(source, p);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    const Bytes written = testing::read_file(outcome->output);
    EXPECT_EQ(velmora::testing::jpeg_luma_sampling(written), c.expected);
    // The same pixels as the encoder gives with that sampling pinned.
    auto rendered = render_image(source, p);
    ASSERT_TRUE(rendered.has_value()) << rendered.error();
    // Unpacks the expected byte into one flag per axis: 0x21 gives 2 across and 1 down, so chroma
    // is halved across and left whole down.
    const JpegChroma pinned{(c.expected >> 4) == 2, (c.expected & 15) == 2};
    const Bytes reference = *encode_image(
        *rendered, OutputCodec::Jpeg, static_cast<std::uint8_t>(c.format.empty() ? 90 : c.quality), pinned);
    // Checks that the encoder obeyed the pinned sampling; otherwise equal pixels below could come
    // from two files that are wrong in the same way.
    EXPECT_EQ(velmora::testing::jpeg_luma_sampling(reference), c.expected);
    auto ours = decode_bytes(written);
    auto theirs = decode_bytes(reference);
    ASSERT_TRUE(ours.has_value() && theirs.has_value());
    EXPECT_TRUE(same_pixels(*ours, *theirs));
    auto estimate = estimate_output_size(source, p);
    ASSERT_TRUE(estimate.has_value()) << estimate.error();
    EXPECT_EQ(*estimate, written.size());
  }
}

TEST_F(ExportTest, UnknownOutputFormatFailsAfterRendering) {
  // Output names are exact: "jpg" is a usual extension for a source but not a known output format,
  // which is "jpeg".
  Pipeline p = pipeline("jpg");
  auto outcome = process_image_file(source_, p);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "Nieobsługiwany format");
  // Rendering comes first: a broken source gives the decoder's text instead.
  auto broken = process_image_file(in_.write("broken.jpg", {0xFF, 0xD8, 0xFF, 0xE0, 0, 2}), p);
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error(), "Nieobsługiwany format");
  EXPECT_TRUE(folder_entries(out_).empty());
}

// The JPEG with an XMP packet in an APP1 segment right after SOI.
Bytes with_xmp(Bytes jpeg) {
  // The length is given because the identifier ends in a zero byte that belongs to it; building
  // the string from the literal alone would stop before that byte.
  const std::string id("http://ns.adobe.com/xap/1.0/\0", 29);
  const std::string packet = id + "<x:xmpmeta/>";
  // A JPEG segment's length counts its own two bytes but not the marker. The packet is 29 + 12 =
  // 41 bytes, so 43 is stored, high byte first.
  const std::size_t length = packet.size() + 2;
  Bytes segment = {0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  segment.insert(segment.end(), packet.begin(), packet.end());
  // The first two bytes are the SOI marker, which has to stay at the front, so the segment goes in
  // right behind it. The input must hold at least those two bytes.
  jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
  return jpeg;
}

TEST_F(ExportTest, FailuresWithTheTemporaryFileOpenLeaveNothingBehind) {
  const Bytes exif = testing::exif_block({{271, "Maker"}});
  const std::string tagged = in_.write("tagged.jpg", testing::jpeg_bytes(64, 48, 90, exif));
  const std::string xmp = in_.write("xmp.jpg", with_xmp(testing::jpeg_bytes(64, 48)));
  velmora::testing::write_file(out_path("photo-velmora.png"), "taken");
  // A source inside the output folder, for the overwrite refusal.
  const Bytes same_bytes = testing::jpeg_bytes(64, 48);
  const std::string out_source = out_path("same.jpeg");
  velmora::testing::write_file(out_source, same_bytes);
  struct Case {
    std::string source;
    std::function<void(Pipeline&)> set;
    std::string error_start;
  };
  // Covers different late failures: a target out of reach, a taken name under "ask", metadata the
  // output cannot hold, and a final path that is the source. With metadata "all", such a loss is
  // an error and not a silent drop.
  const Case cases[] = {
      {source_, [](Pipeline& p) { p.format = "jpeg", p.targetBytes = 50; }, "Target size cannot be reached"},
      {source_, [](Pipeline& p) { p.runtime = runtime("ask"); }, "Filename conflict:"},
      {tagged,
       [](Pipeline& p) { p.format = "tiff", p.runtime = runtime("suffix"), p.runtime->metadata = "all"; },
       "This output codec cannot preserve EXIF: "},
      {xmp, [](Pipeline& p) { p.runtime = runtime("suffix"), p.runtime->metadata = "all"; },
       "This encoder cannot preserve every XMP/IPTC field."},
      {out_source,
       [](Pipeline& p) {
         p.format = "jpeg", p.losslessOptimize = true, p.overwrite = true, p.filename = "same";
       },
       "Nie można nadpisać pliku źródłowego"},
  };
  for (const Case& c : cases) {
    Pipeline p = pipeline();
    c.set(p);
    auto outcome = process_image_file(c.source, p);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().starts_with(c.error_start)) << outcome.error();
    // Checked after each case, so an output left by one failure is blamed on that case. The two
    // names are the files put there before the loop.
    EXPECT_EQ(folder_entries(out_), (std::vector<std::string>{"photo-velmora.png", "same.jpeg"}));
  }
  EXPECT_EQ(testing::read_file(out_source), same_bytes);
}

TEST_F(ExportTest, ATemporaryNameThatCannotBeRemovedFailsTheFileAndKeepsItsSource) {
  // Refuses to remove names ending in .tmp and passes other paths to the real call, so the export
  // runs normally up to the point where its temporary name has to go.
  platform::ScopedFileCalls refuse(platform::FileCalls{.remove = [](const std::string& path) {
    if (path.ends_with(".tmp")) return std::expected<void, int>(std::unexpected(EACCES));
    return platform::system_file_calls().remove(path);
  }});
  Pipeline p = pipeline();
  p.deleteOriginal = true;
  auto outcome = process_image_file(source_, p);
  ASSERT_FALSE(outcome.has_value());
  // Only the start and the end are compared, because the process number and the attempt between
  // them change from run to run.
  EXPECT_TRUE(outcome.error().starts_with("Temporary file left behind: " + out_ + "/.photo-velmora-"))
      << outcome.error();
  EXPECT_TRUE(outcome.error().ends_with(": Permission denied (os error 13)")) << outcome.error();
  // The file counts as failed although its picture may already be written, so deleteOriginal must
  // not act.
  EXPECT_TRUE(exists(source_));
}

TEST(LeftoverTemps, OnlyTheNamesOfTemporaryOutputsNameTheirProcess) {
  // The accepted form is a dot, a base name, "-velmora-", the process number, a dash, the attempt
  // and ".tmp". The base name may hold "-velmora" itself: ".photo-velmora-velmora-77-12.tmp" still
  // gives 77. Names that miss any part give no process.
  const std::pair<const char*, std::optional<platform::ProcessId>> cases[] = {
      {".photo-velmora-1234-0.tmp", 1234},          {".photo-velmora-velmora-77-12.tmp", 77},
      {".a-b-velmora-9-4294967295.tmp", 9},         {"photo-velmora-1234-0.tmp", std::nullopt},  // not hidden
      {".-velmora-1234-0.tmp", std::nullopt},     // no base name
      {".photo-velmora-1234.tmp", std::nullopt},  // no attempt
      {".photo-velmora-x-0.tmp", std::nullopt},   // no process number
      {".photo-velmora-0-0.tmp", std::nullopt},   // no process has 0
      {".photo-velmora-1234-0.tmpx", std::nullopt}, {".photo-velmora1234-0.tmp", std::nullopt},
      {".photo-1234-0.tmp", std::nullopt},          {".photo-velmora--5-0.tmp", std::nullopt},
  };
  for (const auto& [name, pid] : cases) EXPECT_EQ(temp_file_process(name), pid) << name;
}

TEST_F(ExportTest, EstimatesEqualTheBytesAnExportWrites) {
  const std::string png = in_.write("pic.png", testing::png_bytes(96, 64, PixelLayout::Rgba8));
  struct Case {
    std::string format;
    std::vector<std::string> formats;
    std::uint64_t target;
    bool lossless;
  };
  // Includes a target within a list that also has a PNG, which ignores it, and a lossless run,
  // where the format of the pipeline does not count.
  const Case cases[] = {
      {"jpeg", {}, 0, false},   {"png", {}, 0, false},     {"webp", {}, 0, false},
      {"tiff", {}, 0, false},   {"jpeg", {}, 3000, false}, {"png", {"jpeg", "png", "webp"}, 3000, false},
      {"webp", {}, 900, false}, {"png", {}, 0, true},
  };
  for (const std::string& source : {source_, png}) {
    for (const Case& c : cases) {
      // A new folder for each case keeps an earlier output from taking the name.
      velmora::testing::TempFolder folder;
      Pipeline p = testing::export_pipeline(folder.path(), c.format);
      p.outputFormats = c.formats;
      p.targetBytes = c.target;
      p.losslessOptimize = c.lossless;
      auto estimate = estimate_output_size(source, p);
      auto outcome = process_image_file(source, p);
      ASSERT_TRUE(estimate.has_value()) << estimate.error();
      ASSERT_TRUE(outcome.has_value()) << outcome.error();
      // At these sizes the estimate has to match to the byte, and for a list of formats it has to
      // match the sum of the files.
      EXPECT_EQ(*estimate, outcome->size) << source << " " << c.format << " " << c.formats.size();
    }
  }
}

TEST_F(ExportTest, EstimatesOfLargeRendersComeCloseToTheBytesAnExportWrites) {
  // Past a megapixel the estimate encodes bands of rows and scales their bytes: a photo whose
  // detail differs from top to bottom, as skies and ground do.
  DecodedImage photo = make_image(1280, 900, PixelLayout::Rgb8);
  // A fixed start value makes the picture the same in each run, so the measured ratios do not
  // wander between runs.
  std::uint32_t noise = 7;
  for (std::uint32_t y = 0; y < photo.height; ++y) {
    for (std::uint32_t x = 0; x < photo.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        // The multiplication wraps modulo 2^32, which is well defined for unsigned numbers. Only
        // the top eight bits are used below, as the low bits of such a generator repeat quickly.
        noise = noise * 1664525u + 1013904223u;
        // The strength of the noise in the top, middle and bottom third. Bands taken from one part
        // alone would therefore misjudge the size of the whole.
        const double detail = y < 300 ? 2 : y < 600 ? 10 : 24;
        // The waves stay within 120 ± 90 and the noise adds at most 12 either way, so the values
        // run from about 18 to 222 and the clamp hardly ever has to cut. The channel number
        // stretches the wave, so the colours differ.
        photo.pixels.data()[(std::size_t{y} * photo.width + x) * 3 + c] = static_cast<std::uint8_t>(
            std::clamp(120 + 90 * std::sin(x / (50.0 + 20 * c)) * std::cos(y / 70.0) +
                           detail * ((noise >> 24) / 255.0 - 0.5),
                       0.0, 255.0));
      }
    }
  }
  const std::string source = in_.write("photo.jpg", *encode_image(photo, OutputCodec::Jpeg, 95));
  struct Case {
    std::string format;
    std::uint64_t target;
  };
  for (const Case& c :
       {Case{"jpeg", 0}, Case{"png", 0}, Case{"webp", 0}, Case{"tiff", 0}, Case{"jpeg", 150000}}) {
    velmora::testing::TempFolder folder;
    Pipeline p = testing::export_pipeline(folder.path(), c.format);
    p.targetBytes = c.target;
    auto estimate = estimate_output_size(source, p);
    auto outcome = process_image_file(source, p);
    ASSERT_TRUE(estimate.has_value()) << estimate.error();
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    const double ratio = static_cast<double>(*estimate) / static_cast<double>(outcome->size);
    // The estimate is allowed to miss by 7 percent either way, since it scales up from a part of
    // the rows.
    EXPECT_GT(ratio, 0.93) << c.format << " " << c.target;
    EXPECT_LT(ratio, 1.07) << c.format << " " << c.target;
  }
}

// A photo-like JPEG written by libjpeg: smooth waves with grain, 3 components (or 1 for grey); its
// first `coarse_rows` rows all coarse grain.
Bytes photo_jpeg(std::uint32_t width, std::uint32_t height, int components,
                 const velmora::testing::LibjpegOptions& options = {}, std::uint32_t coarse_rows = 0) {
  // Samples lie row by row with the components of a pixel side by side. The pointer below only
  // moves forward, so the loops must stay nested as row, column, component.
  Bytes samples(std::size_t{width} * height * components);
  std::uint32_t state = 7;
  std::uint8_t* p = samples.data();
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      for (int c = 0; c < components; ++c) {
        state = state * 1664525u + 1013904223u;
        const int wave = 128 + static_cast<int>(90 * std::sin(x * 0.011 * (c + 1) + y * 0.017));
        // Coarse rows take the top eight bits, giving -128 to 127; the others take the top four,
        // giving -8 to 7. The wave spans 38 to 218, so coarse grain can leave the byte range and
        // the clamp is needed: 218 + 127 becomes 255.
        const int grain =
            y < coarse_rows ? static_cast<int>(state >> 24) - 128 : static_cast<int>(state >> 28) - 8;
        *p++ = static_cast<std::uint8_t>(std::clamp(wave + grain, 0, 255));
      }
  return velmora::testing::libjpeg_file(width, height, components, samples, options);
}

TEST_F(ExportTest, JpegToTiffWrittenAsItsRowsComeIsTheWholeRendersFile) {
  velmora::testing::LibjpegOptions tagged;
  tagged.icc = testing::adobe_rgb_profile();
  auto turned = [](std::uint16_t orientation) {
    velmora::testing::LibjpegOptions options;
    Bytes exif = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0};
    // The orientation is at most 8, so its low byte carries it and the zero after it is the high
    // byte, in the little-endian order the block uses.
    exif.insert(exif.end(), {static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0, 0});
    options.app1.push_back(exif);
    return options;
  };
  auto runtime_with = [](auto change) {
    RuntimeOptions r = default_runtime_options();
    change(r);
    return r;
  };
  // Neither 1501 nor 1003 is a multiple of 8, so the last block column and row are only partly
  // filled, and handling rows as they arrive must deal with both ends.
  const struct {
    const char* name;
    Bytes jpeg;
    std::function<void(Pipeline&)> change;
  } cases[] = {
      {"RGB", photo_jpeg(1501, 1003, 3), [](Pipeline&) {}},
      // Neither way clearly smaller on the first strips: both to the end, one beside the output.
      {"coarse grain above a smooth half", photo_jpeg(1501, 1003, 3, {}, 501), [](Pipeline&) {}},
      {"grey", photo_jpeg(1203, 1501, 1), [](Pipeline&) {}},
      {"a fit it is within", photo_jpeg(1501, 1003, 3),
       [](Pipeline& p) {
         // Both sides of 1501 x 1003 already fit into the box, so the resize must leave the
         // picture as it is and not enlarge it.
         p.resize = true;
         p.maxWidth = p.maxHeight = 1920;
       }},
      {"colour changed", photo_jpeg(1501, 1003, 3),
       [](Pipeline& p) {
         p.brightness = 20;
         p.gamma = 1.3f;
       }},
      {"profile converted", photo_jpeg(1501, 1003, 3, tagged), [](Pipeline&) {}},
      {"mirrored (2)", photo_jpeg(1501, 1003, 3, turned(2)), [](Pipeline&) {}},
      {"half a turn (3)", photo_jpeg(1501, 1003, 3, turned(3)), [](Pipeline&) {}},
      {"upside down (4)", photo_jpeg(1501, 1003, 3, turned(4)), [](Pipeline&) {}},
      {"transposed (5)", photo_jpeg(1501, 1003, 3, turned(5)), [](Pipeline&) {}},
      {"a quarter turn (6), grey", photo_jpeg(1203, 1501, 1, turned(6)), [](Pipeline&) {}},
      {"transversed (7)", photo_jpeg(1501, 1003, 3, turned(7)), [](Pipeline&) {}},
      {"three quarters (8), colour changed", photo_jpeg(1501, 1003, 3, turned(8)),
       [](Pipeline& p) { p.contrast = 30; }},
      {"profile kept", photo_jpeg(1501, 1003, 3, tagged),
       [&](Pipeline& p) {
         p.runtime = runtime_with([](RuntimeOptions& r) {
           r.preserveColorProfile = true;
           r.metadata = "basic";
         });
       }},
  };
  for (const auto& c : cases) {
    const std::string source = in_.write(std::string(c.name) + ".jpg", c.jpeg);
    Pipeline p = pipeline("tiff");
    c.change(p);
    auto outcome = process_image_file(source, p);
    ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error();
    auto whole = render_image(source, p);
    ASSERT_TRUE(whole.has_value()) << c.name << ": " << whole.error();
    const bool kept = p.runtime && p.runtime->preserveColorProfile;
    // The reference is built from the whole picture in memory. The profile is attached only when
    // the pipeline keeps it; in the converted case the pixels change instead and the file carries
    // none.
    auto expected = kept ? encode_with_metadata(OutputCodec::Tiff, tagged.icc, std::nullopt, *whole, 80)
                         : encode_image(*whole, OutputCodec::Tiff, 80);
    ASSERT_TRUE(expected.has_value()) << expected.error();
    // Bytes are compared, not just pixels, so the choice of compression, the layout and the
    // directory must also match those of the encoder that sees the whole image.
    EXPECT_EQ(testing::read_file(outcome->output), *expected) << c.name;
    EXPECT_FALSE(has_temporary_file(out_)) << c.name << ": the scratch file goes too";
  }
}

TEST_F(ExportTest, JpegToTiffStaysWithinTheWorkersBudget) {
  // 36 MB of pixels under a 40 MiB decode budget (memoryMb 160, one worker).
  constexpr std::uint32_t kWidth = 4000, kHeight = 3000;
  const std::string source = in_.write("large.jpg", photo_jpeg(kWidth, kHeight, 3));
  Pipeline p = pipeline("tiff");
  // A box far larger than 4000 x 3000, so the export has to handle the picture at its full size.
  p.maxWidth = p.maxHeight = 30000;
  RuntimeOptions runtime = default_runtime_options();
  runtime.memoryMb = 160;
  p.runtime = runtime;
  const std::uint64_t budget = decode_budget(runtime.memoryMb, p.workers);
  // A condition of the test: 36,000,000 bytes of pixels fit into the budget of 41,943,040, so the
  // export is not refused for its size and the memory it uses can be measured.
  ASSERT_GE(budget, std::uint64_t{kWidth} * kHeight * 3);
  // The growth of the child's peak resident set over what it started with, in bytes.
  auto grown = velmora::testing::run_in_forked_child(
      120, [] { return std::string(); },
      [&]() -> std::string {
        // Reads one number, in kB, from the process status. stoull skips the blanks after the
        // field name, and a missing field gives 0.
        auto kib = [](const char* field) {
          std::ifstream status("/proc/self/status");
          for (std::string line; std::getline(status, line);)
            if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field)));
          return 0ull;
        };
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
        const auto start = kib("VmRSS:");
        auto outcome = process_image_file(source, p);
        if (!outcome) return "failed: " + outcome.error();
        // VmHWM is the peak resident size. Taking off the size at the start removes what the child
        // inherited from the test process, so the result is what the export itself added.
        return std::to_string((kib("VmHWM:") - start) * 1024);
      });
  ASSERT_TRUE(grown.has_value()) << grown.error();
  // A failed export comes back through the same string as the number, so it has to be ruled out
  // before stoull reads it.
  ASSERT_EQ(grown->find("failed"), std::string::npos) << *grown;
  const std::uint64_t peak = std::stoull(*grown);
  // One and a half budgets plus 8 MiB comes to 71,303,168 bytes. The check after it is much
  // tighter: 18,000,000 bytes, half of the decoded picture.
  EXPECT_LE(peak, budget * 3 / 2 + (8 << 20));
  // Neither the decoded image nor the file is ever held whole.
  EXPECT_LT(peak, std::uint64_t{kWidth} * kHeight * 3 / 2) << peak;
  // Low memory use counts only if the file is complete, so it is decoded again and its size
  // checked.
  auto decoded = decode_file(out_path("large-velmora.tiff"), default_decode_limits());
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->width, kWidth);
  EXPECT_EQ(decoded->height, kHeight);
}

TEST_F(ExportTest, EstimateRefusalsAndUnvalidatedEntries) {
  Pipeline p = pipeline("JPG");
  auto upper = estimate_output_size(source_, p);
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error(), "Nieobsługiwany format");
  // Without conversion every entry resolves to the source's own format.
  p.convert = false;
  // process_image_file refuses such a list without conversion, but the estimate accepts it. Both
  // entries become JPEG, so the result is twice the estimate for a single output.
  p.outputFormats = {"png", "webp"};
  auto same = estimate_output_size(source_, p);
  p.outputFormats.clear();
  auto one = estimate_output_size(source_, p);
  ASSERT_TRUE(same.has_value() && one.has_value());
  EXPECT_EQ(*same, 2 * *one);
}

}  // namespace
}  // namespace velmora::engine
