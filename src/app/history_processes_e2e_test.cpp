// One history opened by several real processes at once (command-line runs and the window's
// set-up, as velmora-commands does it), older histories whose summaries are not there yet, and
// a history on a disk without room: every run waits its turn, opens the history and records
// its job.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/json/parse.h"
#include "src/app/test_support.h"
#include "src/storage/dashboard.h"
#include "src/storage/history.h"
#include "src/storage/sqlite.h"
#include "src/storage/storage.h"
#include "testing/temp_folder.h"
#include "testing/write_file.h"

namespace velmora::app {
namespace {

using testing::ProcessResult;
using testing::run_process;
using testing::RunOptions;
using testing::write_older_history;
using velmora::testing::TempFolder;
using velmora::testing::write_file;

const std::string kProgram = VELMORA_PROGRAM;
const std::string kCommands = VELMORA_COMMANDS;

class HistoryProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testing::test_environment(root_.path());
    data_ = root_.path("appdata/pl.halvertin.velmora");
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(root_.path("in"));
    testing::write_png(root_.path("in/a.png"));
  }

  std::string database() const { return data_ + "/vantaloop.sqlite3"; }

  // A command-line run over in/ into its own output folder.
  ProcessResult cli(int n, const RunOptions& options = {}) {
    std::string out = root_.path("out-" + std::to_string(n));
    std::string pipeline = root_.path("p-" + std::to_string(n) + ".json");
    write_file(pipeline, json::to_text(testing::pipeline_value(out)));
    return run_process(kProgram, {"--cli", "--pipeline", pipeline, "--input", root_.path("in")}, env_,
                       options);
  }
  // The window's set-up (velmora-commands opens the history with recovery, as the window
  // does), with no command: it ends at the end of its input.
  ProcessResult window_setup() { return run_process(kCommands, {}, env_); }

  // Starts `count` runs, each `stagger` after the one before, and waits for all of them.
  std::vector<ProcessResult> started(int count, std::chrono::milliseconds stagger, int with_window_at = -1) {
    std::vector<ProcessResult> results(static_cast<size_t>(count));
    std::vector<std::thread> runs;
    for (int n = 0; n < count; ++n) {
      runs.emplace_back(
          [&, n] { results[static_cast<size_t>(n)] = n == with_window_at ? window_setup() : cli(n); });
      std::this_thread::sleep_for(stagger);
    }
    for (auto& run : runs) run.join();
    return results;
  }

  std::string jobs_summary() {
    auto db = storage::open_storage(database(), false);
    if (!db) return "error: " + db.error();
    auto rows = storage::load_history(**db, 0);
    if (!rows) return "error: " + rows.error();
    std::string statuses;
    for (const auto& row : rows->as_array()) statuses += row.find("status")->as_string() + " ";
    return statuses;
  }

  TempFolder root_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::string data_;
};

void expect_all_succeeded(const std::vector<ProcessResult>& results) {
  for (size_t n = 0; n < results.size(); ++n) {
    EXPECT_EQ(results[n].code, 0) << "run " << n << ": " << results[n].err;
    EXPECT_EQ(results[n].err, "") << "run " << n;
  }
}

// Before: some failed with "database is locked" or "duplicate column name: title", the steps
// that lay down the schema racing each other.
TEST_F(HistoryProcesses, RunsStartedTogetherOnANewDataFolderAllSucceed) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(database() + suffix);
    expect_all_succeeded(started(8, std::chrono::milliseconds(0), 4));
    EXPECT_EQ(jobs_summary(), "completed completed completed completed completed completed completed ")
        << "the seven command-line jobs";
  }
}

// Before: about one start in ten failed with "database is locked": the switch to write-ahead
// logging, the first statement of a new history, is answered "busy" without the busy timeout.
TEST_F(HistoryProcesses, FourRunsOnEachOfAHundredNewDataFoldersAllSucceed) {
  constexpr int kRounds = 100;
  int failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string base = root_.path("round-" + std::to_string(round));
    const auto env = testing::test_environment(base);
    std::filesystem::create_directories(base + "/appdata/pl.halvertin.velmora");
    const std::string pipeline = base + "/p.json";
    write_file(pipeline, json::to_text(testing::pipeline_value(base + "/out")));
    std::vector<ProcessResult> results(4);
    std::vector<std::thread> runs;
    for (auto& result : results) {
      runs.emplace_back([&] {
        result =
            run_process(kProgram, {"--cli", "--pipeline", pipeline, "--input", root_.path("in/a.png")}, env);
      });
    }
    for (auto& run : runs) run.join();
    for (const ProcessResult& r : results) {
      if (r.code == 0 && r.err.empty()) continue;
      ++failed;
      ADD_FAILURE() << "round " << round << ": exit " << r.code << ": " << r.err;
    }
    std::filesystem::remove_all(base);
  }
  EXPECT_EQ(failed, 0) << "of " << 4 * kRounds << " starts";
}

