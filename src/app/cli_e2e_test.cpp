// The real program in its command-line mode: arguments, exit codes, pipeline files, dry runs and
// jobs recorded in the history database.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "core/engine/export_fixtures.h"
#include "core/json/parse.h"
#include "core/model/pipeline.h"
#include "src/app/test_support.h"
#include "src/storage/history.h"
#include "src/storage/jobs.h"
#include "src/storage/storage.h"
#include "testing/libpng_file.h"
#include "testing/temp_folder.h"
#include "testing/trap_fifo.h"
#include "testing/write_file.h"

namespace velmora::app {
namespace {

using testing::ProcessResult;
using testing::run_process;
using testing::RunOptions;
using velmora::testing::TempFolder;
using velmora::testing::TrapFifo;
using velmora::testing::write_file;

// VELMORA_PROGRAM has to be defined when this is compiled; the tests start the program it names as
// a separate process, so they see just its streams, its exit code and the files it leaves.
const std::string kProgram = VELMORA_PROGRAM;

// Gives a test its own folder tree, environment and history, so job ids start at 1 and can be
// written as plain numbers. The program is run first through cli(), and what it recorded is then
// read back with report().
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testing::test_environment(root_.path());
    // Where the tests expect the history database. It has to agree with the data folder the
    // program derives from env_, or report() and the checks that no database exists would look in
    // the wrong place.
    data_ = root_.path("appdata/pl.halvertin.velmora");
    // mkdir makes one level at a time, so appdata comes before the folder inside it. The data
    // folder is made here because the command-line mode does not create it, as
    // MissingDataFolderFailsWithTheDatabaseError shows. A failed assertion in SetUp keeps the test
    // body from running.
    ASSERT_EQ(::mkdir(root_.path("appdata").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(root_.path("in").c_str(), 0700), 0);
  }

  // Puts --cli in front of the arguments and runs the program with the fixture's environment. The
  // vector is taken by value, so the insertion does not reach the caller's list.
  ProcessResult cli(std::vector<std::string> args, const RunOptions& options = {}) {
    args.insert(args.begin(), "--cli");
    return run_process(kProgram, args, env_, options);
  }

  // Writes the pipeline under the test's folder and returns its path. A second call with the same
  // name replaces the first file, so a test that needs two pipelines side by side passes a name of
  // its own.
  std::string pipeline_file(const json::Value& pipeline, const std::string& name = "p.json") {
    std::string path = root_.path(name);
    write_file(path, json::to_text(pipeline));
    return path;
  }

  // A failing stat counts as absent whatever the cause, and a symbolic link counts by its target.
  bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }

  // Opens the history anew on each call, so it shows what is stored in the database and not what a
  // run printed. Meant for use after a run has ended; the id is the job's number in that history,
  // counted from 1.
  json::Value report(std::int64_t id) {
    auto db = storage::open_storage(data_ + "/vantaloop.sqlite3", false);
    EXPECT_TRUE(db.has_value());
    auto r = storage::load_job_report(**db, id);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(json::Value());
  }

  TempFolder root_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::string data_;
};

// The event lines of a run as a reader tells them apart: per source path, "start" for a line with
// neither "output" nor "error", then "done" (an output, no error) or "failed" (an error, no
// output); "finished" for the last line. Anything else shows as "?".
std::map<std::string, std::vector<std::string>> line_kinds(const std::string& out, std::string& last) {
  std::map<std::string, std::vector<std::string>> kinds;
  // Text after the last newline is not looked at, so an unfinished line neither counts as an event
  // nor changes `last`.
  for (size_t at = 0, next; (next = out.find('\n', at)) != std::string::npos; at = next + 1) {
    auto line = json::parse_value(out.substr(at, next - at));
    // A line that does not parse gives no type, which the next statement turns into "?"; a broken
    // last line therefore shows up in the caller's check of `last`.
    const json::Value* type = line ? line->find("type") : nullptr;
    last = type != nullptr && type->is_string() ? type->as_string() : "?";
    // Other events only set `last`. A "finished" line, for example, leaves `kinds` as it was.
    if (last != "result") continue;
    const json::Value& entry = *line->find("entry");
    // Both members have to be present and null when they have no value, since find's result is
    // used without a check. Null and null is "start", a path and null is "done", null and a text
    // is "failed", and both set is "?".
    const bool output = !entry.find("output")->is_null(), error = !entry.find("error")->is_null();
    kinds[entry.find("path")->as_string()].push_back(!output && !error  ? "start"
                                                     : output && !error ? "done"
                                                     : error && !output ? "failed"
                                                                        : "?");
  }
  return kinds;
}

