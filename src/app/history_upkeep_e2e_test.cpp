// The upkeep of the history's summaries in the real command driver: an older history is sealed
// while the page keeps asking for the dashboard, every answer meanwhile being the one the
// statement over every row gives.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/json/parse.h"
#include "src/app/test_support.h"
#include "src/storage/dashboard.h"
#include "src/storage/sqlite.h"
#include "src/storage/storage.h"
#include "testing/temp_folder.h"

namespace velmora::app {
namespace {

using velmora::testing::TempFolder;

const std::string kCommands = VELMORA_COMMANDS;

class HistoryUpkeep : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testing::test_environment(root_.path());
    data_ = root_.path("appdata/pl.halvertin.velmora");
    std::filesystem::create_directories(data_);
  }

  std::string database() const { return data_ + "/vantaloop.sqlite3"; }

  // Whether every job of the history is in a block and no block waits to be sealed again, as a
  // connection of the test's own sees the file.
  bool sealed() {
    auto db = storage::open_connection(database(), SQLITE_OPEN_READONLY);
    if (!db) return false;
    auto statement = storage::prepare_bound(*db,
                                            "SELECT (SELECT max(last_id) FROM summary_blocks)>=(SELECT "
                                            "max(id) FROM jobs) AND NOT EXISTS(SELECT 1 "
                                            "FROM summary_changes)");
    if (!statement) return false;  // the tables are not laid down yet
    auto row = statement->step();
    return row && *row && statement->column_type(0) == SQLITE_INTEGER &&
           sqlite3_column_int64(statement->get(), 0) == 1;
  }

  TempFolder root_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::string data_;
};

json::Value first_page_args() {
  json::Object args;
  args.insert("search", "");
  args.insert("days", 0);
  args.insert("preset", "");
  args.insert("status", "");
  args.insert("offset", 0);
  args.insert("limit", 25);
  return json::Value(std::move(args));
}

// The page with its duration total taken out, and that total: summed by groups it may round
// apart from the sum in page order in the last digits.
std::pair<std::string, double> page_and_duration(json::Value page) {
  json::Value* duration = page.as_object().find("stats")->as_object().find("duration");
  double total = duration->as_f64();
  *duration = json::Value(0.0);
  return {json::to_text(page), total};
}

// Before: each call held the history for the whole statement and the upkeep sealed one block
// between two calls, so that an older history stayed unsealed for as long as the page asked.
TEST_F(HistoryUpkeep, AnOlderHistoryIsSealedWhileTheDashboardIsAskedForAgainAndAgain) {
  testing::write_older_history(database(), 20000, 3);
  // The statement's answer, on a copy that the driver does not touch.
  std::string copy = root_.path("copy.sqlite3");
  std::filesystem::copy_file(database(), copy);
  std::pair<std::string, double> expected;
  {
    auto reference = storage::open_storage(copy, false);
    ASSERT_TRUE(reference.has_value()) << reference.error();
    auto page = storage::query_history_dashboard_by_scan(**reference, "", 0, "", "", 0, 25);
    ASSERT_TRUE(page.has_value()) << page.error();
    expected = page_and_duration(*page);
  }

  // Two calls are under way at any time, as when the page refreshes while the last answer is
  // still on its way.
  testing::CommandsDriver driver(kCommands, env_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  std::deque<std::int64_t> pending;
  for (int n = 0; n < 2; ++n) pending.push_back(driver.send("load_history_dashboard", first_page_args()));
  int calls = 0;
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    done = sealed();
    json::Value answer = driver.answer(pending.front());
    pending.pop_front();
    pending.push_back(driver.send("load_history_dashboard", first_page_args()));
    const json::Value* ok = answer.find("ok");
    ASSERT_NE(ok, nullptr) << driver.ok_text(answer);
    auto [page, duration] = page_and_duration(*ok);
    ASSERT_EQ(page, expected.first) << "call " << calls;
    ASSERT_NEAR(duration, expected.second, 1e-9 * expected.second) << "call " << calls;
    ++calls;
  }
  for (std::int64_t id : pending) EXPECT_NE(driver.answer(id).find("ok"), nullptr);
  EXPECT_TRUE(done) << "not sealed after " << calls << " calls";
  EXPECT_EQ(driver.finish(), 0);
}

// The id of the driver's thread named `name`, or 0.
pid_t thread_named(pid_t pid, const std::string& name) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return std::stoi(task.path().filename().string());
  }
  return 0;
}

// How often the thread has been switched out, waiting or not.
long context_switches(pid_t pid, pid_t tid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  long total = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

// Before: the upkeep looked for something to seal every 3 s, 20 wakeups a minute with nothing to
// do. It sleeps until a job ends or a change is noted, and then seals the job.
TEST_F(HistoryUpkeep, SleepsWhileNothingChangesAndSealsAJobOnceItEnds) {
  testing::write_png(root_.path("a.png"));
  testing::CommandsDriver driver(kCommands, env_);
  // An answer: the set-up is done and the upkeep's thread runs.
  ASSERT_EQ(driver.ok_text(driver.call("load_value", json::parse_value(R"({"key":"k"})").value())), "null");
  pid_t upkeep = 0;
  for (int n = 0; n < 100 && upkeep == 0; ++n) {
    upkeep = thread_named(driver.pid(), "history-upkeep");
    if (upkeep == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(upkeep, 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // what the opening found is sealed
  long before = context_switches(driver.pid(), upkeep);
  std::this_thread::sleep_for(std::chrono::seconds(7));
  EXPECT_EQ(context_switches(driver.pid(), upkeep), before) << "the upkeep woke with nothing to do";
  EXPECT_FALSE(sealed()) << "no job yet";

  json::Array paths;
  paths.emplace_back(root_.path("a.png"));
  json::Object args;
  args.insert("paths", std::move(paths));
  args.insert("pipeline", testing::pipeline_value(root_.path("out")));
  ASSERT_EQ(driver.ok_text(driver.call("process_images", json::Value(std::move(args)))), "null");
  bool done = false;
  for (int n = 0; n < 300 && !done; ++n) {
    done = sealed();
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(done) << "the job's end did not get it sealed";
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace velmora::app
