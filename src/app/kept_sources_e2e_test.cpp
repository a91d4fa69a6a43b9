// The real program where the user's files are at stake: sources of one job whose outputs meet
// under one name, outputs that would replace sources, a history whose disk fills, paths and names
// that no text names, and files a decoder refuses. Each job ends with every source either in its
// place, unchanged, or gone with a complete output of its own pixels; with no two results naming
// one output; and with a history that records how the job ended.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/ops/convert.h"
#include "core/engine/test_images.h"
#include "core/json/parse.h"
#include "core/model/event.h"
#include "core/model/pipeline.h"
#include "core/model/request.h"
#include "core/platform/process.h"
#include "core/platform/process_io.h"
#include "src/app/test_support.h"
#include "src/storage/history.h"
#include "src/storage/storage.h"
#include "testing/own_mounts.h"
#include "testing/temp_folder.h"
#include "testing/write_file.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::run_process;
using testing::RunOptions;
using velmora::testing::TempFolder;

const std::string kProgram = VELMORA_PROGRAM;

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// One source: a name, a colour of its own and the format it is written in.
struct Source {
  std::string name;
  Rgb colour;
  engine::OutputCodec codec;
};

// Returns void because ASSERT_TRUE leaves the function it stands in. One solid colour over the
// whole picture survives lossy formats nearly unchanged, so an output can later be matched to its
// source by its mean colour.
void write_solid(const std::string& path, Rgb c, engine::OutputCodec codec) {
  auto image = engine::testing::solid_image(24, 16, engine::PixelLayout::Rgb8,
                                            {double(c.r), double(c.g), double(c.b)});
  auto bytes = engine::encode_image(image, codec, 95);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  velmora::testing::write_file(path, *bytes);
}

// The mean colour of a complete image file; nothing when it does not decode.
std::optional<Rgb> mean_colour(const std::string& path) {
  auto image = engine::decode_file(path, engine::DecodeLimits{});
  if (!image) return std::nullopt;
  // Brings every format to three 8-bit channels, so that one loop can read them all.
  auto rgb = engine::to_rgb8(*image);
  double sum[3] = {0, 0, 0};
  for (std::uint32_t y = 0; y < rgb.height; ++y) {
    for (std::uint32_t x = 0; x < rgb.width; ++x) {
      for (int c = 0; c < 3; ++c) sum[c] += engine::testing::sample_at(rgb, x, y, c);
    }
  }
  // A 24 × 16 picture has 384 pixels; a red sum of 84480 gives 84480 / 384 = 220, the value the
  // source was painted with.
  const double n = double(rgb.width) * rgb.height;
  return Rgb{int(std::lround(sum[0] / n)), int(std::lround(sum[1] / n)), int(std::lround(sum[2] / n))};
}

// Each channel may be off by up to 12, which leaves room for lossy coding. Red (220, 20, 20) and
// yellow (230, 210, 20) differ by 190 in green and so are told apart.
bool near(Rgb a, Rgb b) {
  return std::abs(a.r - b.r) <= 12 && std::abs(a.g - b.g) <= 12 && std::abs(a.b - b.b) <= 12;
}

// The last result line of each file, in the order the files first appeared.
std::map<std::string, ResultEntry> last_results(const std::string& out) {
  // Keyed and iterated by path. A later line for the same path replaces the earlier one, so the
  // entry left is how the file ended.
  std::map<std::string, ResultEntry> last;
  // Takes only lines closed by a newline: a last line cut off when a worker dies is not looked at.
  for (std::size_t at = 0, next; (next = out.find('\n', at)) != std::string::npos; at = next + 1) {
    auto event = read_worker_event(out.substr(at, next - at));
    // Lines that are no worker event, and events other than results, are passed over.
    if (!event) continue;
    if (auto* result = std::get_if<Event::Result>(&event->value)) last[result->entry.path] = result->entry;
  }
  return last;
}