// Errors go to standard error with exit code 1, while the usage goes to standard output with code
// 0. The whole of both streams is compared, so a stray extra line fails the case too.
TEST_F(CliTest, ArgumentsAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  // Spelled out and not taken from kCliUsage, so a change of that constant has to be repeated
  // here.
  const std::string usage =
      "Velmora --cli --pipeline pipeline.json --input image-or-folder [--input ...] [--dry-run]\n";
  // Arguments are examined from left to right and the first decisive one wins, hence the two
  // orders of --help and --bogus. A closing --pipeline without a value drops the earlier a.json,
  // so the message is the one for no pipeline at all.
  const Case cases[] = {
      {{}, 1, "", "Missing --pipeline\n"},
      {{"--help", "--bogus"}, 0, usage, ""},
      {{"--bogus", "--help"}, 1, "", "Unknown argument: --bogus\n"},
      {{"--velmora-worker"}, 1, "", "Unknown argument: --velmora-worker\n"},
      {{"--input=a.jpg"}, 1, "", "Unknown argument: --input=a.jpg\n"},
      {{"--input"}, 1, "", "Missing input\n"},
      {{"--pipeline", "a.json", "--pipeline"}, 1, "", "Missing --pipeline\n"},
      {{"--pipeline", root_.path("missing.json")}, 1, "", "No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = cli(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(r.code, c.code) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
  // The flag after other arguments still selects the mode; the worker flag loses to it.
  ProcessResult late = run_process(kProgram, {"--velmora-worker", "--cli"}, env_);
  // This message comes from the command-line scanner, which does not know the worker flag; that it
  // appears shows which mode was chosen.
  EXPECT_EQ(late.err, "Unknown argument: --velmora-worker\n");
  EXPECT_EQ(late.code, 1);
}

// A worker reports its failure as an event on standard output, where its parent reads events, and
// leaves standard error empty. The exit code is still 1.
TEST_F(CliTest, WorkerFailureIsOneFinishedLine) {
  ProcessResult r = run_process(kProgram, {"--velmora-worker"}, env_);
  EXPECT_EQ(r.code, 1);
  // The literal is split after \x85 because the letters "da" that follow are hexadecimal digits
  // and would be taken into the escape. The escaped bytes are two letters in UTF-8.
  EXPECT_EQ(r.out,
            "{\"type\":\"finished\",\"error\":\"Brak \xC5\xBC\xC4\x85"
            "dania\",\"cancelled\":false}\n");
  EXPECT_EQ(r.err, "");
}

// Empty variables count as unset here. No pipeline is given either, yet the folder's error is the
// one shown, so the data folder is looked up before a missing --pipeline is reported.
TEST_F(CliTest, NoDataFolderAtAll) {
  ProcessResult r = run_process(kProgram, {"--cli"}, {{"APPDATA", ""}, {"XDG_DATA_HOME", ""}, {"HOME", ""}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "APPDATA unavailable\n");
}

// The checks run in a fixed order: the file's JSON, then the output folder, then the images. Most
// cases pass no --input, so "No supported images" means that the pipeline itself was accepted.
TEST_F(CliTest, PipelineFileErrors) {
  write_file(root_.path("empty-object.json"), "{}");
  // Column 2 is the closing brace: the missing member is noticed when the object ends.
  EXPECT_EQ(cli({"--pipeline", root_.path("empty-object.json")}).err,
            "missing field `format` at line 1 column 2\n");
  // A complete pipeline followed by more text is refused, although blanks alone may follow it, as
  // OneMebibyteBoundary relies on.
  write_file(root_.path("trailing.json"), json::to_text(testing::pipeline_value(root_.path("out"))) + " x");
  EXPECT_TRUE(
      cli({"--pipeline", root_.path("trailing.json")}).err.starts_with("trailing characters at line 1"));

  json::Value blank = testing::pipeline_value("");
  EXPECT_EQ(cli({"--pipeline", pipeline_file(blank)}).err, "Set an explicit output folder in the pipeline\n");
  // U+3000 is the ideographic space, so the test for a blank folder name has to know Unicode
  // blanks and not just the ASCII ones.
  for (const char* blanks : {" ", "   ", "\t\n", "\u3000"}) {
    EXPECT_EQ(cli({"--pipeline", pipeline_file(testing::pipeline_value(blanks))}).err,
              "Set an explicit output folder in the pipeline\n")
        << json::to_text(json::Value(blanks));
  }
  EXPECT_EQ(cli({"--pipeline", pipeline_file(testing::pipeline_value(" x "))}).err, "No supported images\n")
      << "a name with blanks around it is a name";

  // The folder exists and is not empty, but holds nothing with an image's name; such a file is
  // passed over without a "Left out" line.
  write_file(root_.path("in/notes.txt"), "not an image");
  std::string ok = pipeline_file(testing::pipeline_value(root_.path("out")));
  EXPECT_EQ(cli({"--pipeline", ok, "--input", root_.path("in")}).err, "No supported images\n");
  EXPECT_FALSE(exists(data_ + "/vantaloop.sqlite3")) << "nothing is recorded before the images are known";
}

// The padding is spaces, which JSON allows after a value, so size is the one thing that differs.
// At 1,048,576 bytes the pipeline is read and the run gets as far as the missing images; one byte
// more is refused.
TEST_F(CliTest, OneMebibyteBoundary) {
  std::string text = json::to_text(testing::pipeline_value("o"));
  write_file(root_.path("exact.json"), text + std::string(1'048'576 - text.size(), ' '));
  write_file(root_.path("over.json"), text + std::string(1'048'577 - text.size(), ' '));
  EXPECT_EQ(cli({"--pipeline", root_.path("exact.json")}).err, "No supported images\n");
  EXPECT_EQ(cli({"--pipeline", root_.path("over.json")}).err, "Pipeline file exceeds 1 MB\n");
  // /dev/zero has no end, so the program can exit here only if it stops reading at the limit and
  // does not wait for the end of the file.
  ProcessResult endless = cli({"--pipeline", "/dev/zero"});
  EXPECT_EQ(endless.err, "Pipeline file exceeds 1 MB\n");
  EXPECT_EQ(endless.code, 1);
}

TEST_F(CliTest, DryRunWritesOneLineAndNoDatabase) {
  testing::write_png(root_.path("in/a.png"));
  testing::write_jpeg(root_.path("in/b.jpg"));
  std::string p = pipeline_file(testing::pipeline_value(root_.path("out")));
  ProcessResult r = cli(
      {"--pipeline", p, "--input", root_.path("in/a.png"), "--input", root_.path("in/b.jpg"), "--dry-run"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The printed pipeline is the one the program has read and written out again, not the file's own
  // text, so the expected value takes the same way through the reader and the writer.
  std::string expected_pipeline = json::to_text(pipeline_to_value(
      read_pipeline_bytes(json::to_text(testing::pipeline_value(root_.path("out")))).value()));
  // b.jpg is listed first although a.png was given first: the paths do not keep the order of the
  // arguments.
  EXPECT_EQ(r.out, R"({"dryRun":true,"inputCount":2,"paths":[")" + root_.path("in/b.jpg") + R"(",")" +
                       root_.path("in/a.png") + R"("],"pipeline":)" + expected_pipeline + "}\n");
  EXPECT_TRUE(expected_pipeline.starts_with(R"({"aiMarker":false,)")) << "members in byte order";
  EXPECT_NE(expected_pipeline.find(R"("output":")" + root_.path("out") + R"(")"), std::string::npos);
  EXPECT_FALSE(exists(data_ + "/vantaloop.sqlite3"));
  EXPECT_FALSE(exists(root_.path("out")));
}

// Covers a complete run and what it does to jobs already in the history. The two earlier jobs take
// ids 1 and 2, so the run's own job is number 3.
TEST_F(CliTest, RealRunWritesOutputsAndRecordsTheJob) {
  testing::write_png(root_.path("in/a.png"));
  testing::write_png(root_.path("in/b.png"), 40, 30);
  {
    // A job that another process (this test) is running, and one whose processes have ended.
    auto db = storage::open_storage(data_ + "/vantaloop.sqlite3", false);
    ASSERT_TRUE(db.has_value());
    // Job 1 keeps this test as its host, a live process, so the run must leave it "running".
    // value_or(0) makes a failed insert differ from the expected id.
    ASSERT_EQ(storage::create_job(**db, {root_.path("in/a.png")}, json::Object(), nullptr).value_or(0), 1);
    ASSERT_EQ(storage::create_job(**db, {root_.path("in/a.png")}, json::Object(), nullptr).value_or(0), 2);
    // Process ids this large are above what Linux hands out, so neither can belong to a live
    // process and the run has to mark job 2 as interrupted.
    ASSERT_TRUE((*db)->connection.exec("UPDATE jobs SET host_pid=99999999,worker_pid=99999998 WHERE id=2"));
  }
  std::string p = pipeline_file(testing::pipeline_value(root_.path("out")));
  ProcessResult r = cli({"--pipeline", p, "--input", root_.path("in")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json::to_text(*report(1).find("status")), R"("running")");
  EXPECT_EQ(json::to_text(*report(2).find("status")), R"("interrupted")");
  EXPECT_TRUE(exists(root_.path("out/a-velmora.png")));
  EXPECT_TRUE(exists(root_.path("out/b-velmora.png")));
  // The worker's lines, echoed: a start and an end per file, then the finished event.
  std::vector<std::string> lines;
  for (size_t at = 0, next; (next = r.out.find('\n', at)) != std::string::npos; at = next + 1) {
    lines.push_back(r.out.substr(at, next - at));
  }
  // Two files with two lines each and the finished event make 2 * 2 + 1 = 5.
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines.back(), R"({"type":"finished","error":null,"cancelled":false})");
  std::string last;
  const std::vector<std::string> done = {"start", "done"};
  // Lines are compared per path, because the events of different files may be interleaved; within
  // one file the start has to come before the end.
  EXPECT_EQ(line_kinds(r.out, last), (std::map<std::string, std::vector<std::string>>{
                                         {root_.path("in/a.png"), done}, {root_.path("in/b.png"), done}}))
      << r.out;
  EXPECT_EQ(last, "finished");
  json::Value job = report(3);
  EXPECT_EQ(json::to_text(*job.find("status")), R"("completed")");
  for (const auto& file : job.find("files")->as_array()) {
    EXPECT_EQ(json::to_text(*file.find("status")), R"("done")");
  }
}

TEST_F(CliTest, AwkwardFileNamesAreOnlyNames) {
  // A leading dash is a value after --input, a newline stays inside one JSON line, quotes and a
  // backslash are ordinary characters of a Linux name.
  ASSERT_EQ(::mkdir(root_.path("in/-dash").c_str(), 0700), 0);
  // The names get ".png" behind them, and the output keeps the stem: "-rf.png" becomes
  // "-rf-velmora.png".
  const std::string names[] = {"-rf", "--help", "line\nbreak", "say \"hi\" 'there'", "a\\b"};
  for (const auto& name : names) testing::write_png(root_.path("in/-dash/" + name + ".png"));
  std::string p = pipeline_file(testing::pipeline_value(root_.path("out")));
  ProcessResult r = cli({"--pipeline", p, "--input", root_.path("in/-dash")});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const auto& name : names) EXPECT_TRUE(exists(root_.path("out/" + name + "-velmora.png"))) << name;
  std::size_t lines = 0;
  for (char c : r.out) lines += c == '\n';
  // Five names give 2 * 5 + 1 = 11 lines. A newline from "line\nbreak" written out unescaped would
  // raise the count.
  EXPECT_EQ(lines, 2 * std::size(names) + 1) << r.out;
  json::Value job = report(1);
  EXPECT_EQ(json::to_text(*job.find("status")), R"("completed")");
  ASSERT_EQ(job.find("files")->as_array().size(), std::size(names));
}

// A PNG whose header reads but whose pixels do not.
void write_broken_png(const std::string& path) {
  testing::write_png(path, 64, 64);
  std::string bytes = testing::read_file(path);
  // The signature and the header chunk take 8 + 25 = 33 bytes, so the size can still be read,
  // while the 27 bytes left are too few to finish the file.
  write_file(path, bytes.substr(0, 60));
}

// Broken pixels get past the choice of inputs and fail in the worker. By default the run goes on
// after a failure, so both files are tried and counted.
TEST_F(CliTest, FailedFilesAndCancelledRuns) {
  write_broken_png(root_.path("in/x.png"));
  write_broken_png(root_.path("in/y.png"));
  std::string p = pipeline_file(testing::pipeline_value(root_.path("out")));
  ProcessResult failed = cli({"--pipeline", p, "--input", root_.path("in")});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "2 files failed; inspect history job 1\n");
  std::string last;
  const std::vector<std::string> fails = {"start", "failed"};
  EXPECT_EQ(line_kinds(failed.out, last),
            (std::map<std::string, std::vector<std::string>>{{root_.path("in/x.png"), fails},
                                                             {root_.path("in/y.png"), fails}}))
      << failed.out;
  EXPECT_EQ(last, "finished");
  json::Value job = report(1);
  EXPECT_EQ(json::to_text(*job.find("status")), R"("error")");
  EXPECT_EQ(json::to_text(*job.find("error")), R"("2 files failed; inspect history job 1")");

  // With stopOnError the same folder ends as "Cancelled" on standard error, but the history
  // records "error": a stop caused by a failed file is not stored as a cancelled job.
  json::Value stopping = testing::pipeline_value(root_.path("out"));
  json::Object runtime;
  runtime.insert("stopOnError", true);
  stopping.as_object().insert("runtime", std::move(runtime));
  // Takes a second file name, so p.json of the first run stays as it is.
  ProcessResult cancelled =
      cli({"--pipeline", pipeline_file(stopping, "stop.json"), "--input", root_.path("in")});
  EXPECT_EQ(cancelled.code, 1);
  EXPECT_EQ(cancelled.err, "Cancelled\n");
  EXPECT_EQ(json::to_text(*report(2).find("status")), R"("error")");
}

