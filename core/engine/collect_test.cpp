/*
 * Builds small trees of images, links, special files and damaged files, runs the collector over
 * them, and checks which images come back and which files are reported as left out. The fixture
 * owns the temporary folder and shortens result paths to names relative to it, so expectations
 * hold wherever it lies. Listing order is the file system's, so walks that find several files are
 * sorted before comparing, save in the test of the order itself. The last test runs the codec
 * self-test instead.
 */
#include "core/engine/collect.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/engine/codecs/byte_source.h"
#include "core/engine/export_fixtures.h"
#include "core/engine/self_test.h"
#include "core/engine/test_images.h"
#include "core/json/parse.h"
#include "core/json/writer.h"
#include "core/log/log.h"
#include "core/platform/file_calls.h"
#include "testing/temp_folder.h"
#include "testing/trap_fifo.h"

namespace velmora::engine {
namespace {

using testing::Bytes;

class CollectTest : public ::testing::Test {
 protected:
  // Cuts the folder and the slash after it from each path: with dir_ at /tmp/t1, seven characters,
  // /tmp/t1/top/x.png becomes top/x.png. Each path must lie below dir_, since the prefix is not
  // checked. The order is kept, and some tests rely on it.
  std::vector<std::string> names(const std::vector<ImportedImage>& images) {
    std::vector<std::string> out;
    for (const auto& image : images) out.push_back(image.path.substr(dir_.path().size() + 1));
    return out;
  }
  velmora::testing::TempFolder dir_;
};

TEST_F(CollectTest, InputsAreTakenLastFirstWithTheirDetails) {
  const std::string a = dir_.write("a.png", testing::png_bytes(30, 20));
  const std::string b = dir_.write("b.jpg", testing::jpeg_bytes(16, 8));
  auto images = collect_images({a, b});
  ASSERT_TRUE(images.has_value());
  // The inputs go onto a stack in the order given and are popped from its end, so b.jpg comes out
  // first.
  EXPECT_EQ(names(*images), (std::vector<std::string>{"b.jpg", "a.png"}));
  const ImportedImage& jpeg = (*images)[0];
  EXPECT_EQ(jpeg.name, "b.jpg");
  EXPECT_EQ(jpeg.format, "Jpeg");
  EXPECT_EQ(jpeg.width, 16u);
  EXPECT_EQ(jpeg.height, 8u);
  EXPECT_EQ(jpeg.size, testing::read_file(b).size());
  EXPECT_EQ((*images)[1].format, "Png");
  EXPECT_EQ((*images)[1].width, 30u);
  // Nothing is sorted or merged.
  EXPECT_EQ(collect_images({a, a})->size(), 2u);
  EXPECT_TRUE(collect_images({})->empty());
}

TEST_F(CollectTest, FoldersAreWalkedToAnyDepthWithoutFollowingLinks) {
  const std::string top = dir_.mkdir("top");
  dir_.write("top/x.png", testing::png_bytes(4, 4));
  dir_.mkdir("top/sub");
  dir_.write("top/sub/y.png", testing::png_bytes(4, 4));
  dir_.mkdir("top/sub/deeper");
  dir_.mkdir("top/sub/deeper/deepest");
  dir_.write("top/sub/deeper/deepest/z.webp", testing::webp_bytes(4, 4));
  const std::string elsewhere = dir_.mkdir("elsewhere");
  dir_.write("elsewhere/hidden.png", testing::png_bytes(4, 4));
  // Both links would add an image if followed: the first leads to hidden.png, the second would
  // list x.png twice. The collector has to look at the link itself before the status of its
  // target.
  ASSERT_EQ(::symlink(elsewhere.c_str(), (top + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((dir_.path() + "/top/x.png").c_str(), (top + "/file-link.png").c_str()), 0);

  // The second input does not exist; it is passed over without failing the call.
  auto images = collect_images({top, dir_.path() + "/elsewhere-link-missing"});
  ASSERT_TRUE(images.has_value());
  auto found = names(*images);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"top/sub/deeper/deepest/z.webp", "top/sub/y.png", "top/x.png"}));
  // A link given as an input is skipped too.
  EXPECT_TRUE(collect_images({top + "/link", top + "/file-link.png"})->empty());
}

TEST_F(CollectTest, AWalkLeavesOutTheFolderThatEachListedFolderNames) {
  // top/x.png, top/Out/o.png, top/sub/y.png, top/sub/Out/p.png, top/sub/keep/Out/q.png,
  // top/deep/a/b/c.png
  const std::string top = dir_.mkdir("top");
  for (const char* folder : {"top/Out", "top/sub", "top/sub/Out", "top/sub/keep", "top/sub/keep/Out",
                             "top/deep", "top/deep/a", "top/deep/a/b"})
    dir_.mkdir(folder);
  for (const char* file : {"top/x.png", "top/Out/o.png", "top/sub/y.png", "top/sub/Out/p.png",
                           "top/sub/keep/Out/q.png", "top/deep/a/b/c.png"})
    dir_.write(file, testing::png_bytes(2, 2));
  const std::string root = dir_.path();
  struct Case {
    const char* what;
    LeftOutFolderOf left_out;
    std::vector<std::string> inputs;
    std::vector<std::string> found;
  };
  // The callback is asked for each folder listed, and its answer holds for folders popped
  // afterwards. Matching is by device and inode, so the second case's odd path still names
  // top/deep/a. In the fourth, top/sub/. is the listed folder itself and is ignored. In the fifth,
  // top/sub is popped first and records top/sub/Out, which is then skipped as an entry but walked
  // as an input, so p.png appears once.
  const Case cases[] = {
      {"a subfolder of each listed folder",
       [](const std::string& folder) { return folder + "/Out"; },
       {top},
       {"top/deep/a/b/c.png", "top/sub/y.png", "top/x.png"}},
      {"one folder deep in the tree, named by another path text",
       [&](const std::string&) { return root + "//top/deep/./a/"; },
       {top},
       {"top/Out/o.png", "top/sub/Out/p.png", "top/sub/keep/Out/q.png", "top/sub/y.png", "top/x.png"}},
      {"a folder two levels down",
       [](const std::string& folder) { return folder + "/sub/keep"; },
       {top},
       {"top/Out/o.png", "top/deep/a/b/c.png", "top/sub/Out/p.png", "top/sub/y.png", "top/x.png"}},
      {"never the listed folder itself, nor a missing one",
       [](const std::string& folder) { return folder.ends_with("sub") ? folder + "/." : folder + "/none"; },
       {top + "/sub"},
       {"top/sub/Out/p.png", "top/sub/keep/Out/q.png", "top/sub/y.png"}},
      {"an input is taken even when it is left out",
       [](const std::string& folder) { return folder + "/Out"; },
       {top + "/sub/Out", top + "/sub"},
       {"top/sub/Out/p.png", "top/sub/y.png"}},
      {"nothing to leave out",
       [](const std::string&) { return std::nullopt; },
       {top + "/sub/keep"},
       {"top/sub/keep/Out/q.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto images = collect_images_leaving_out(c.inputs, c.left_out);
    ASSERT_TRUE(images.has_value());
    auto found = names(*images);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.found);
  }
}

TEST_F(CollectTest, OrderFollowsTheStackOverTheListing) {
  // Each subfolder is finished before the entries listed above it; the listing order is reversed.
  const std::string top = dir_.mkdir("top");
  for (const char* name : {"1.png", "2.png", "3.png"})
    dir_.write(std::string("top/") + name, testing::png_bytes(2, 2));
  dir_.mkdir("top/sub");
  dir_.write("top/sub/s.png", testing::png_bytes(2, 2));
  // The listing's own order, as readdir gives it.
  std::vector<std::string> raw;
  {
    // The expected order is read from the folder at run time, because readdir promises none. The
    // unique_ptr closes the handle at the end of the block.
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(top.c_str()), ::closedir);
    while (const dirent* e = ::readdir(d.get())) {
      if (e->d_name[0] != '.') raw.push_back(e->d_name);
    }
  }
  std::vector<std::string> expected;
  // If readdir gives 1.png, sub, 3.png, 2.png, the result is 2.png, 3.png, sub/s.png, 1.png: the
  // entries of sub land on top of the stack and are used up before 1.png is reached.
  for (auto it = raw.rbegin(); it != raw.rend(); ++it) {
    if (*it == "sub") {
      expected.push_back("top/sub/s.png");
    } else {
      expected.push_back("top/" + *it);
    }
  }
  EXPECT_EQ(names(*collect_images({top})), expected);
}

TEST_F(CollectTest, OnlyFilesTheirExtensionsDecoderReadsAreKept) {
  const Bytes png = testing::png_bytes(6, 5);
  const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
  const std::string inputs[] = {
      dir_.write("notes.txt", {'h', 'i'}),
      dir_.write("animation.gif", gif),
      dir_.write("photo.bmp", {'B', 'M', 0, 0}),
      dir_.write("png-named.jpg", png),
      dir_.write("IMG_0001.JPG", testing::jpeg_bytes(40, 30)),
      dir_.write("scan.TIFF", testing::tiff_bytes(3, 2)),
      dir_.write("anim.apng", png),
      dir_.write("noext", png),
      dir_.path() + "/missing.png",
  };
  auto images = collect_images(std::vector<std::string>(std::begin(inputs), std::end(inputs)));
  ASSERT_TRUE(images.has_value());
  // From the last input back: missing.png has no status, noext names no format, anim.apng is read
  // as PNG, and upper-case extensions count like lower-case ones. png-named.jpg holds a valid PNG
  // but goes to the JPEG decoder, which refuses it.
  EXPECT_EQ(names(*images), (std::vector<std::string>{"anim.apng", "scan.TIFF", "IMG_0001.JPG"}));
  EXPECT_EQ((*images)[2].format, "Jpeg");
  EXPECT_EQ((*images)[1].format, "Tiff");
}

TEST_F(CollectTest, OrientationDoesNotTurnTheReportedSize) {
  // Tag 274 is the Exif orientation, and 6 asks for a quarter turn, so a viewer would show this
  // picture as 30 x 40. The collector reports the size as stored, 40 x 30.
  const Bytes exif = testing::exif_block({{274, std::nullopt, 6}});
  auto images = collect_images({dir_.write("turned.jpg", testing::jpeg_bytes(40, 30, 90, exif))});
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ((*images)[0].width, 40u);
  EXPECT_EQ((*images)[0].height, 30u);
}

TEST_F(CollectTest, AFolderThatCannotBeListedFailsTheCall) {
  const std::string top = dir_.mkdir("top");
  dir_.write("top/x.png", testing::png_bytes(2, 2));
  const std::string file = dir_.write("a.png", testing::png_bytes(3, 3));
  // Both fixtures are there and taken while the folder can be listed.
  auto listed = collect_images({file, top});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(names(*listed), (std::vector<std::string>{"top/x.png", "a.png"}));

  const std::pair<int, const char*> cases[] = {{EMFILE, "Too many open files (os error 24)"},
                                               {EACCES, "Permission denied (os error 13)"}};
  for (const auto& [error, text] : cases) {
    std::vector<std::string> asked;
    // Only the opening of folders fails here, so a.png could still be read, yet the call must
    // return the error and no partial list. As the last input, top is taken first, so it is the
    // one folder asked for.
    platform::ScopedFileCalls calls(
        {.open_folder = [&](const std::string& folder) -> std::expected<platform::UniqueFd, int> {
          asked.push_back(folder);
          return std::unexpected(error);
        }});
    auto images = collect_images({file, top});
    ASSERT_FALSE(images.has_value());
    EXPECT_EQ(images.error(), text);
    EXPECT_EQ(asked, std::vector<std::string>{top});
  }
}

// Opening a FIFO for reading can block until a writer comes, so the collector must learn a file's
// type from its status, not by opening it. The FIFO and the socket carry image extensions, so that
// their names alone do not keep them out.
TEST_F(CollectTest, SpecialFilesNamedLikeImagesAreNeverOpened) {
  const std::string top = dir_.mkdir("in");
  dir_.write("in/real.png", testing::png_bytes(6, 5));
  velmora::testing::TrapFifo fifo(top + "/drop.png");
  dir_.mkdir("in/folder.jpg");
  const std::string socket_path = top + "/sock.webp";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  // Walked from the folder and given one by one, as the job records probe them.
  auto walked = collect_images({top});
  ASSERT_TRUE(walked.has_value()) << walked.error();
  EXPECT_EQ(names(*walked), (std::vector<std::string>{"in/real.png"}));
  for (const std::string& path : {fifo.path(), socket_path, std::string("/dev/zero")}) {
    auto alone = collect_images({path});
    ASSERT_TRUE(alone.has_value()) << path;
    EXPECT_TRUE(alone->empty()) << path;
  }

  struct Case {
    std::string path, error;
  };
  // The byte source refuses these paths by itself, without the collector's checks: the FIFO, the
  // socket and the device give error 13, a folder 21 and a missing path 2.
  for (const Case& c : std::vector<Case>{{fifo.path(), "Permission denied (os error 13)"},
                                         {socket_path, "Permission denied (os error 13)"},
                                         {"/dev/zero", "Permission denied (os error 13)"},
                                         {top + "/folder.jpg", "Is a directory (os error 21)"},
                                         {top + "/none.png", "No such file or directory (os error 2)"}}) {
    auto source = ByteSource::open_file(c.path);
    ASSERT_FALSE(source.has_value()) << c.path;
    EXPECT_EQ(source.error(), c.error) << c.path;
  }
  EXPECT_TRUE(ByteSource::open_file(top + "/real.png").has_value());
  EXPECT_FALSE(fifo.opened()) << "the FIFO was opened for reading";
  ::close(sock);
}

TEST_F(CollectTest, NamesThatAreNotUtf8AreLeftOutWithANote) {
  std::mutex mutex;
  std::vector<std::string> notes;
  log::set_sink([&](log::Level level, std::string_view, std::string_view message) {
    std::lock_guard guard(mutex);
    if (level == log::Level::Warn) notes.emplace_back(message);
  });
  const std::string top = dir_.mkdir("in");
  dir_.write("in/good.png", testing::png_bytes(4, 4));
  const std::string bad = dir_.write("in/bad-\xff\xfe.png", testing::png_bytes(4, 4));
  // 0xC3 opens a two-byte sequence that 0x28, an opening bracket, cannot continue. The folder is
  // left out before it is listed, so inner.png, whose own name is valid, gets neither an entry nor
  // a note.
  dir_.mkdir("in/sub-\xc3\x28");
  dir_.write("in/sub-\xc3\x28/inner.png", testing::png_bytes(4, 4));

  // A NUL would have the system read the name before it: good.png.
  const std::string cut = top + "/good.png" + std::string(1, '\0') + ".jpg";
  std::vector<LeftOutFile> unnamed;
  auto walked = collect_images_leaving_out({top}, nullptr, &unnamed);
  auto given = collect_images({bad, cut});
  // The sink refers to locals of this test, and a failing ASSERT returns at once, so it is removed
  // before the first of them.
  log::set_sink(nullptr);
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(names(*walked), (std::vector<std::string>{"in/good.png"}));
  ASSERT_TRUE(given.has_value());
  EXPECT_TRUE(given->empty());
  // The walk gives two notes, for the bad file and the folder, in either order. The two inputs
  // follow, last first: cut is notes[2] and bad is notes[3].
  ASSERT_EQ(notes.size(), 4u) << "one note per left-out name, the folder's counted once";
  EXPECT_EQ(notes.back(),
            "skipping a path whose name is not valid UTF-8: " + top + "/bad-\xEF\xBF\xBD\xEF\xBF\xBD.png");
  EXPECT_EQ(notes[2], "skipping a path whose name holds a NUL character: " + cut);
  std::vector<std::string> told;
  for (const auto& left : unnamed) {
    EXPECT_EQ(left.why, LeftOutWhy::NameNotUtf8) << left.path;
    told.push_back(left.path);
  }
  std::sort(told.begin(), told.end());
  // 0xFF and 0xFE each become one U+FFFD; in the folder's name only 0xC3 is replaced and the
  // bracket stays.
  EXPECT_EQ(told, (std::vector<std::string>{top + "/bad-\xEF\xBF\xBD\xEF\xBF\xBD.png",
                                            top + "/sub-\xEF\xBF\xBD("}));
}

// Files named as images that no decoder takes are left out with their reason; files named as
// something else, and missing paths, without a word.
TEST_F(CollectTest, FilesNamedAsImagesThatCannotBeReadAreToldWithTheirReason) {
  const std::string top = dir_.mkdir("in");
  dir_.write("in/good.png", testing::png_bytes(4, 4));
  dir_.write("in/notes.txt", Bytes{'h', 'i'});
  // Empty like empty.jpg below, but its extension names no format decoded here, and that is
  // checked before the size, so it goes unmentioned.
  dir_.write("in/blank.gif", Bytes{});
  struct Case {
    std::string name;
    Bytes bytes;
    LeftOutWhy why;
  };
  // Cut before its first scan, so that the header never ends.
  Bytes cut_jpeg = testing::jpeg_bytes(160, 120);
  const Bytes scan = {0xff, 0xda};
  // FF DA is the JPEG marker that starts a scan. Without a match the search would return end() and
  // nothing would be cut, so this case would fail.
  cut_jpeg.erase(std::search(cut_jpeg.begin(), cut_jpeg.end(), scan.begin(), scan.end()), cut_jpeg.end());
  Bytes cut_webp = testing::webp_bytes(160, 120);
  // Twenty bytes hold the 12-byte RIFF header and one 8-byte chunk header; the payload, which
  // would give the picture's size, is gone.
  cut_webp.resize(20);
  const Case cases[] = {
      {"empty.jpg", {}, LeftOutWhy::Empty},
      {"cut.jpg", cut_jpeg, LeftOutWhy::NotAnImage},
      {"cut.webp", cut_webp, LeftOutWhy::NotAnImage},
      {"cut.tif", testing::tiff_without_directory(160, 120), LeftOutWhy::NotAnImage},
      {"png-named.jpg", testing::png_bytes(4, 4), LeftOutWhy::NotAnImage},
      {"animated.webp", testing::animated_webp_bytes(16, 16), LeftOutWhy::Animated},
  };
  std::vector<std::pair<std::string, LeftOutWhy>> expected;
  for (const Case& c : cases) {
    // Each file is first collected alone and then stays in the folder, so the walk below meets
    // them together and must report the same reasons.
    expected.emplace_back(dir_.write("in/" + c.name, c.bytes), c.why);
    std::vector<LeftOutFile> alone;
    auto given = collect_images_leaving_out({expected.back().first}, nullptr, &alone);
    ASSERT_TRUE(given.has_value());
    EXPECT_TRUE(given->empty()) << c.name;
    ASSERT_EQ(alone.size(), 1u) << c.name;
    EXPECT_EQ(alone[0].why, c.why) << c.name;
  }
  std::vector<LeftOutFile> told;
  auto walked = collect_images_leaving_out({top, top + "/missing.png"}, nullptr, &told);
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(names(*walked), (std::vector<std::string>{"in/good.png"}));
  std::vector<std::pair<std::string, LeftOutWhy>> found;
  for (const auto& left : told) found.emplace_back(left.path, left.why);
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
}

TEST(CodecSelfTest, AllFourCodecsPassInOrder) {
  auto result = run_codec_self_test();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->codecs, (std::vector<std::string>{"Jpeg", "Png", "WebP", "Tiff"}));
  std::string text;
  json::JsonWriter w(text);
  json::write_value(w, self_test_value(*result));
  // The text is compared exactly: codecs before ok, and no spaces.
  EXPECT_EQ(text, R"({"codecs":["Jpeg","Png","WebP","Tiff"],"ok":true})");
}

}  // namespace
}  // namespace velmora::engine