// Shared by the tests below: cli runs the program on a pipeline and inputs, and check_nothing_lost
// then compares the disk, the result lines and the history. The history is read through
// last_report, on a connection of the test's own.
class KeptSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testing::test_environment(root_.path());
    // The folder where the program, run with env_, keeps its history; last_report opens the same
    // file.
    data_ = root_.path("appdata/pl.halvertin.velmora");
    fs::create_directories(data_);
  }

  ProcessResult cli(const json::Value& pipeline, const std::vector<std::string>& inputs,
                    const RunOptions& options = {}) {
    const std::string file = root_.path("p" + std::to_string(++runs_) + ".json");
    velmora::testing::write_file(file, json::to_text(pipeline));
    std::vector<std::string> args = {"--cli", "--pipeline", file};
    // Every input gets its own --input flag; an input may be a folder, as in most of the tests
    // here.
    for (const auto& input : inputs) args.insert(args.end(), {"--input", input});
    return run_process(kProgram, args, env_, options);
  }

  // The report of the newest job that holds `path` among its files (any newest job when empty).
  std::expected<json::Value, std::string> last_report(const std::string& path = "") {
    auto db = storage::open_storage(data_ + "/vantaloop.sqlite3", false);
    if (!db) return std::unexpected(db.error());
    // Only the page at offset 0 is searched, so the job has to be among those listed there.
    auto page = storage::load_history(**db, 0);
    if (!page) return std::unexpected(page.error());
    for (const auto& job : page->as_array()) {
      auto report = storage::load_job_report(**db, static_cast<std::int64_t>(job.find("id")->as_u64()));
      if (!report) return report;
      for (const auto& file : report->find("files")->as_array()) {
        // With an empty path the first listed job that has a file matches; a job without files is
        // passed over even then.
        if (path.empty() || file.find("original")->find("path")->as_string() == path) return report;
      }
    }
    return std::unexpected(std::string("no job"));
  }

  // What every job must leave, whatever else it did. `sources` at `paths`, their bytes as written
  // in `bytes`; `recorded_all` when the history took every line the worker wrote.
  std::string check_nothing_lost(const std::vector<std::string>& paths, const std::vector<Rgb>& colours,
                                 const std::vector<std::string>& bytes, const ProcessResult& run,
                                 bool recorded_all) {
    return check_nothing_lost(paths, colours, bytes, last_results(run.out), recorded_all);
  }
  // The same for the last result of each file as `last` holds them.
  std::string check_nothing_lost(const std::vector<std::string>& paths, const std::vector<Rgb>& colours,
                                 const std::vector<std::string>& bytes,
                                 const std::map<std::string, ResultEntry>& last, bool recorded_all) {
    // Problems are gathered and not asserted, so one run shows them all, and the text can be
    // returned from inside a run with its own mounts. Empty means that every check held.
    std::string failures;
    std::set<std::string> named;
    for (const auto& [path, entry] : last) {
      for (const auto& output : entry.outputs) {
        // insert reports false for a name already seen, whether it comes from another file's
        // result or from the same one.
        if (!named.insert(output).second) failures += "two results name " + output + "\n";
      }
    }
    // paths, colours and bytes run in parallel: entry i of each describes the same source.
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // A source still in place only has to be unchanged; whether outputs of it exist does not
      // matter here.
      if (fs::exists(paths[i])) {
        if (testing::read_file(paths[i]) != bytes[i]) failures += paths[i] + " was changed\n";
        continue;
      }
      const auto entry = last.find(paths[i]);
      // A source that is gone needs a result naming at least one output, for otherwise its picture
      // would be nowhere.
      if (entry == last.end() || entry->second.outputs.empty()) {
        failures += paths[i] + " is gone and no result names an output of it\n";
        continue;
      }
      for (const auto& output : entry->second.outputs) {
        // Every named output has to decode and carry this source's colour. An output overwritten
        // by another source's picture decodes well but fails on the colour.
        const auto colour = mean_colour(output);
        if (!colour || !near(*colour, colours[i]))
          failures += paths[i] + " is gone and " + output + " is not it\n";
      }
    }
    // Finds the job by its first source, so paths must not be empty. This also picks the right job
    // when several share one history.
    const auto read = last_report(paths.front());
    if (!read) return failures + "no history: " + read.error() + "\n";
    const json::Value& report = *read;
    const json::Value* status = report.find("status");
    // A job has to be closed in the history however it ended, whether by error, by a killed worker
    // or on a full disk.
    if (status == nullptr || status->as_string() == "running") failures += "the job is left running\n";
    const json::Value* files = report.find("files");
    for (const auto& file : files != nullptr ? files->as_array() : json::Array()) {
      const std::string path = file.find("original")->find("path")->as_string();
      const std::string row = file.find("status")->as_string();
      const json::Value* result = file.find("result");
      const auto entry = last.find(path);
      // Checked even when recorded_all is false: a source may go only after its row says done, so
      // a missing file with any other row breaks that order.
      if (!fs::exists(path) && row != "done") failures += path + " is gone but its row is " + row + "\n";
      // When a job is cut short, the last lines of the worker may not have reached the history, so
      // the two are compared only for jobs that recorded everything.
      if (!recorded_all) continue;
      // The entry is written as JSON, parsed and written again, so both sides pass through the
      // same writer and differ only where their values do.
      if (entry == last.end()) {
        failures += path + " has no result line\n";
      } else if (result == nullptr || json::to_text(*result) != json::to_text(*json::parse_value(
                                                                    result_entry_json(entry->second)))) {
        failures += path + ": the history's result is not the last line\n";
      }
    }
    return failures;
  }

  // Declared first and so destroyed last, after the members that were built from its paths.
  TempFolder root_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::string data_;
  int runs_ = 0;
};

// Any two of these differ by far more than the tolerance of near in at least one channel, so a
// mixed-up output is noticed.
constexpr Rgb kRed{220, 20, 20}, kBlue{20, 20, 220}, kGreen{20, 200, 20}, kYellow{230, 210, 20};
constexpr auto kPng = engine::OutputCodec::Png, kJpeg = engine::OutputCodec::Jpeg,
               kWebP = engine::OutputCodec::WebP, kTiff = engine::OutputCodec::Tiff;