// The status of every file row of a job report, in the report's order.
std::vector<std::string> file_statuses(const json::Value& job) {
  std::vector<std::string> out;
  for (const auto& file : job.find("files")->as_array()) out.push_back(file.find("status")->as_string());
  return out;
}

// Files named as images that no decoder takes are told on standard error, one line each with its
// reason; the job, its exit code and its rows are those of the images that were taken.
TEST_F(CliTest, FilesLeftOutOfAFolderAreToldWithTheirReason) {
  std::vector<std::uint8_t> png_bytes = engine::testing::png_bytes(8, 8);
  // png.jpg holds a sound PNG under a JPEG name, so the content has to match the extension. The
  // animated file is told apart from unreadable ones and has its own reason.
  const struct {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string why;
  } cases[] = {
      {"empty.jpg", {}, "it is empty"},
      {"cut.tif", engine::testing::tiff_without_directory(64, 48), "it is not readable as an image"},
      {"png.jpg", png_bytes, "it is not readable as an image"},
      {"animated.webp", engine::testing::animated_webp_bytes(16, 16), "it is animated"},
  };
  ASSERT_EQ(::mkdir(root_.path("in/bad").c_str(), 0700), 0);
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    write_file(root_.path("in/bad/" + c.name), c.bytes);
    expected.push_back("Left out " + root_.path("in/bad/" + c.name) + ": " + c.why);
  }
  // Both sides are sorted before they are compared, so the order in which the files are reported
  // is left open.
  std::sort(expected.begin(), expected.end());
  auto lines_of = [](const std::string& err) {
    std::vector<std::string> lines;
    for (size_t at = 0, next; (next = err.find('\n', at)) != std::string::npos; at = next + 1)
      lines.push_back(err.substr(at, next - at));
    return lines;
  };
  std::string p = pipeline_file(testing::pipeline_value(root_.path("out")));

  ProcessResult alone = cli({"--pipeline", p, "--input", root_.path("in/bad")});
  EXPECT_EQ(alone.code, 1);
  auto told = lines_of(alone.err);
  ASSERT_FALSE(told.empty());
  // The error that ends the run comes after the lines about single files. It is checked and taken
  // off, so that the rest can be compared with `expected`.
  EXPECT_EQ(told.back(), "No supported images");
  told.pop_back();
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, expected);
  EXPECT_FALSE(exists(data_ + "/vantaloop.sqlite3")) << "no job without images";

  // The bad files lie in in/bad and are now reached through its parent, so this run also shows
  // that subfolders are searched.
  testing::write_png(root_.path("in/a.png"));
  testing::write_png(root_.path("in/b.png"));
  ProcessResult r = cli({"--pipeline", p, "--input", root_.path("in")});
  EXPECT_EQ(r.code, 0) << r.err;
  told = lines_of(r.err);
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, expected);
  // Two rows, not six: files left out get no row. The id is 1 because the run before this one
  // created no history.
  EXPECT_EQ(file_statuses(report(1)), (std::vector<std::string>{"done", "done"}));
}

