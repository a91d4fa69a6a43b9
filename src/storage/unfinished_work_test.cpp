#include "src/storage/unfinished_work.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/json/parse.h"
#include "core/platform/source_mark.h"
#include "src/storage/dashboard.h"
#include "src/storage/jobs.h"
#include "src/storage/test_support.h"
#include "testing/write_file.h"

namespace velmora::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::raw_rows;
using testing::raw_value;

ResultEntry started(const std::string& path) {
  return ResultEntry{path, std::nullopt, 0, std::nullopt, {}};
}
ResultEntry done(const std::string& path, const std::string& output, std::uint64_t size = 7) {
  return ResultEntry{path, output, size, std::nullopt, {output}};
}
ResultEntry failed(const std::string& path) {
  return ResultEntry{path, std::nullopt, 0, std::string("boom"), {}};
}

class UnfinishedWork : public testing::StorageTest {
 protected:
  std::string source(const std::string& name) { return dir_.write("in/" + name, "bytes of " + name); }

  int64_t job(const std::vector<std::string>& paths) {
    auto id = create_job(*storage_, paths, json::Value(json::Object()), nullptr);
    EXPECT_TRUE(id) << id.error();
    return id.value_or(0);
  }
  void record(int64_t id, std::vector<ResultEntry> entries) {
    EXPECT_EQ(record_file_results(*storage_, id, entries).stored, entries.size());
  }
  // The jobs whose host has gone (this process counts as none) become interrupted.
  void reopen() {
    storage_.reset();
    auto opened = open_storage(dir_.path("v.sqlite3"), true);
    ASSERT_TRUE(opened) << opened.error();
    storage_ = std::move(*opened);
  }
  std::vector<std::string> entries() {
    return raw_rows(
        db(), "SELECT f.job_id||' '||replace(f.path,'" + dir_.path("in/") +
                  "','')||' '||f.done||' '||(u.ended IS NOT NULL)||' '||(f.source<>'') FROM "
                  "unfinished_files f JOIN unfinished_jobs u ON u.id=f.job_id ORDER BY f.job_id,f.path");
  }
  std::vector<std::string> statuses() {
    return raw_rows(db(), "SELECT job_id||' '||replace(path,'" + dir_.path("in/") +
                              "','')||' '||status FROM files ORDER BY job_id,path");
  }
};

// A completed job leaves nothing; one that failed or was cancelled leaves the files it never
// finished; an interrupted one those and its done files too. Each entry holds its source's mark.
TEST_F(UnfinishedWork, WhatEachEndLeaves) {
  struct Case {
    std::string end;
    std::vector<std::string> left;  // job path done ended has-mark
  };
  for (const Case& c : std::vector<Case>{
           {"completed", {}},
           {"error", {"1 c 0 1 1", "1 d 0 1 1"}},
           {"cancelled", {"1 c 0 1 1", "1 d 0 1 1"}},
           {"interrupted", {"1 a 1 1 1", "1 c 0 1 1", "1 d 0 1 1"}},
       }) {
    SCOPED_TRACE(c.end);
    SetUp();
    const std::vector<std::string> paths = {source("a"), source("b"), source("c"), source("d")};
    const int64_t id = job(paths);
    record(id, {started(paths[0]), done(paths[0], "/out/a"), failed(paths[1]), started(paths[2])});
    EXPECT_THAT(entries(), ElementsAre("1 a 1 0 1", "1 c 0 0 1", "1 d 0 0 1")) << "while it runs";
    if (c.end == "interrupted") {
      reopen();
    } else {
      ASSERT_TRUE(finish_job(*storage_, id, c.end));
    }
    EXPECT_EQ(entries(), c.left);
    EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM unfinished_jobs"), c.left.empty() ? "0" : "1");
    storage_.reset();
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
  }
}