// Each case runs one job whose sources would naturally get the same output name. The number added
// to a name shows that the second output stepped aside, and the colour check shows that each name
// holds the right picture.
TEST_F(KeptSourcesTest, SourcesWhoseOutputsMeetUnderOneName) {
  struct Case {
    std::string what;
    std::vector<Source> sources;
    json::Object settings;             // over the pipeline: png into "out", one worker
    bool in_output_folder;             // the sources lie in the output folder
    std::vector<std::string> before;   // files in the output folder before the job ("name/" a folder)
    // Gathered from the result lines of all sources. Which source gets the plain name and which a
    // numbered one is left open, since workers may finish in either order.
    std::vector<std::string> outputs;  // every output named, sorted
    // OUT in an error stands for the case's output folder, which is known only once the case runs.
    std::map<std::string, std::string> errors;  // source name → its error
  };
  auto with = [](std::initializer_list<json::Object::Member> members) {
    return json::Object::from_members(std::vector<json::Object::Member>(members));
  };
  auto runtime = [](const char* collision) { return json::Object::from_members({{"collision", collision}}); };
  // All four share the stem photo, so one output format sends them to one name: photo.jpg and
  // photo.png both lead to photo-velmora.webp, and one of them ends as photo-velmora-1.webp.
  const Source red_jpg{"photo.jpg", kRed, kJpeg}, blue_png{"photo.png", kBlue, kPng},
      green_webp{"photo.webp", kGreen, kWebP}, yellow_tiff{"photo.tiff", kYellow, kTiff};
  // With the template {name} and png output in the sources' own folder, a.jpeg would become a.png,
  // which is another source, and a.png would become itself; both are refused and kept. In the last
  // case a folder holds the output name, so there is no earlier output to skip to, and the source
  // has to stay despite deleteOriginal.
  const std::vector<Case> cases = {
      {"overwrite and deleteOriginal, default name",
       {red_jpg, blue_png},
       with({{"format", "webp"}, {"overwrite", true}, {"deleteOriginal", true}, {"workers", 2}}),
       false,
       {},
       {"photo-velmora-1.webp", "photo-velmora.webp"},
       {}},
      {"a name template",
       {red_jpg, blue_png},
       with({{"format", "webp"}, {"filename", "{name}"}, {"overwrite", true}, {"deleteOriginal", true}}),
       false,
       {},
       {"photo-1.webp", "photo.webp"},
       {}},
      {"into the sources' own folder",
       {red_jpg, blue_png},
       with({{"format", "webp"}, {"filename", "{name}"}, {"overwrite", true}, {"deleteOriginal", true}}),
       true,
       {},
       {"photo-1.webp", "photo.webp"},
       {}},
      {"collision overwrite, four sources",
       {red_jpg, blue_png, green_webp, yellow_tiff},
       with({{"filename", "{name}"},
             {"runtime", runtime("overwrite")},
             {"deleteOriginal", true},
             {"workers", 4}}),
       false,
       {},
       {"photo-1.png", "photo-2.png", "photo-3.png", "photo.png"},
       {}},
      {"a file from before the job is still replaced, once",
       {red_jpg, blue_png},
       with({{"format", "webp"}, {"overwrite", true}, {"deleteOriginal", true}}),
       false,
       {"photo-velmora.webp"},
       {"photo-velmora-1.webp", "photo-velmora.webp"},
       {}},
      {"several formats each",
       {red_jpg, blue_png},
       with({{"outputFormats", json::Array{json::Value("png"), json::Value("webp")}},
             {"overwrite", true},
             {"deleteOriginal", true},
             {"workers", 2}}),
       false,
       {},
       {"photo-velmora-1.png", "photo-velmora-1.webp", "photo-velmora.png", "photo-velmora.webp"},
       {}},
      {"skip reports the job's own output for one file only",
       {red_jpg, blue_png},
       with({{"runtime", runtime("skip")}}),
       false,
       {},
       {"photo-velmora-1.png", "photo-velmora.png"},
       {}},
      {"ask asks only about files from before the job",
       {red_jpg, blue_png},
       with({{"runtime", runtime("ask")}}),
       false,
       {},
       {"photo-velmora-1.png", "photo-velmora.png"},
       {}},
      {"no output replaces another source",
       {{"a.jpeg", kRed, kJpeg}, {"a.png", kBlue, kPng}},
       with({{"filename", "{name}"}, {"overwrite", true}, {"deleteOriginal", true}}),
       true,
       {},
       {},
       {{"a.jpeg", "Nie można nadpisać pliku źródłowego"}, {"a.png", "Nie można nadpisać pliku źródłowego"}}},
      {"skip with a folder under the output name",
       {blue_png},
       with({{"runtime", runtime("skip")}, {"deleteOriginal", true}}),
       false,
       {"photo-velmora.png/"},
       {},
       {{"photo.png", "Skipped: OUT/photo-velmora.png is not a file"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case has folders of its own but shares the history of the others, which is why a job
    // is looked up by the path of a source.
    const std::string top = root_.path("case" + std::to_string(++n));
    const std::string in = top + "/in";
    const std::string out = c.in_output_folder ? in : top + "/out";
    fs::create_directories(in);
    fs::create_directories(out);
    for (const auto& name : c.before) {
      // A trailing slash in the table asks for a folder; any other name becomes a file.
      if (name.ends_with('/')) {
        fs::create_directories(out + "/" + name);
      } else {
        // This text is no picture, so if it were left under a name that a result claims for a
        // vanished source, the colour check would fail on it.
        velmora::testing::write_file(out + "/" + name, "from before the job");
      }
    }
    std::vector<std::string> paths, bytes;
    std::vector<Rgb> colours;
    for (const Source& s : c.sources) {
      paths.push_back(in + "/" + s.name);
      write_solid(paths.back(), s.colour, s.codec);
      bytes.push_back(testing::read_file(paths.back()));
      colours.push_back(s.colour);
    }
    json::Value pipeline = testing::pipeline_value(out);
    // Laid over the base pipeline last, so that the case's values count.
    for (const auto& [key, value] : c.settings) pipeline.as_object().insert(key, value);

    ProcessResult r = cli(pipeline, {in});
    // One refused file is enough for exit code 1, even when the others succeed.
    EXPECT_EQ(r.code, c.errors.empty() ? 0 : 1) << r.err;
    // These jobs run to their own end, so the history must hold the last line of every file.
    EXPECT_EQ(check_nothing_lost(paths, colours, bytes, r, true), "");
    std::vector<std::string> outputs;
    std::map<std::string, std::string> errors;
    for (const auto& [path, entry] : last_results(r.out)) {
      for (const auto& output : entry.outputs) outputs.push_back(fs::path(output).filename().string());
      if (entry.error) errors[fs::path(path).filename().string()] = *entry.error;
    }
    // With several workers the pairing of source and number varies, so the names are compared as a
    // sorted list.
    std::sort(outputs.begin(), outputs.end());
    EXPECT_EQ(outputs, c.outputs);
    std::map<std::string, std::string> expected_errors;
    // Taken by value: the placeholder is replaced in a copy and the constant table stays as it is.
    for (auto [name, error] : c.errors) {
      if (auto at = error.find("OUT"); at != std::string::npos) error.replace(at, 3, out);
      expected_errors[name] = error;
    }
    EXPECT_EQ(errors, expected_errors);
    for (const auto& name : c.before) {
      // The name has to exist still, though its content may have been replaced by an output.
      EXPECT_TRUE(fs::exists(out + "/" + name)) << name << " was taken away";
    }
  }
}

// A worker killed outright, at any moment, leaves each source in place or behind a recorded,
// complete output.
TEST_F(KeptSourcesTest, AWorkerKilledMidJobLosesNoSource) {
  // Killed once as soon as an output shows and once about halfway through the twelve files, to
  // meet different stages of writing, recording and deleting.
  for (int outputs_before_kill : {1, 6}) {
    SCOPED_TRACE(outputs_before_kill);
    const std::string in = root_.path("killed" + std::to_string(outputs_before_kill));
    const std::string out = in + "-out";
    fs::create_directories(in);
    std::vector<std::string> paths, bytes;
    std::vector<Rgb> colours;
    for (int i = 0; i < 12; ++i) {
      paths.push_back(in + "/k" + std::to_string(i) + ".png");
      // Red rises and blue falls by 18 a step, from (20, 40, 230) to (218, 40, 32). The step is
      // above the tolerance of 12, so even the neighbour's picture is not taken for this one.
      colours.push_back(Rgb{20 + i * 18, 40, 230 - i * 18});
      write_solid(paths.back(), colours.back(), kPng);
      bytes.push_back(testing::read_file(paths.back()));
    }
    json::Value pipeline = testing::pipeline_value(out, "webp");
    pipeline.as_object().insert("deleteOriginal", true);
    pipeline.as_object().insert("workers", 3);
    RunOptions options{std::chrono::seconds(60)};
    // Called with the process id of the command line; the worker is its child and has to be found
    // first.
    options.while_running = [&](pid_t cli_pid) {
      std::vector<pid_t> workers;
      // Looks up to 2000 times, 2 ms apart, so for about 4 seconds, because the worker may not
      // have been started yet.
      for (int i = 0; i < 2000 && workers.empty(); ++i) {
        workers = testing::child_processes(cli_pid);
        if (workers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      // Without a worker nothing is killed, and the check of standard error below then fails.
      if (workers.empty()) return;
      auto written = [&] {
        // Takes the error when the output folder does not exist yet; the loop then has no entries
        // and the count is 0, where the constructor without it would throw.
        std::error_code ec;
        int n = 0;
        for (const auto& entry : fs::directory_iterator(out, ec)) n += entry.path().extension() == ".webp";
        return n;
      };
      // Waits for at most 5000 rounds of about 1 ms. The kill follows in either case, so a slow
      // job is still interrupted.
      for (int i = 0; i < 5000 && written() < outputs_before_kill; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ::kill(workers.front(), SIGKILL);
    };
    ProcessResult r = cli(pipeline, {in}, options);
    EXPECT_FALSE(r.timed_out);
    // This text appears when the worker went away without its finishing line, so it also proves
    // that the kill came in time.
    EXPECT_EQ(r.err, "Worker exited without completion\n") << "the job ended before the kill";
    // Results printed just before the kill may be missing from the history, hence false; the rule
    // that a source goes only behind a done row still applies.
    EXPECT_EQ(check_nothing_lost(paths, colours, bytes, r, false), "");
  }
}

// Two jobs at once into one folder, their sources of the same names: no output of one is
// replaced by the other's, and every source that goes leaves its own output.
TEST_F(KeptSourcesTest, TwoJobsIntoOneFolderKeepEachOthersOutputs) {
  // The jobs share this folder, and their sources have the same names s0.png to s7.png, so every
  // output name is wanted twice.
  const std::string out = root_.path("shared-out");
  std::vector<std::string> paths[2], bytes[2];
  std::vector<Rgb> colours[2];
  for (int job = 0; job < 2; ++job) {
    const std::string in = root_.path("shared-in" + std::to_string(job));
    fs::create_directories(in);
    for (int i = 0; i < 8; ++i) {
      paths[job].push_back(in + "/s" + std::to_string(i) + ".png");
      // Red grows by 25 with each file, and green is 30 in one job and 220 in the other. A picture
      // swapped within a job or between the jobs is therefore seen.
      colours[job].push_back(Rgb{30 + i * 25, job == 0 ? 30 : 220, 120});
      write_solid(paths[job].back(), colours[job].back(), kPng);
      bytes[job].push_back(testing::read_file(paths[job].back()));
    }
  }
  json::Value pipeline = testing::pipeline_value(out);
  pipeline.as_object().insert("deleteOriginal", true);
  pipeline.as_object().insert("workers", 2);
  ProcessResult runs[2];
  // The second job runs on a thread of its own while this one runs the first, so that the two
  // really compete for names.
  std::thread other([&] { runs[1] = cli(pipeline, {root_.path("shared-in1")}); });
  runs[0] = cli(pipeline, {root_.path("shared-in0")});
  // Both results may be read only after the join, since the other thread writes runs[1].
  other.join();
  std::set<std::string> named;
  for (int job = 0; job < 2; ++job) {
    EXPECT_EQ(runs[job].code, 0) << runs[job].err;
    EXPECT_EQ(check_nothing_lost(paths[job], colours[job], bytes[job], runs[job], true), "");
    for (const auto& [path, entry] : last_results(runs[job].out))
      named.insert(entry.outputs.begin(), entry.outputs.end());
  }
  // Eight outputs from each job make 16 different paths; a name used by both jobs would be counted
  // once and leave fewer.
  EXPECT_EQ(named.size(), 16u) << "two results, of the two jobs, name one output";
}

// Each file alone, refused with a text that says what happened, its source kept and nothing of
// it written; or, for a name that no text names, left out with a line saying so.
TEST_F(KeptSourcesTest, FilesThatCannotBeTakenAreKeptAndToldApart) {
  const std::string in = root_.path("refused");
  const std::string out = root_.path("refused-out");
  fs::create_directories(in);
  // Lossless optimising without conversion, with deletion asked for, so that a file wrongly taken
  // as good would cost the source.
  auto lossless = [] {
    return json::Object::from_members(
        {{"losslessOptimize", true}, {"convert", false}, {"deleteOriginal", true}});
  };
  struct Case {
    std::string what, name;
    // Gets the encoded file and returns what is written to disk, which may be shorter or altered.
    std::function<std::string(const std::string& written)> damage;  // the file's bytes from a whole one
    engine::OutputCodec codec;  // of a 160 × 120 pattern, so that a cut meets the pixels
    json::Object settings;
    std::string error;  // the file's, in its result line
    std::string err;    // the mode's standard error, OUT for the inputs' folder
  };
  // The JPEG keeps 70 percent of its bytes, so its header is whole and the picture breaks off. The
  // byte E9 alone is not valid UTF-8, so the message shows the replacement character, bytes EF BF
  // BD, in its place; that file starts no job and has no result line.
  const std::vector<Case> cases = {
      {"a JPEG cut short in lossless mode", "cut.jpg",
       [](const std::string& b) { return b.substr(0, b.size() * 7 / 10); }, kJpeg, lossless(),
       "TurboJPEG error: Premature end of input file", "1 files failed; inspect history job 1\n"},
      {"a PNG whose pixel data fails its checksum, in lossless mode", "crc.png",
       [](std::string b) {
         // A PNG chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum. The
         // length stands just before the type, highest byte first: 00 00 01 2C means 300.
         const auto idat = b.find("IDAT");
         const auto length = (std::uint32_t(std::uint8_t(b[idat - 4])) << 24) |
                             (std::uint32_t(std::uint8_t(b[idat - 3])) << 16) |
                             (std::uint32_t(std::uint8_t(b[idat - 2])) << 8) | std::uint8_t(b[idat - 1]);
         // The first byte of the checksum, behind the type and the data: with a length of 300 it
         // is at idat + 304. The pixel data itself is untouched, so only the check of the sum can
         // notice.
         b[idat + 4 + length] ^= 0x5a;
         return b;
       },
       kPng, lossless(), "Checksum mismatch in the IDAT chunk; the file is damaged",
       "1 files failed; inspect history job 2\n"},
      {"a name that is not UTF-8", "caf\xe9.png", [](const std::string& b) { return b; }, kPng,
       json::Object::from_members({{"deleteOriginal", true}}), "",
       "Left out OUT/caf\xEF\xBF\xBD.png: its name is not valid UTF-8\nNo supported images\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Leaves only this row's file in the folder, since the whole folder is given as the input.
    for (const auto& entry : fs::directory_iterator(in)) fs::remove(entry.path());
    const std::string path = in + "/" + c.name;
    auto whole = engine::encode_image(engine::testing::pattern_image(160, 120, engine::PixelLayout::Rgb8),
                                      c.codec, 90);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    velmora::testing::write_file(path, c.damage(std::string(whole->begin(), whole->end())));
    const std::string bytes = testing::read_file(path);
    json::Value pipeline = testing::pipeline_value(out);
    for (const auto& [key, value] : c.settings) pipeline.as_object().insert(key, value);

    ProcessResult r = cli(pipeline, {in});
    EXPECT_EQ(r.code, 1);
    std::string err = c.err;
    // Here the placeholder stands for the folder of the inputs, not of the outputs.
    if (auto at = err.find("OUT"); at != std::string::npos) err.replace(at, 3, in);
    EXPECT_EQ(r.err, err);
    EXPECT_TRUE(testing::read_file(path) == bytes) << "the source was not kept";
    const auto last = last_results(r.out);
    // A file left out by its name never becomes part of a job, so it must have no result line at
    // all.
    if (c.error.empty()) {
      EXPECT_TRUE(last.empty());
    } else {
      ASSERT_EQ(last.size(), 1u) << r.out;
      EXPECT_EQ(last.begin()->second.error.value_or(""), c.error);
      EXPECT_TRUE(last.begin()->second.outputs.empty());
    }
    // The output folder may be missing or empty. All rows share it, so anything written by one
    // would stay visible to the next.
    EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out)) << "something of the file was written";
  }
}

// A path holding a NUL would be read by the system only up to it: another file, or another folder.
TEST_F(KeptSourcesTest, PathsHoldingANulAreRefused) {
  const std::string in = root_.path("nul");
  fs::create_directories(in);
  write_solid(in + "/x.png", kBlue, kPng);
  const std::string bytes = testing::read_file(in + "/x.png");
  // The NUL is added as a string of length 1, because a literal would end there. Cut at the NUL
  // the path is x.png, a real source that would be converted and deleted in its stead.
  const std::string cut = in + "/x.png" + std::string(1, '\0') + ".jpg";
  json::Value value = testing::pipeline_value(root_.path("nul-out"), "jpeg");
  value.as_object().insert("deleteOriginal", true);
  auto pipeline = read_pipeline_bytes(json::to_text(value));
  ASSERT_TRUE(pipeline.has_value());

  // The worker's request, as a host writes it; its input stays open until it has finished.
  struct Run {
    std::string what;
    std::vector<std::string> paths;
    std::string output;
    std::vector<std::string> lines;
  };
  // The refusal as the worker prints it; to_text escapes the NUL, so the line stays plain text.
  const std::string refused_file =
      R"({"type":"result","entry":{"path":)" + json::to_text(json::Value(cut)) +
      R"(,"output":null,"size":0,"error":"Path contains a NUL character","outputs":[]}})";
  // A bad source fails alone: its path gets a result without an error, then the refusal, and the
  // job finishes with a null error. A bad output folder concerns every file, so the job ends with
  // its error before any result line.
  const std::vector<Run> runs = {
      {"a source",
       {cut},
       root_.path("nul-out"),
       {R"({"type":"result","entry":{"path":)" + json::to_text(json::Value(cut)) +
            R"(,"output":null,"size":0,"error":null,"outputs":[]}})",
        refused_file, R"({"type":"finished","error":null,"cancelled":false})"}},
      {"the output folder",
       {in + "/x.png"},
       root_.path("nul-folder") + std::string(1, '\0') + "x",
       {"{\"type\":\"finished\",\"error\":\"Nieprawid\xC5\x82owe parametry eksportu\",\"cancelled\":false}"}},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.what);
    Pipeline p = *pipeline;
    p.output = run.output;
    auto child =
        platform::spawn_process({kProgram, {"--velmora-worker"}, env_, platform::ChildStderr::kNull});
    ASSERT_TRUE(child.has_value()) << child.error();
    // Held open until all output is read, so the worker has to finish by itself and not because
    // its input ended.
    platform::UniqueFd input = child->take_stdin();
    std::string request;
    write_worker_request(request, Request{run.paths, p});
    // The request is one line; the newline tells the worker that it is complete.
    request.push_back('\n');
    ASSERT_TRUE(platform::write_all(input.get(), request).has_value());
    // A worker that never ends fails the test instead of holding it.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread watchdog([&, pid = child->pid()] {
      std::unique_lock lock(mutex);
      // The condition is also checked before waiting, so a worker that finished early is not
      // missed. After 30 seconds the kill closes the worker's output and thereby ends the reading
      // loop below.
      if (!ended.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) ::kill(pid, SIGKILL);
    });
    platform::LineReader reader(child->take_stdout(), 8192);
    std::vector<std::string> lines;
    // Ends at the end of the output, and also on a read error, which value_or turns into false.
    for (std::string line; reader.read_line(line).value_or(false);) lines.push_back(line);
    input.reset();
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    ended.notify_all();
    // The watchdog is joined before the child is waited for: until then the process id still
    // belongs to this child, so a late kill cannot hit another process.
    watchdog.join();
    // The worker exits with 0 although it refused the path, since the refusal is told in its
    // lines; a failed wait becomes -1 and fails the check.
    EXPECT_EQ(child->wait().value_or(-1), 0);
    EXPECT_EQ(lines, run.lines);
    EXPECT_TRUE(testing::read_file(in + "/x.png") == bytes) << "x.png was not kept";
    EXPECT_TRUE(!fs::exists(root_.path("nul-out")) || fs::is_empty(root_.path("nul-out")));
    // The name up to the NUL, which is the folder the system would have made.
    EXPECT_FALSE(fs::exists(root_.path("nul-folder"))) << "the folder before the NUL was made";
  }

  // The page's process_images: that file fails, and nothing is made of x.png; y.png beside it
  // goes once its output is recorded.
  write_solid(in + "/y.png", kRed, kPng);
  testing::CommandsDriver driver(VELMORA_COMMANDS, env_);
  json::Object args;
  // One refused and one good file in a job, so the answer has to count 1 failure while the other
  // file is carried through.
  args.insert("paths", json::Array{json::Value(cut), json::Value(in + "/y.png")});
  args.insert("pipeline", value);
  EXPECT_EQ(driver.ok_text(driver.call("process_images", args)),
            "error: 1 image operations failed; details are in processing history");
  EXPECT_TRUE(testing::read_file(in + "/x.png") == bytes) << "x.png was not kept";
  // The output that x.png would have got, had the path been cut at its NUL.
  EXPECT_FALSE(fs::exists(root_.path("nul-out/x-velmora.jpeg")));
  EXPECT_FALSE(fs::exists(in + "/y.png"));
  const auto y = mean_colour(root_.path("nul-out/y-velmora.jpeg"));
  EXPECT_TRUE(y && near(*y, kRed));
  EXPECT_EQ(driver.finish(), 0);
}

// Fills the disk of `folder` up to `free` bytes left; the system's error text.
std::string fill_disk(const std::string& folder, std::uint64_t free) {
  struct statvfs disk {};
  if (::statvfs(folder.c_str(), &disk) != 0) return "statvfs failed";
  const std::uint64_t available = std::uint64_t{disk.f_bavail} * disk.f_frsize;
  // With 1000000 bytes available and 102400 to be left, the filler takes 897600. When no more than
  // the wanted rest is available, nothing is written, and that counts as success too.
  if (available > free) velmora::testing::write_file(folder + "/filler", std::string(available - free, 'x'));
  return {};
}

// The history's disk is a tmpfs of 1 MiB: the job meets its end there, not in the outputs' folder.
class FullHistoryDiskTest : public KeptSourcesTest {
 protected:
  void SetUp() override {
    // Comes first, because it sets the environment and data_ that the rest relies on.
    KeptSourcesTest::SetUp();
    // A skip in SetUp keeps the test's body from running, so the tests need no check of their own.
    if (auto why = velmora::testing::own_mounts_unavailable()) GTEST_SKIP() << *why;
    in_ = root_.path("many");
    fs::create_directories(in_);
    for (int i = 0; i < 20; ++i) {
      // Numbered from p10 to p29, so that the order by name is also the order by number.
      paths_.push_back(in_ + "/p" + std::to_string(10 + i) + ".png");
      // For i from 0 to 19 red goes from 10 to 238 and green from 245 to 17, so both stay within a
      // byte.
      colours_.push_back(Rgb{10 + i * 12, 245 - i * 12, 128});
      write_solid(paths_.back(), colours_.back(), kPng);
      bytes_.push_back(testing::read_file(paths_.back()));
    }
  }

  // The mode run with its history on the small disk, `free` bytes left there once the history
  // exists.
  std::expected<std::string, std::string> run_on_small_disk(
      std::uint64_t free, const std::function<std::string(const ProcessResult&)>& check) {
    return velmora::testing::run_with_own_mounts(120, [&]() -> std::string {
      // The order matters: the empty disk first, then the history while there is room to create
      // it, and the filler last. The outputs go to many-out, outside this mount, so they do not
      // run out of space with it.
      std::string failures = velmora::testing::mount_empty(data_, "1m");
      if (!failures.empty()) return failures;
      if (auto opened = storage::open_storage(data_ + "/vantaloop.sqlite3", false); !opened)
        return "the history cannot be made: " + opened.error();
      if (std::string filled = fill_disk(data_, free); !filled.empty()) return filled;
      json::Value pipeline = testing::pipeline_value(root_.path("many-out"));
      pipeline.as_object().insert("deleteOriginal", true);
      pipeline.as_object().insert("workers", 2);
      const ProcessResult r = cli(pipeline, {in_});
      fs::remove(data_ + "/filler");  // room to read the history again
      // Called while the small disk is still mounted, because the check opens the history that
      // lies on it.
      return check(r);
    });
  }

  std::string in_;
  std::vector<std::string> paths_, bytes_;
  std::vector<Rgb> colours_;
};

TEST_F(FullHistoryDiskTest, ASourceGoesOnlyOnceItsResultIsRecorded) {
  // 100 KiB is meant to let the job start and record some files, but not all twenty; the checks
  // below notice when that no longer fits.
  auto outcome = run_on_small_disk(100 * 1024, [&](const ProcessResult& r) {
    std::string failures;
    if (r.code != 1 || r.err != "database or disk is full\n")
      failures += "exit " + std::to_string(r.code) + ": " + r.err + "\n";
    failures += check_nothing_lost(paths_, colours_, bytes_, r, false);
    std::size_t kept = 0;
    // Each source still in place adds 1.
    for (const auto& path : paths_) kept += fs::exists(path);
    // If all sources were gone, the disk never ran full and the test would have shown nothing.
    if (kept == 0) failures += "every source went: the history never filled\n";
    auto report = last_report();
    // A missing report is not told again here, as check_nothing_lost has already looked for one.
    if (report && report->find("error")->as_string() != "database or disk is full")
      failures += "the job's error: " + report->find("error")->as_string() + "\n";
    return failures;
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, "");
}

TEST_F(FullHistoryDiskTest, AHistoryThatCannotBeOpenedForWantOfRoomSaysSo) {
  // SQLite itself names only an I/O error: the log's side file cannot grow. The text names the
  // history it could not open.
  auto outcome = run_on_small_disk(0, [&](const ProcessResult& r) {
    std::string failures;
    if (r.code != 1 || !r.err.starts_with("Cannot open the history ") ||
        !r.err.ends_with("/vantaloop.sqlite3: database or disk is full\n"))
      failures += "exit " + std::to_string(r.code) + ": " + r.err + "\n";
    // Compared directly and not by check_nothing_lost, which expects a job in the history; here
    // none could be started.
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      if (testing::read_file(paths_[i]) != bytes_[i]) failures += paths_[i] + " is not kept\n";
    }
    if (fs::exists(root_.path("many-out"))) failures += "outputs were made without a job\n";
    return failures;
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, "");
}

// The window's jobs: a history that cannot take a result stops the job there, with the same
// guarantee; the job it could not close is marked interrupted at the next start.
TEST_F(FullHistoryDiskTest, TheWindowsJobsKeepTheSourcesTheirHistoryCannotRecord) {
  // Does not use run_on_small_disk: here the driver creates the history itself, so the disk can be
  // filled only after the driver is up.
  auto outcome = velmora::testing::run_with_own_mounts(120, [&]() -> std::string {
    std::string failures = velmora::testing::mount_empty(data_, "1m");
    if (!failures.empty()) return failures;
    // Declared outside the block below, because the results are still needed when the first driver
    // is gone.
    std::map<std::string, ResultEntry> last;
    {
      testing::CommandsDriver driver(VELMORA_COMMANDS, env_);
      // Room for the job's start and a few of its files (the window's history holds more than the
      // mode's: settings, markers; and each row writes the record of unfinished work too).
      if (std::string filled = fill_disk(data_, 200 * 1024); !filled.empty()) return filled;
      json::Value pipeline = testing::pipeline_value(root_.path("many-out"));
      pipeline.as_object().insert("deleteOriginal", true);
      pipeline.as_object().insert("workers", 2);
      json::Array listed;
      for (const auto& path : paths_) listed.emplace_back(path);
      json::Object args;
      args.insert("paths", std::move(listed));
      args.insert("pipeline", std::move(pipeline));
      const std::string answer = driver.ok_text(driver.call("process_images", args));
      if (answer != "error: database or disk is full") failures += "answer: " + answer + "\n";
      for (const auto& event : driver.events()) {
        // The window gets results as events. Each payload is wrapped into the line a worker would
        // print, so the same reader turns it into an entry, and a later event for a path replaces
        // the earlier.
        if (event.find("event")->as_string() != "image-result") continue;
        auto read =
            read_worker_event(R"({"type":"result","entry":)" + json::to_text(*event.find("payload")) + "}");
        if (read)
          last[std::get<Event::Result>(read->value).entry.path] = std::get<Event::Result>(read->value).entry;
      }
      // The first process ends before the filler is removed, so it cannot use the new room to
      // close its job after all.
      driver.finish();
    }
    fs::remove(data_ + "/filler");
    testing::CommandsDriver again(VELMORA_COMMANDS, env_);  // the next start, by its first answer
    (void)again.call("load_value", json::Object::from_members({{"key", "lastOutputDirectory"}}));
    // Checked only after the second start has answered: before that, the job the full disk left
    // open could still read as running.
    failures += check_nothing_lost(paths_, colours_, bytes_, last, false);
    std::size_t kept = 0;
    for (const auto& path : paths_) kept += fs::exists(path);
    if (kept == 0) failures += "every source went: the history never filled\n";
    again.finish();
    return failures;
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, "");
}

}  // namespace
}  // namespace velmora::app