TEST_F(CliTest, SpecialFilesAmongTheInputsAreSkipped) {
  testing::write_png(root_.path("in/real.png"));
  // A FIFO with an image's name. Opening one for reading normally blocks until a writer comes, so
  // the program has to recognise it by its file type without opening it.
  TrapFifo fifo(root_.path("in/drop.png"));
  std::string p = pipeline_file(testing::pipeline_value(root_.path("out")));
  // Turns a run that hangs on the FIFO into a reported timeout.
  const RunOptions limited{std::chrono::seconds(20)};

  ProcessResult listed = cli({"--pipeline", p, "--input", root_.path("in"), "--dry-run"}, limited);
  EXPECT_FALSE(listed.timed_out);
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find(R"("inputCount":1,"paths":[")" + root_.path("in/real.png") + R"("])"),
            std::string::npos)
      << listed.out;
  // Naming the FIFO directly gives it no other treatment than finding it in a folder: it is
  // skipped, and no input is left.
  ProcessResult alone = cli({"--pipeline", p, "--input", fifo.path(), "--dry-run"}, limited);
  EXPECT_FALSE(alone.timed_out);
  EXPECT_EQ(alone.code, 1);
  EXPECT_EQ(alone.err, "No supported images\n");

  ProcessResult job = cli({"--pipeline", p, "--input", root_.path("in")}, limited);
  EXPECT_FALSE(job.timed_out);
  EXPECT_EQ(job.code, 0) << job.err;
  EXPECT_EQ(file_statuses(report(1)), std::vector<std::string>{"done"});
  EXPECT_FALSE(fifo.opened()) << "the FIFO was opened for reading";
}

