/*
 * Checks how stored jobs come back as JSON: the paged list, the report of one job with its files,
 * and the jobs of one watch. The tests write rows straight into the database with add_job and
 * add_file, then compare what the load functions return, mostly as whole JSON text, so key order
 * and defaults count too. Bad data is treated differently by each query, and the tests pin where
 * it turns into null and where it fails the call. The last test covers the connection's lock,
 * which the three queries share.
 */
#include "src/storage/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json/parse.h"
#include "src/storage/test_support.h"
#include "testing/temp_folder.h"

namespace velmora::storage {
namespace {

using testing::add_file;
using testing::add_job;
using testing::JobRow;

class History : public testing::StorageTest {
 protected:
  // Puts an error into the same string as a result, so one EXPECT_EQ covers both and a failed
  // query shows its message in the mismatch.
  static std::string text(const std::expected<json::Value, std::string>& value) {
    return value ? json::to_text(*value) : "error: " + value.error();
  }
};

TEST_F(History, RowsCarryEveryFieldAndCounts) {
  add_job(db(), {.id = 1,
                 .status = "completed",
                 .pipeline = R"({"format":"png"})",
                 .title = "t",
                 .notes = "n",
                 .error = "e",
                 .created_at = "2024-05-01T12:30:45.123Z",
                 .finished_at = "2024-05-01T12:31:00.000Z",
                 .worker_pid = 77});
  add_file(db(), 1, "a", "{}", "NULL", "done");
  add_file(db(), 1, "b", "{}", "NULL", "error");
  add_file(db(), 1, "c", "{}", "NULL", "done");
  // A queued file counts in the total but in neither other count: these four files give done 2,
  // errors 1, total 4.
  add_file(db(), 1, "d", "{}", "NULL", "queued");
  // No files and an unreadable pipeline: the row must still be listed, with zero counts and a null
  // pipeline.
  add_job(db(),
          {.id = 2, .status = "draft", .pipeline = "not json", .created_at = "2024-05-02T00:00:00.000Z"});
  EXPECT_EQ(
      text(load_history(*storage_, 0)),
      R"([{"createdAt":"2024-05-02T00:00:00.000Z","done":0,"error":"","errors":0,"finishedAt":"","id":2,)"
      R"("notes":"","pipeline":null,"status":"draft","title":"","total":0,"workerPid":0},)"
      R"({"createdAt":"2024-05-01T12:30:45.123Z","done":2,"error":"e","errors":1,)"
      R"("finishedAt":"2024-05-01T12:31:00.000Z","id":1,"notes":"n","pipeline":{"format":"png"},)"
      R"("status":"completed","title":"t","total":4,"workerPid":77}])");
}

TEST_F(History, PagesOfFiftyNewestFirst) {
  // One transaction around the 120 inserts spares SQLite a commit for each row.
  testing::raw_exec(db(), "BEGIN");
  for (int id = 1; id <= 120; ++id) add_job(db(), {.id = id, .status = id % 2 ? "running" : "draft"});
  testing::raw_exec(db(), "COMMIT");
  auto ids = [&](int64_t offset) {
    std::vector<int64_t> out;
    json::Value rows = load_history(*storage_, offset).value();
    for (const auto& row : rows.as_array()) out.push_back(row.find("id")->as_u64());
    return out;
  };
  auto first = ids(0);
  ASSERT_EQ(first.size(), 50u);
  EXPECT_EQ(first.front(), 120);
  EXPECT_EQ(first.back(), 71);
  // A negative offset reads as 0.
  EXPECT_EQ(ids(-5), first);
  // Offset 100 of 120 leaves ids 20 down to 1, a short page.
  auto last = ids(100);
  ASSERT_EQ(last.size(), 20u);
  EXPECT_EQ(last.front(), 20);
  EXPECT_EQ(last.back(), 1);
  // An offset just past the last row is an empty list, not an error; value() in the lambda would
  // throw on one.
  EXPECT_TRUE(ids(120).empty());
}

TEST_F(History, ReportListsFilesByPathBytes) {
  add_job(db(), {.id = 5,
                 .status = "error",
                 .pipeline = R"({"b":1,"a":2})",
                 .error = "boom",
                 .finished_at = "2024-01-01T00:00:00.000Z",
                 .worker_pid = 9});
  add_file(db(), 5, "a.png", R"({"path":"a.png"})", "NULL", "queued");
  // Added after a.png but reported before it: 'B' is byte 0x42 and 'a' is 0x61, so the order
  // ignores both insertion and alphabet.
  add_file(db(), 5, "B.png", R"({"path":"B.png"})", R"({"path":"B.png","size":3})", "done");
  // Unparsable file columns become null in the report, whereas an unparsable pipeline fails it.
  add_file(db(), 5, "c.png", "broken", "broken", "error");
  add_job(db(), {.id = 6});
  EXPECT_EQ(text(load_job_report(*storage_, 5)),
            R"({"error":"boom","files":[{"original":{"path":"B.png"},"result":{"path":"B.png","size":3},)"
            R"("status":"done"},{"original":{"path":"a.png"},"result":null,"status":"queued"},)"
            R"({"original":null,"result":null,"status":"error"}],"finishedAt":"2024-01-01T00:00:00.000Z",)"
            R"("jobId":5,"notes":"","pipeline":{"a":2,"b":1},"status":"error","title":"","workerPid":9})");
  EXPECT_EQ(
      text(load_job_report(*storage_, 6)),
      R"({"error":"","files":[],"finishedAt":"","jobId":6,"notes":"","pipeline":{},"status":"completed",)"
      R"("title":"","workerPid":0})");
  // A job that does not exist is an error, unlike job 6, which has no files and gets an empty
  // list.
  EXPECT_EQ(text(load_job_report(*storage_, 7)), "error: Query returned no rows");
}

TEST_F(History, UnparsablePipelineIsNullInListsButFailsTheReport) {
  add_job(db(), {.id = 1, .pipeline = "{oops"});
  EXPECT_TRUE(load_history(*storage_, 0)->as_array()[0].find("pipeline")->is_null());
  auto report = load_job_report(*storage_, 1);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error(), json::parse_value("{oops").error());
}

// A damaged or foreign file can hold columns without the schema's constraints.
TEST(HistoryStrictColumns, WrongStorageClassesFailTheWholeQuery) {
  velmora::testing::TempFolder dir;
  std::string path = dir.path("loose.sqlite3");
  {
    auto db = testing::raw_open(path);
    // Columns declared without a type convert nothing, so '7' stays text and 3 stays an integer;
    // an INTEGER column would turn '7' into a number.
    testing::raw_exec(db,
                      "CREATE TABLE jobs(id INTEGER PRIMARY KEY,created_at,status,pipeline,title,notes,error,"
                      "finished_at,worker_pid)");
  }
  auto storage = open_storage(path, false).value();
  // In order: a NULL, a blob, text that is not UTF-8 (0xff never occurs in it), text for a number,
  // and a number for text.
  const char* damages[] = {
      "UPDATE jobs SET title=NULL",
      "UPDATE jobs SET notes=x'ff'",
      "UPDATE jobs SET notes=CAST(x'ff' AS TEXT)",
      "UPDATE jobs SET worker_pid='7'",
      "UPDATE jobs SET status=3",
  };
  for (const char* damage : damages) {
    testing::raw_exec(storage->connection, "DELETE FROM jobs");
    add_job(storage->connection, {.id = 1, .created_at = "2024-01-01T00:00:00.000Z"});
    // The intact row must load first, so that the failure below can come from the damage alone.
    EXPECT_TRUE(load_history(*storage, 0).has_value()) << damage;
    EXPECT_TRUE(load_job_report(*storage, 1).has_value()) << damage;
    testing::raw_exec(storage->connection, damage);
    auto listed = load_history(*storage, 0);
    ASSERT_FALSE(listed.has_value()) << damage;
    EXPECT_FALSE(listed.error().empty());
    EXPECT_FALSE(load_job_report(*storage, 1).has_value()) << damage;
  }
}

TEST_F(History, WatchJobsMatchTheExactWatchId) {
  add_job(db(), {.id = 1, .status = "completed", .pipeline = R"({"runtime":{"watchId":"w1"}})", .error = ""});
  add_job(db(), {.id = 2, .status = "running", .pipeline = R"({"runtime":{"watchId":"W1"}})"});
  add_job(db(), {.id = 3,
                 .status = "error",
                 .pipeline = R"({"runtime":{"watchId":"w1"}})",
                 .error = "bad",
                 .created_at = "2024-01-01T00:00:00.000Z"});
  // A null runtime, or none at all as in job 5, is no match rather than an error.
  add_job(db(), {.id = 4, .pipeline = R"({"runtime":null})"});
  add_job(db(), {.id = 5, .pipeline = R"({"format":"png"})"});
  // The first 80 characters are exactly the opening bracket, job 3's row and its comma; the cut
  // leaves out job 1's row, whose creation time is not set here.
  EXPECT_EQ(text(list_watch_jobs(*storage_, "w1")).substr(0, 80),
            R"([{"createdAt":"2024-01-01T00:00:00.000Z","error":"bad","id":3,"status":"error"},)");
  auto w1 = list_watch_jobs(*storage_, "w1")->as_array();
  ASSERT_EQ(w1.size(), 2u);
  EXPECT_EQ(w1[1].find("id")->as_u64(), 1u);
  EXPECT_EQ(list_watch_jobs(*storage_, "W1")->as_array().size(), 1u);
  EXPECT_TRUE(list_watch_jobs(*storage_, "nope")->as_array().empty());

  // One unparsable pipeline fails the query for every watch id, with the message of SQLite's own
  // JSON functions, though load_history would list that row with null.
  add_job(db(), {.id = 6, .pipeline = "not json"});
  EXPECT_EQ(text(list_watch_jobs(*storage_, "w1")), "error: malformed JSON");
}

TEST_F(History, PoisonedLockRefusesEveryQuery) {
  (void)with_connection(*storage_, [](Connection&) -> std::expected<void, std::string> { throw 1; });
  EXPECT_EQ(load_history(*storage_, 0).error(), platform::kPoisonedLock);
  // Job 1 was never added, so this error also shows that the lock is looked at before the row is.
  EXPECT_EQ(load_job_report(*storage_, 1).error(), platform::kPoisonedLock);
  EXPECT_EQ(list_watch_jobs(*storage_, "w").error(), platform::kPoisonedLock);
}

}  // namespace
}  // namespace velmora::storage