// Before: a run that came while another brought an older history up to date failed at once
// with "database is locked" instead of waiting.
TEST_F(HistoryProcesses, RunsStartedWhileAnotherOpensAnOlderHistoryWaitForIt) {
  write_older_history(database(), 20000, 3);
  expect_all_succeeded(started(4, std::chrono::milliseconds(100), 2));
  EXPECT_EQ(jobs_summary().substr(0, 30), "completed completed completed ");
  auto db = storage::open_storage(database(), false);
  ASSERT_TRUE(db.has_value()) << db.error();
  auto rows = storage::load_history(**db, 19990);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(rows->as_array().size(), 13u);
}

// Before: the summing of the older history failed with "integer overflow" and every start
// after it failed the same way. The dashboard still answers what its statement answers.
TEST_F(HistoryProcesses, AnOlderHistoryWithSizesPast64BitsOpensAndRecordsJobs) {
  write_older_history(database(), 50, 2,
                      "UPDATE files SET original=json_set(original,'$.size',4611686018427387904) "
                      "WHERE job_id=7;");
  for (int n = 0; n < 2; ++n) {
    ProcessResult r = cli(n);
    EXPECT_EQ(r.code, 0) << r.err;
  }
  ProcessResult window = window_setup();
  EXPECT_EQ(window.code, 0) << window.err;
  auto db = storage::open_storage(database(), false);
  ASSERT_TRUE(db.has_value()) << db.error();
  for (int64_t id : {51, 52}) {
    auto job = storage::load_job_report(**db, id);
    ASSERT_TRUE(job.has_value()) << job.error();
    EXPECT_EQ(json::to_text(*job->find("status")), R"("completed")");
  }
  auto rows = storage::load_history(**db, 40);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(rows->as_array().size(), 12u);
  auto page = storage::query_history_dashboard(**db, "", 0, "", "", 0, 5);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error(), "integer overflow");
  EXPECT_EQ(page.error(), storage::query_history_dashboard_by_scan(**db, "", 0, "", "", 0, 5).error());
}

// Before: with no room for the summaries the run failed with "database or disk is full", and
// so did every later one. The file-size limit stands in for the full disk; the history keeps
// what it had, and the job is recorded.
TEST_F(HistoryProcesses, ARunOnAFullDiskStillRecordsItsJob) {
  write_older_history(database(), 3000, 3);
  auto checksum = [&] {
    auto db = storage::open_connection(database(), SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(db.has_value());
    auto statement =
        storage::prepare_bound(*db,
                               "SELECT count(*)||'/'||sum(length(path)+length(original)+length(result)) FROM "
                               "files WHERE job_id<=3000");
    EXPECT_TRUE(statement.has_value());
    EXPECT_TRUE(statement->step().value_or(false));
    return std::string(statement->column_text(0).value_or("unread"));
  };
  std::string before = checksum();
  RunOptions full;
  full.file_size_limit = 256 * 1024;
  ProcessResult r = cli(0, full);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(root_.path("out-0/a-velmora.png")));
  EXPECT_EQ(checksum(), before);
  auto db = storage::open_storage(database(), false);
  ASSERT_TRUE(db.has_value()) << db.error();
  auto job = storage::load_job_report(**db, 3001);
  ASSERT_TRUE(job.has_value()) << job.error();
  EXPECT_EQ(json::to_text(*job->find("status")), R"("completed")");
  for (const char* search : {"", "IMG_12", "a.png"}) {
    auto page = storage::query_history_dashboard(**db, search, 0, "", "", 0, 5);
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_EQ(json::to_text(*page),
              json::to_text(*storage::query_history_dashboard_by_scan(**db, search, 0, "", "", 0, 5)));
  }
}

}  // namespace
}  // namespace velmora::app