// Here the FIFO is named by the pipeline and not by an input, so it comes up while a file is
// processed. The expected result is one failed file in a recorded job, without a hang or a crash.
TEST_F(CliTest, AFifoAsTheWatermarkOrMarkerFailsTheFileNotTheProgram) {
  testing::write_png(root_.path("in/real.png"));
  TrapFifo fifo(root_.path("mark.png"));
  json::Value watermark = testing::pipeline_value(root_.path("out"));
  watermark.as_object().insert("watermarkPath", fifo.path());
  json::Value marker = testing::pipeline_value(root_.path("out"));
  marker.as_object().insert("aiMarker", true);
  marker.as_object().insert("aiMarkerPath", fifo.path());
  // The marker case also lists "ai" in the operation order, beside the flag and the path.
  marker.as_object().insert("operationOrder", json::Array{json::Value("ai")});
  std::int64_t id = 1;
  // Each pass writes its pipeline over the same p.json and makes one job, so `id` runs 1, 2 along
  // with the passes.
  for (const json::Value& pipeline : {watermark, marker}) {
    ProcessResult r = cli({"--pipeline", pipeline_file(pipeline), "--input", root_.path("in")},
                          RunOptions{std::chrono::seconds(20)});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "1 files failed; inspect history job " + std::to_string(id) + "\n");
    json::Value job = report(id++);
    EXPECT_EQ(json::to_text(*job.find("status")), R"("error")");
    EXPECT_EQ(file_statuses(job), std::vector<std::string>{"error"});
  }
  EXPECT_FALSE(fifo.opened()) << "the FIFO was opened for reading";
}