// A job reads, of its own files only, what jobs that ended before it left: the done files of an
// interrupted job with their outputs and both marks, and the unfinished ones with the time that
// job ran; and the outputs the done rows of the jobs made while it ran name (its own among them),
// not those of jobs made after it ended.
TEST_F(UnfinishedWork, ALaterJobReadsWhatWasLeftOfItsOwnFiles) {
  const std::string a = source("a"), b = source("b"), c = source("c"), e = source("e");
  const int64_t dead = job({a, b, c});
  record(dead, {done(a, "/out/a", 11)});
  const int64_t beside = job({e});  // made while the dead job ran
  record(beside, {done(e, "/out/e")});
  ASSERT_TRUE(finish_job(*storage_, beside, "completed"));
  reopen();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the rows' times are to the millisecond
  const int64_t after = job({e});                             // made after it ended
  record(after, {done(e, "/out/e-1")});
  ASSERT_TRUE(finish_job(*storage_, after, "completed"));

  const int64_t rerun = job({a, c, e});
  auto left = read_left_rows(*storage_, rerun);
  ASSERT_TRUE(left) << left.error();
  ASSERT_EQ(left->entries.size(), 2u);
  const LeftEntry& carried = left->entries[0].path == a ? left->entries[0] : left->entries[1];
  const LeftEntry& unfinished = left->entries[0].path == a ? left->entries[1] : left->entries[0];
  EXPECT_EQ(carried.job_id, dead);
  EXPECT_TRUE(carried.done);
  EXPECT_EQ(carried.source, platform::source_mark(a).value());
  EXPECT_EQ(carried.ours, carried.source);
  EXPECT_EQ(carried.outputs.output, "/out/a");
  EXPECT_EQ(carried.outputs.size, 11u);
  EXPECT_THAT(carried.outputs.outputs, ElementsAre("/out/a"));
  EXPECT_EQ(unfinished.path, c);
  EXPECT_FALSE(unfinished.done);
  EXPECT_GT(unfinished.from_ms, 0);
  EXPECT_LE(unfinished.from_ms, unfinished.until_ms);
  EXPECT_THAT(left->pipelines, ElementsAre(std::pair<const int64_t, std::string>(dead, "{}")));
  EXPECT_THAT(left->named, ElementsAre("/out/a", "/out/e"));
}

// A carried row continues the dead job's: the dead job's row says so and the new one is done with
// the source as the dead job found it, so that one done row names the output. A carried entry
// with no dead job behind it, and any done row of a later job, settle as done rows; a later
// failure leaves what the dead job left.
TEST_F(UnfinishedWork, ARowCarriedOverMovesAndLaterRowsSettleTheRecord) {
  const std::string a = source("a"), b = source("b"), c = source("c");
  const int64_t dead = job({a, b, c});
  record(dead, {done(a, "/out/a")});
  reopen();
  std::filesystem::remove(a);  // removed by the dead job after its row: this job finds no source
  const int64_t rerun = job({a, b, c});
  ResultEntry carried = done(a, "/out/a");
  carried.carried = true;
  ResultEntry plain = done(c, "/out/c");
  plain.carried = true;  // nothing of c's was done before
  record(rerun, {carried, failed(b), plain});
  EXPECT_THAT(statuses(), ElementsAre("1 a carried", "1 b interrupted", "1 c interrupted", "2 a done",
                                      "2 b error", "2 c done"));
  EXPECT_EQ(raw_value(db(), "SELECT json_extract(original,'$.size') FROM files WHERE job_id=2 AND path='" +
                                a + "'"),
            "10")
      << "the source as the dead job found it";
  EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM files WHERE status='done' AND result LIKE '%/out/a%'"),
            "1");
  EXPECT_THAT(entries(), ElementsAre("1 b 0 1 1", "2 a 1 0 0", "2 c 1 0 1"))
      << "b failed again: the dead job's entry stays";
  // The History's totals and each job's counts take a once, the dead job's row left out, by the
  // summaries and by the pass over every row alike.
  auto by_summaries = query_history_dashboard_from_summaries(*storage_, "", 0, "", "", 0, 100);
  auto by_scan = query_history_dashboard_by_scan(*storage_, "", 0, "", "", 0, 100);
  ASSERT_TRUE(by_summaries && *by_summaries && by_scan);
  for (const json::Value* page : {&**by_summaries, &*by_scan}) {
    EXPECT_EQ(page->find("stats")->find("processed")->as_u64(), 2u);
    EXPECT_EQ(page->find("stats")->find("errors")->as_u64(), 1u);
    std::vector<std::string> counts;
    for (const json::Value& item : page->find("items")->as_array()) {
      counts.push_back(std::to_string(item.find("id")->as_u64()) + " done " +
                       std::to_string(item.find("done")->as_u64()));
    }
    EXPECT_THAT(counts, ElementsAre("2 done 2", "1 done 0"));
  }
}

