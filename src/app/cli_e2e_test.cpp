// The real program in its command-line mode: arguments, exit codes, pipeline files, dry runs and
// jobs recorded in the history database.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/json/parse.h"
#include "core/model/pipeline.h"
#include "src/app/test_support.h"
#include "src/storage/history.h"
#include "src/storage/jobs.h"
#include "src/storage/storage.h"

namespace velmora::app {
namespace {

using testing::ProcessResult;
using testing::run_process;
using testing::TempFolder;
using testing::write_file;

const std::string kProgram = VELMORA_PROGRAM;

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testing::test_environment(root_.path());
    data_ = root_.sub("appdata/pl.halvertin.velmora");
    ASSERT_EQ(::mkdir(root_.sub("appdata").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(root_.sub("in").c_str(), 0700), 0);
  }

  ProcessResult cli(std::vector<std::string> args) {
    args.insert(args.begin(), "--cli");
    return run_process(kProgram, args, env_);
  }

  std::string pipeline_file(const json::Value& pipeline, const std::string& name = "p.json") {
    std::string path = root_.sub(name);
    write_file(path, json::to_text(pipeline));
    return path;
  }

  bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }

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

TEST_F(CliTest, ArgumentsAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const std::string usage =
      "Velmora --cli --pipeline pipeline.json --input image-or-folder [--input ...] [--dry-run]\n";
  const Case cases[] = {
      {{}, 1, "", "Missing --pipeline\n"},
      {{"--help", "--bogus"}, 0, usage, ""},
      {{"--bogus", "--help"}, 1, "", "Unknown argument: --bogus\n"},
      {{"--velmora-worker"}, 1, "", "Unknown argument: --velmora-worker\n"},
      {{"--input=a.jpg"}, 1, "", "Unknown argument: --input=a.jpg\n"},
      {{"--input"}, 1, "", "Missing input\n"},
      {{"--pipeline", "a.json", "--pipeline"}, 1, "", "Missing --pipeline\n"},
      {{"--pipeline", root_.sub("missing.json")}, 1, "", "No such file or directory (os error 2)\n"},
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
  EXPECT_EQ(late.err, "Unknown argument: --velmora-worker\n");
  EXPECT_EQ(late.code, 1);
}

TEST_F(CliTest, WorkerFailureIsOneFinishedLine) {
  ProcessResult r = run_process(kProgram, {"--velmora-worker"}, env_);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "{\"type\":\"finished\",\"error\":\"Brak \xC5\xBC\xC4\x85"
            "dania\",\"cancelled\":false}\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, NoDataFolderAtAll) {
  ProcessResult r = run_process(kProgram, {"--cli"}, {{"APPDATA", ""}, {"XDG_DATA_HOME", ""}, {"HOME", ""}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "APPDATA unavailable\n");
}

TEST_F(CliTest, PipelineFileErrors) {
  write_file(root_.sub("empty-object.json"), "{}");
  EXPECT_EQ(cli({"--pipeline", root_.sub("empty-object.json")}).err,
            "missing field `format` at line 1 column 2\n");
  write_file(root_.sub("trailing.json"), json::to_text(testing::pipeline_value(root_.sub("out"))) + " x");
  EXPECT_TRUE(
      cli({"--pipeline", root_.sub("trailing.json")}).err.starts_with("trailing characters at line 1"));

  json::Value blank = testing::pipeline_value("");
  EXPECT_EQ(cli({"--pipeline", pipeline_file(blank)}).err, "Set an explicit output folder in the pipeline\n");
  json::Value space = testing::pipeline_value(" ");
  EXPECT_EQ(cli({"--pipeline", pipeline_file(space)}).err, "No supported images\n") << "a blank passes";

  write_file(root_.sub("in/notes.txt"), "not an image");
  std::string ok = pipeline_file(testing::pipeline_value(root_.sub("out")));
  EXPECT_EQ(cli({"--pipeline", ok, "--input", root_.sub("in")}).err, "No supported images\n");
  EXPECT_FALSE(exists(data_ + "/vantaloop.sqlite3")) << "nothing is recorded before the images are known";
}

TEST_F(CliTest, OneMebibyteBoundary) {
  std::string text = json::to_text(testing::pipeline_value(" "));
  write_file(root_.sub("exact.json"), text + std::string(1'048'576 - text.size(), ' '));
  write_file(root_.sub("over.json"), text + std::string(1'048'577 - text.size(), ' '));
  EXPECT_EQ(cli({"--pipeline", root_.sub("exact.json")}).err, "No supported images\n");
  EXPECT_EQ(cli({"--pipeline", root_.sub("over.json")}).err, "Pipeline file exceeds 1 MB\n");
  ProcessResult endless = cli({"--pipeline", "/dev/zero"});
  EXPECT_EQ(endless.err, "Pipeline file exceeds 1 MB\n");
  EXPECT_EQ(endless.code, 1);
}

TEST_F(CliTest, DryRunWritesOneLineAndNoDatabase) {
  testing::write_png(root_.sub("in/a.png"));
  testing::write_jpeg(root_.sub("in/b.jpg"));
  std::string p = pipeline_file(testing::pipeline_value(root_.sub("out")));
  ProcessResult r =
      cli({"--pipeline", p, "--input", root_.sub("in/a.png"), "--input", root_.sub("in/b.jpg"), "--dry-run"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::string expected_pipeline = json::to_text(write_pipeline_json(
      read_pipeline_bytes(json::to_text(testing::pipeline_value(root_.sub("out")))).value()));
  EXPECT_EQ(r.out, R"({"dryRun":true,"inputCount":2,"paths":[")" + root_.sub("in/b.jpg") + R"(",")" +
                       root_.sub("in/a.png") + R"("],"pipeline":)" + expected_pipeline + "}\n");
  EXPECT_TRUE(expected_pipeline.starts_with(R"({"aiMarker":false,)")) << "members in byte order";
  EXPECT_NE(expected_pipeline.find(R"("output":")" + root_.sub("out") + R"(")"), std::string::npos);
  EXPECT_FALSE(exists(data_ + "/vantaloop.sqlite3"));
  EXPECT_FALSE(exists(root_.sub("out")));
}

TEST_F(CliTest, RealRunWritesOutputsAndRecordsTheJob) {
  testing::write_png(root_.sub("in/a.png"));
  testing::write_png(root_.sub("in/b.png"), 40, 30);
  {
    // A job that another process is running: this mode leaves it alone (no recovery).
    auto db = storage::open_storage(data_ + "/vantaloop.sqlite3", false);
    ASSERT_TRUE(db.has_value());
    ASSERT_EQ(storage::create_job(**db, {root_.sub("in/a.png")}, json::Object(), nullptr).value_or(0), 1);
  }
  std::string p = pipeline_file(testing::pipeline_value(root_.sub("out")));
  ProcessResult r = cli({"--pipeline", p, "--input", root_.sub("in")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json::to_text(*report(1).find("status")), R"("running")");
  EXPECT_TRUE(exists(root_.sub("out/a-velmora.png")));
  EXPECT_TRUE(exists(root_.sub("out/b-velmora.png")));
  // The worker's lines, echoed: a start and an end per file, then the finished event.
  std::vector<std::string> lines;
  for (size_t at = 0, next; (next = r.out.find('\n', at)) != std::string::npos; at = next + 1) {
    lines.push_back(r.out.substr(at, next - at));
  }
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines.back(), R"({"type":"finished","error":null,"cancelled":false})");
  json::Value job = report(2);
  EXPECT_EQ(json::to_text(*job.find("status")), R"("completed")");
  for (const auto& file : job.find("files")->as_array()) {
    EXPECT_EQ(json::to_text(*file.find("status")), R"("done")");
  }
}

TEST_F(CliTest, AwkwardFileNamesAreOnlyNames) {
  // A leading dash is a value after --input, a newline stays inside one JSON line, quotes and a
  // backslash are ordinary characters of a Linux name.
  ASSERT_EQ(::mkdir(root_.sub("in/-dash").c_str(), 0700), 0);
  const std::string names[] = {"-rf", "--help", "line\nbreak", "say \"hi\" 'there'", "a\\b"};
  for (const auto& name : names) testing::write_png(root_.sub("in/-dash/" + name + ".png"));
  std::string p = pipeline_file(testing::pipeline_value(root_.sub("out")));
  ProcessResult r = cli({"--pipeline", p, "--input", root_.sub("in/-dash")});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const auto& name : names) EXPECT_TRUE(exists(root_.sub("out/" + name + "-velmora.png"))) << name;
  std::size_t lines = 0;
  for (char c : r.out) lines += c == '\n';
  EXPECT_EQ(lines, 2 * std::size(names) + 1) << r.out;
  json::Value job = report(1);
  EXPECT_EQ(json::to_text(*job.find("status")), R"("completed")");
  ASSERT_EQ(job.find("files")->as_array().size(), std::size(names));
}

// A PNG whose header reads but whose pixels do not.
void write_broken_png(const std::string& path) {
  testing::write_png(path, 64, 64);
  std::string bytes = testing::read_file(path);
  write_file(path, bytes.substr(0, 60));
}

TEST_F(CliTest, FailedFilesAndCancelledRuns) {
  write_broken_png(root_.sub("in/x.png"));
  write_broken_png(root_.sub("in/y.png"));
  std::string p = pipeline_file(testing::pipeline_value(root_.sub("out")));
  ProcessResult failed = cli({"--pipeline", p, "--input", root_.sub("in")});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "2 files failed; inspect history job 1\n");
  json::Value job = report(1);
  EXPECT_EQ(json::to_text(*job.find("status")), R"("error")");
  EXPECT_EQ(json::to_text(*job.find("error")), R"("2 files failed; inspect history job 1")");

  json::Value stopping = testing::pipeline_value(root_.sub("out"));
  json::Object runtime;
  runtime.insert("stopOnError", true);
  stopping.as_object().insert("runtime", std::move(runtime));
  ProcessResult cancelled =
      cli({"--pipeline", pipeline_file(stopping, "stop.json"), "--input", root_.sub("in")});
  EXPECT_EQ(cancelled.code, 1);
  EXPECT_EQ(cancelled.err, "Cancelled\n");
  EXPECT_EQ(json::to_text(*report(2).find("status")), R"("error")");
}

TEST_F(CliTest, MissingDataFolderFailsWithTheDatabaseError) {
  testing::write_png(root_.sub("in/a.png"));
  std::string p = pipeline_file(testing::pipeline_value(root_.sub("out")));
  auto env = env_;
  env[0].second = root_.sub("nowhere");
  ProcessResult r = run_process(kProgram, {"--cli", "--pipeline", p, "--input", root_.sub("in")}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_FALSE(r.err.empty());
  EXPECT_FALSE(exists(root_.sub("nowhere")));
  EXPECT_FALSE(exists(root_.sub("out/a-velmora.png")));
}

}  // namespace
}  // namespace velmora::app