// Writing to a pipe without a reader raises SIGPIPE, which by default ends a process. The job has
// to outlive that: exit code 0, nothing on standard error, and all six files done.
TEST_F(CliTest, AReaderThatClosesEarlyDoesNotEndTheJob) {
  for (int i = 0; i < 6; ++i) testing::write_png(root_.path("in/p" + std::to_string(i) + ".png"), 200, 150);
  std::string p = pipeline_file(testing::pipeline_value(root_.path("out")));
  // `| head -c 0`: no reader from the first line on; `| head -c 40`: gone after a part of it.
  std::int64_t id = 1;
  for (std::size_t read : {std::size_t{0}, std::size_t{40}}) {
    RunOptions options{std::chrono::seconds(60)};
    // Sets how much of standard output is read before the reader goes away; the size check below
    // makes sure that the cut took place.
    options.stdout_bytes = read;
    ProcessResult r = cli({"--pipeline", p, "--input", root_.path("in")}, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 0) << "read " << read << ": " << r.err;
    EXPECT_EQ(r.err, "") << "read " << read;
    EXPECT_EQ(r.out.size(), read);
    json::Value job = report(id++);
    EXPECT_EQ(json::to_text(*job.find("status")), R"("completed")") << "read " << read;
    EXPECT_EQ(file_statuses(job), std::vector<std::string>(6, "done")) << "read " << read;
  }
}