// The record goes with the rows: a deleted job's entries, a draft's, every one with the history.
TEST_F(UnfinishedWork, DeletedJobsDraftsAndAClearedHistoryLeaveNothing) {
  const std::string a = source("a");
  const int64_t dead = job({a});
  reopen();
  ASSERT_THAT(entries(), ElementsAre("1 a 0 1 1"));
  ASSERT_TRUE(delete_job(*storage_, dead));
  EXPECT_THAT(entries(), IsEmpty());
  EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM unfinished_jobs"), "0");
  ASSERT_TRUE(create_draft_job(*storage_, {a}, json::Value(json::Object()), "t", "", nullptr));
  EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM unfinished_jobs"), "0");
  job({a});
  reopen();
  ASSERT_FALSE(entries().empty());
  ASSERT_TRUE(clear_job_history(*storage_));
  EXPECT_THAT(entries(), IsEmpty());
  EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM unfinished_jobs"), "0");
}

// A history of a version that kept no record gets one at its opening: a job left running is
// entered, so that it is still marked interrupted, with nothing of its files to continue.
TEST(UnfinishedWorkMigration, AnOlderHistoryOpensWithItsRunningJobsEntered) {
  velmora::testing::TempFolder dir;
  const std::string path = dir.path("v.sqlite3");
  {
    auto db = testing::raw_open(path);
    testing::raw_exec(
        db,
        "CREATE TABLE jobs(id INTEGER PRIMARY KEY,created_at TEXT NOT NULL DEFAULT "
        "(strftime('%Y-%m-%dT%H:%M:%fZ','now')),status TEXT NOT NULL,pipeline TEXT NOT NULL);"
        "CREATE TABLE files(job_id INTEGER NOT NULL REFERENCES jobs(id),path TEXT NOT NULL,"
        "original TEXT NOT NULL,result TEXT,status TEXT NOT NULL,PRIMARY KEY(job_id,path));"
        "INSERT INTO jobs(id,status,pipeline) VALUES(1,'running','{}'),(2,'interrupted','{}');"
        "INSERT INTO files VALUES(1,'/a','{}',NULL,'queued'),(2,'/b','{}',NULL,'interrupted');");
  }
  auto storage = open_storage(path, true);
  ASSERT_TRUE(storage) << storage.error();
  Connection& db = (*storage)->connection;
  EXPECT_THAT(raw_rows(db, "SELECT id||' '||status FROM jobs ORDER BY id"),
              ElementsAre("1 interrupted", "2 interrupted"));
  EXPECT_EQ(raw_value(db, "SELECT count(*) FROM unfinished_files"), "0");
  EXPECT_EQ(raw_value(db, "SELECT count(*) FROM unfinished_jobs"), "0") << "it left nothing to continue";
  auto left = read_left_rows(**storage, 3);
  ASSERT_TRUE(left) << left.error();
  EXPECT_THAT(left->entries, IsEmpty());
}

}  // namespace
}  // namespace velmora::storage