// A worker ended by SIGKILL cannot tidy up after itself, so its parent has to. The test plants the
// leftovers itself, since the moment between writing and renaming is too short to hit.
TEST_F(CliTest, AKilledWorkerLeavesNoTemporaryFilesBehind) {
  // Ten large images keep the worker busy after its first output, so that it is still running when
  // the signal comes.
  for (int i = 0; i < 10; ++i)
    testing::write_png(root_.path("in/p" + std::to_string(i) + ".png"), 1600, 1200);
  ASSERT_EQ(::mkdir(root_.path("out").c_str(), 0700), 0);
  std::string p = pipeline_file(testing::pipeline_value(root_.path("out")));
  std::string ours, other;
  RunOptions options{std::chrono::seconds(60)};
  // Runs while the program is alive. A failed ASSERT in here leaves just this lambda, not the
  // test, which is why `ours` is checked for being empty after the run.
  options.while_running = [&](pid_t cli_pid) {
    std::vector<pid_t> workers;
    // Waits up to 1000 * 5 ms = 5 s for the worker to appear as a child of the program.
    for (int i = 0; i < 1000 && workers.empty(); ++i) {
      workers = testing::child_processes(cli_pid);
      if (workers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(workers.size(), 1u);
    // Killed once it has read the request and written its first output.
    auto first_output = [&] {
      for (int i = 0; i < 10; ++i) {
        if (exists(root_.path("out/p" + std::to_string(i) + "-velmora.png"))) return true;
      }
      return false;
    };
    // Up to 3000 * 5 ms = 15 s for the first finished output.
    for (int i = 0; i < 3000 && !first_output(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(first_output());
    // What the engine leaves when the worker dies between writing and renaming an output.
    ours = root_.path("out/.p0-velmora-" + std::to_string(workers[0]) + "-1.tmp");
    other = root_.path("out/.p0-velmora-" + std::to_string(workers[0] + 1) + "-1.tmp");
    write_file(ours, std::string(4096, 'x'));
    write_file(other, std::string(4096, 'x'));
    ::kill(workers[0], SIGKILL);
  };
  ProcessResult r = cli({"--pipeline", p, "--input", root_.path("in")}, options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 1);
  // The worker's output ended without a "finished" event, and the parent makes that an error of
  // its own and records it in the job.
  EXPECT_EQ(r.err, "Worker exited without completion\n");
  ASSERT_FALSE(ours.empty());
  EXPECT_FALSE(exists(ours)) << "the killed worker's temporary file stayed";
  EXPECT_TRUE(exists(other)) << "another process's file is not ours to remove";
  EXPECT_EQ(json::to_text(*report(1).find("status")), R"("error")");
}

// An RGB PNG of noise, written by libpng: no lossless encoder makes it much smaller.
void write_noise_png(const std::string& path, std::uint32_t side) {
  // Three bytes per pixel; widening `side` first does the multiplication in size_t. A side of 1000
  // gives 3,000,000 bytes.
  std::vector<std::uint8_t> rows(std::size_t{side} * side * 3);
  std::uint32_t state = 12345;
  for (auto& byte : rows) {
    // A linear congruential step that wraps at 32 bits. The fixed start makes the picture the same
    // on every run.
    state = state * 1664525u + 1013904223u;
    // Takes the top byte, because the low bits of such a generator repeat after short periods and
    // would compress well.
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  write_file(path, velmora::testing::libpng_file({.width = side, .height = side}, rows));
}

TEST_F(CliTest, AFileSizeLimitFailsTheWriteNotTheProcess) {
  // About 3 MB of output under a limit of 1 MiB, beside a small file that fits.
  write_noise_png(root_.path("in/noise.png"), 1000);
  testing::write_png(root_.path("in/small.png"));
  ASSERT_EQ(::mkdir(root_.path("out").c_str(), 0700), 0);
  std::string p = pipeline_file(testing::pipeline_value(root_.path("out")));
  RunOptions options{std::chrono::seconds(60)};
  // A write past a process's file size limit raises SIGXFSZ on Linux, which by default ends the
  // process. Error 27 can reach the file's result only if that signal does not take effect.
  options.file_size_limit = 1 << 20;
  ProcessResult r = cli({"--pipeline", p, "--input", root_.path("in")}, options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "1 files failed; inspect history job 1\n");
  const std::string too_large = "File too large (os error 27)";
  EXPECT_NE(r.out.find("\"error\":\"" + too_large + "\""), std::string::npos) << r.out;

  json::Value job = report(1);
  EXPECT_EQ(json::to_text(*job.find("status")), R"("error")");
  EXPECT_EQ(json::to_text(*job.find("error")), R"("1 files failed; inspect history job 1")");
  // Path to status and error text, with a null error stored as an empty string. Keying by path
  // keeps the check free of the order of the rows.
  std::map<std::string, std::pair<std::string, std::string>> files;
  for (const auto& file : job.find("files")->as_array()) {
    const json::Value* result = file.find("result");
    ASSERT_TRUE(result != nullptr && result->is_object()) << json::to_text(file);
    const json::Value* error = result->find("error");
    files[result->find("path")->as_string()] = {file.find("status")->as_string(),
                                                error->is_string() ? error->as_string() : ""};
  }
  EXPECT_EQ(files[root_.path("in/noise.png")], std::make_pair(std::string("error"), too_large));
  EXPECT_EQ(files[root_.path("in/small.png")].first, "done");

  // Nothing of the noise's output is left, under a final name or a temporary one.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(root_.path("out")))
    left.push_back(entry.path().filename().string());
  // The whole folder is compared, so a cut-off output or a leftover temporary file would show
  // under any name.
  EXPECT_EQ(left, std::vector<std::string>{"small-velmora.png"});
}

// The database's error, with the folder that is missing and how to make it.
TEST_F(CliTest, MissingDataFolderFailsWithTheDatabaseError) {
  testing::write_png(root_.path("in/a.png"));
  std::string p = pipeline_file(testing::pipeline_value(root_.path("out")));
  auto env = env_;
  // The first entry is the variable that names the parent of the data folder, as the path in the
  // expected message shows. The change is made in a copy of env_.
  env[0].second = root_.path("nowhere");
  ProcessResult r = run_process(kProgram, {"--cli", "--pipeline", p, "--input", root_.path("in")}, env);
  EXPECT_EQ(r.code, 1);
  const std::string folder = root_.path("nowhere/pl.halvertin.velmora");
  EXPECT_EQ(r.err, "unable to open database file: the data folder " + folder +
                       " does not exist; start the window once, or create it with mkdir -p " + folder + "\n");
  // The message tells how to create the folder; the run itself must not do so, nor start on the
  // images.
  EXPECT_FALSE(exists(root_.path("nowhere")));
  EXPECT_FALSE(exists(root_.path("out/a-velmora.png")));
}

// A history that is no database is named, left as it was, and no output is written.
TEST_F(CliTest, ADamagedHistoryIsNamed) {
  testing::write_png(root_.path("in/a.png"));
  std::string p = pipeline_file(testing::pipeline_value(root_.path("out")));
  const std::string history = data_ + "/vantaloop.sqlite3";
  // One file of zero bytes and one of plain text, both lacking SQLite's file header. The second
  // pass writes over the first one's file.
  for (const std::string& bytes : {std::string(8192, '\0'), std::string("not a history, just text\n")}) {
    write_file(history, bytes);
    ProcessResult r = cli({"--pipeline", p, "--input", root_.path("in")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Cannot open the history " + history + ": file is not a database\n");
    // Compared byte for byte after the run, so a repair, a truncation or a fresh database in its
    // place would fail.
    EXPECT_EQ(testing::read_file(history), bytes);
    EXPECT_FALSE(exists(root_.path("out/a-velmora.png")));
  }
}

}  // namespace
}  // namespace velmora::app
