/*
 * Checks the functions that create, edit, finish and delete job and file rows by calling them on a
 * store and then reading the tables back with raw SQL, so an expectation does not lean on the code
 * under test. A job usually starts in running_job, gets results recorded, and is finished before
 * it may be edited or cleared. The image collection is faked by the fixture, which keeps the tests
 * free of real image decoding. Failures are provoked with SQL triggers, failing companions and
 * thrown exceptions, to show what is rolled back and what stays.
 */
#include "src/storage/jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <map>
#include <thread>

#include "core/json/parse.h"
#include "core/platform/process_start.h"
#include "src/storage/history.h"
#include "src/storage/seen_marker_table.h"
#include "src/storage/settings.h"
#include "src/storage/test_support.h"
#include "src/storage/transaction.h"
#include "testing/write_file.h"

namespace velmora::storage {
namespace {

using ::testing::ElementsAre;
using testing::raw_rows;
using testing::raw_value;

// Holds a fake image collector beside the storage of the base class. A test fills images_ before
// it creates a job; a path without an entry makes the collector fail, as an unreadable input
// would.
class Jobs : public testing::StorageTest {
 protected:
  // The base runs first, since storage_ and dir_ come from it. The lambda captures `this`, so
  // tests can change images_ after SetUp and the collector sees it.
  void SetUp() override {
    StorageTest::SetUp();
    collect_ =
        [this](
            const std::vector<std::string>& paths) -> std::expected<std::vector<ImportedImage>, std::string> {
      // Noted before the lookup, so that failed probes are counted too.
      probed_.push_back(paths);
      // Only the first path is looked up, which fits create_job asking for one path per call; an
      // empty list would throw from at().
      auto found = images_.find(paths.at(0));
      if (found == images_.end()) return std::unexpected("cannot list");
      return found->second;
    };
  }
  // Writes a real file of exactly `bytes` bytes, because the size in a job's original record is
  // taken from the disk. The content is no valid image.
  std::string file(const std::string& name, size_t bytes) {
    std::string path = dir_.path(name);
    velmora::testing::write_file(path, std::string(bytes, 'x'));
    return path;
  }
  // A failure to create the job, or a pipeline that is not JSON, throws from value() and so fails
  // the test at once.
  int64_t running_job(const std::vector<std::string>& paths,
                      std::string_view pipeline = R"({"format":"png"})") {
    return create_job(*storage_, paths, json::parse_value(pipeline).value(), collect_).value();
  }
  // One "path:status" string per row, sorted by path, so the expected list does not depend on
  // insertion order.
  std::vector<std::string> file_states(int64_t job) {
    return raw_rows(
        db(), "SELECT path||':'||status FROM files WHERE job_id=" + std::to_string(job) + " ORDER BY path");
  }
  // `column` is pasted into the SELECT, so an expression such as title||notes works as well as a
  // plain column name.
  std::string job_field(int64_t job, const std::string& column) {
    return raw_value(db(), "SELECT " + column + " FROM jobs WHERE id=" + std::to_string(job));
  }

  // What the fake collector returns, by requested path.
  std::map<std::string, std::vector<ImportedImage>> images_;
  // The argument of each collector call, in call order.
  std::vector<std::vector<std::string>> probed_;
  CollectImages collect_;
};

TEST_F(Jobs, CreateJobRecordsOriginalsOfFilesFoldersAndMissingPaths) {
  std::string photo = file("photo.jpg", 1234);
  std::string folder = dir_.path("");
  images_[photo] = {{.path = photo, .width = 4000, .height = 3000}};
  // Two images for one folder: the first one's 7 by 8 must end up in the row, not the second's 1
  // by 1.
  images_[folder] = {{.path = "first", .width = 7, .height = 8}, {.path = "second", .width = 1, .height = 1}};
  std::string missing = dir_.path("missing.png");
  // Four paths with photo twice: three rows are expected, and the missing path must not fail the
  // job even though its probe returns an error.
  int64_t id = running_job({photo, missing, photo, folder});

  EXPECT_EQ(id, 1);
  EXPECT_EQ(probed_.size(), 4u);  // the duplicate is probed as well
  EXPECT_EQ(job_field(id, "status||'|'||pipeline"), R"(running|{"format":"png"})");
  // rowid follows insertion, so the rows come back in the order in which the paths were first
  // given.
  auto originals = raw_rows(db(), "SELECT original||'|'||status FROM files WHERE job_id=1 ORDER BY rowid");
  ASSERT_EQ(originals.size(), 3u);
  EXPECT_EQ(originals[0], R"({"height":3000,"name":"photo.jpg","path":")" + photo +
                              R"(","size":1234,"width":4000}|queued)");
  // Without a file or a probe result, the size and both dimensions are recorded as 0.
  EXPECT_EQ(originals[1],
            R"({"height":0,"name":"missing.png","path":")" + missing + R"(","size":0,"width":0}|queued)");
  // The size reported for a folder depends on the file system, so only the two ends of the JSON
  // are compared.
  EXPECT_THAT(originals[2], ::testing::StartsWith(R"({"height":8,"name":")" +
                                                  std::filesystem::path(dir_.path()).filename().string()));
  EXPECT_THAT(originals[2], ::testing::EndsWith(R"(,"width":7}|queued)"));
}

TEST_F(Jobs, FilesAreProbedOutsideTheStorageLock) {
  // A probe that waits for another storage call, as a folder walk or a slow file keeps others
  // waiting: with the lock held during probing the call could not finish.
  std::thread other;
  // Set by the second thread once its storage call has returned.
  std::promise<void> answered;
  bool in_time = false;
  auto slow_collect =
      [&](const std::vector<std::string>&) -> std::expected<std::vector<ImportedImage>, std::string> {
    other = std::thread([&] {
      (void)get_setting(*storage_, "k");
      answered.set_value();
    });
    // The wait is bounded so that a lock held during probing gives a failed expectation instead of
    // a deadlock: after ten seconds the probe returns, the lock is released and the other thread
    // can end.
    in_time = answered.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    return std::vector<ImportedImage>{};
  };
  auto id = create_job(*storage_, {dir_.path("a.png")}, json::Object(), slow_collect);
  // Joined before the expectations, since the thread refers to locals of this test.
  other.join();
  EXPECT_TRUE(id.has_value());
  EXPECT_TRUE(in_time) << "a storage call waited for the probe";
}

TEST_F(Jobs, CreateJobWithoutPathsAndIdsAfterClearing) {
  EXPECT_EQ(running_job({}), 1);
  EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM files"), "0");
  EXPECT_EQ(running_job({}), 2);
  // Both jobs must leave the running state first, because clearing is refused while one is
  // running.
  ASSERT_TRUE(finish_job(*storage_, 1, "completed"));
  ASSERT_TRUE(finish_job(*storage_, 2, "completed"));
  ASSERT_TRUE(clear_job_history(*storage_));
  // Numbering starts again at 1 once the history is empty, so an id kept from before a clearing
  // can later name a different job.
  EXPECT_EQ(running_job({}), 1);
}

TEST_F(Jobs, FileNameIsTheLastComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b.png", "b.png"},
      {"b.png", "b.png"},
      {"/a/dir/", "dir"},
      {"/a/dir/.", "dir"},
      {"/", ""},
      {"", ""},
      {"..", ""},
      {"/a/..", ""},
  };
  // The path is streamed into the message to show which case failed.
  for (const auto& [path, name] : cases) EXPECT_EQ(path_file_name(path), name) << path;
}

TEST_F(Jobs, DescriptionLimitsCountBytes) {
  json::Value pipeline = json::Object();
  std::string polish(300, ' ');
  polish.clear();
  // The letter takes two bytes in UTF-8, so 300 of them make 600 bytes: under 500 counted as
  // characters, over it counted as bytes.
  for (int i = 0; i < 300; ++i) polish += "ą";
  // Exactly 500 and 20000 bytes are still accepted; one byte more in either is refused below.
  EXPECT_TRUE(
      create_draft_job(*storage_, {}, pipeline, std::string(500, 't'), std::string(20000, 'n'), collect_));
  EXPECT_EQ(create_draft_job(*storage_, {}, pipeline, std::string(501, 't'), "", collect_).error(),
            "Zbyt długi opis");
  EXPECT_EQ(create_draft_job(*storage_, {}, pipeline, polish, "", collect_).error(), "Zbyt długi opis");
  EXPECT_EQ(create_draft_job(*storage_, {}, pipeline, "", std::string(20001, 'n'), collect_).error(),
            "Zbyt długi opis");
  EXPECT_EQ(update_job_entry(*storage_, 1, polish, "", pipeline).error(), "Zbyt długi opis");
  // Only the first draft was stored; the refused calls left no rows behind.
  EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM jobs"), "1");

  // The limits are checked before the lock, so they win over a poisoned one.
  (void)with_connection(*storage_, [](Connection&) -> std::expected<void, std::string> { throw 1; });
  EXPECT_EQ(create_draft_job(*storage_, {}, pipeline, polish, "", collect_).error(), "Zbyt długi opis");
  // With texts inside the limits the call gets as far as the lock, and reports that it is
  // poisoned.
  EXPECT_EQ(create_draft_job(*storage_, {}, pipeline, "", "", collect_).error(), platform::kPoisonedLock);
}

TEST_F(Jobs, DraftKeepsItsQueuedFiles) {
  std::string photo = file("a.png", 3);
  // The draft goes through create_job first, so its file rows are queued just like those of a
  // running job.
  int64_t id = create_draft_job(*storage_, {photo}, json::parse_value(R"({"q":1})").value(), "Title", "Notes",
                                collect_)
                   .value();
  EXPECT_EQ(job_field(id, "status||'|'||title||'|'||notes"), "draft|Title|Notes");
  EXPECT_THAT(file_states(id), ElementsAre(photo + ":queued"));
  ASSERT_TRUE(delete_job(*storage_, id));
  // The two counts are joined as text, "0" and "0", showing that the file rows go together with
  // their job.
  EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM jobs") + raw_value(db(), "SELECT count(*) FROM files"),
            "00");
}

TEST_F(Jobs, UpdateEntryRules) {
  json::Value old_pipeline = json::parse_value(R"({"v":1})").value();
  json::Value new_pipeline = json::parse_value(R"({"v":2})").value();
  int64_t completed = running_job({}, R"({"v":1})");
  ASSERT_TRUE(finish_job(*storage_, completed, "completed"));
  int64_t draft = create_draft_job(*storage_, {}, old_pipeline, "", "", collect_).value();
  int64_t running = running_job({}, R"({"v":1})");

  // A completed job takes the new title and notes but keeps {"v":1}, the pipeline it was run with;
  // the call still succeeds and does not report that the new pipeline was ignored.
  ASSERT_TRUE(update_job_entry(*storage_, completed, "t", "n", new_pipeline));
  EXPECT_EQ(job_field(completed, "title||notes||pipeline||status"), R"(tn{"v":1}completed)");
  ASSERT_TRUE(update_job_entry(*storage_, draft, "t", "n", new_pipeline));
  EXPECT_EQ(job_field(draft, "title||notes||pipeline||status"), R"(tn{"v":2}draft)");
  // Unchanged values still count as a changed row.
  EXPECT_TRUE(update_job_entry(*storage_, draft, "t", "n", new_pipeline));

  // A running job and an unknown id give the same message, so a caller cannot tell the two cases
  // apart by it.
  EXPECT_EQ(update_job_entry(*storage_, running, "t", "n", new_pipeline).error(),
            "Brak wpisu lub zadanie nadal działa");
  // Title and notes are empty strings here, not NULL: in SQL a NULL operand would turn the whole
  // concatenation into NULL.
  EXPECT_EQ(job_field(running, "title||notes||pipeline"), R"({"v":1})");
  EXPECT_EQ(update_job_entry(*storage_, 99, "t", "n", new_pipeline).error(),
            "Brak wpisu lub zadanie nadal działa");
}

TEST_F(Jobs, DeleteRefusals) {
  int64_t running = running_job({file("a.png", 1)});
  EXPECT_EQ(delete_job(*storage_, running).error(), "Nie można usunąć aktywnego zadania");
  EXPECT_EQ(delete_job(*storage_, 42).error(), "Brak wpisu");
  EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM files"), "1");
  // A refusal must not leave a transaction open, since SQLite does not allow another BEGIN inside
  // it.
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(Jobs, RecordResultsAndFinish) {
  std::string a = file("a.png", 1), b = file("b.png", 1), c = file("c.png", 1), d = file("d.png", 1);
  int64_t id = running_job({a, b, c, d});
  // The host that made the job is on its row from the start, before its worker's number is.
  EXPECT_EQ(raw_value(db(), "SELECT host_pid||' '||host_start FROM jobs WHERE id=" + std::to_string(id)),
            std::to_string(::getpid()) + " " + platform::process_start_mark(::getpid()).value_or("?"));
  // The largest 32-bit value; it has to come back unchanged further down, not as -1.
  ASSERT_TRUE(set_job_worker_pid(*storage_, id, 4294967295u));
  // The status follows from the entry: an output without error gives done, neither gives
  // processing, and an error wins even when an output is set, as for c. The entry for a path
  // outside the job matches no row and still counts as success.
  ASSERT_TRUE(record_file_result(
      *storage_, id, {.path = a, .output = "/out/a.webp", .size = 10, .outputs = {"/out/a.webp"}}));
  ASSERT_TRUE(record_file_result(*storage_, id, {.path = b}));
  ASSERT_TRUE(record_file_result(*storage_, id, {.path = c, .output = "/out/c", .error = "boom"}));
  ASSERT_TRUE(record_file_result(*storage_, id, {.path = "/not/in/job", .output = "x"}));
  EXPECT_EQ(
      raw_value(db(), "SELECT result FROM files WHERE path='" + a + "'"),
      R"({"path":")" + a + R"(","output":"/out/a.webp","size":10,"error":null,"outputs":["/out/a.webp"]})");
  EXPECT_THAT(file_states(id), ElementsAre(a + ":done", b + ":processing", c + ":error", d + ":queued"));

  ASSERT_TRUE(set_job_error(*storage_, id, "worker died"));
  ASSERT_TRUE(finish_job(*storage_, id, "completed"));
  // Finishing touches only b and d, which were processing and queued; a and c already had their
  // final status.
  EXPECT_THAT(file_states(id), ElementsAre(a + ":done", b + ":cancelled", c + ":error", d + ":cancelled"));
  EXPECT_EQ(job_field(id, "status||'|'||error||'|'||worker_pid"), "completed|worker died|4294967295");
  EXPECT_THAT(job_field(id, "finished_at"),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[.][0-9]{3}Z"));
  // Both times are text of one fixed-width format, so comparing them as strings compares them in
  // time.
  EXPECT_EQ(raw_value(db(), "SELECT created_at<=finished_at FROM jobs"), "1");

  // A missing job is no error and changes nothing.
  EXPECT_TRUE(finish_job(*storage_, 77, "whatever"));
  EXPECT_TRUE(set_job_error(*storage_, 77, "x"));
  EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM jobs"), "1");
}

TEST_F(Jobs, ABatchOfResultsIsStoredInOrderUpToTheFirstThatCannotBe) {
  std::string a = file("a.png", 1), b = file("b.png", 1), c = file("c.png", 1);
  int64_t id = running_job({a, b, c});
  // Within a batch a file's start comes before its end, and the later one stands.
  const std::vector<ResultEntry> batch = {{.path = a},
                                          {.path = b},
                                          {.path = a, .output = "/out/a"},
                                          {.path = b, .output = "/out/b", .error = "x"}};
  RecordedResults all = record_file_results(*storage_, id, batch);
  EXPECT_EQ(all.stored, 4u);
  EXPECT_FALSE(all.error);
  EXPECT_THAT(file_states(id), ElementsAre(a + ":done", b + ":error", c + ":queued"));

  // One entry the history refuses: those before it are kept, it and those after it are not.
  testing::raw_exec(db(),
                    "CREATE TRIGGER refuse BEFORE UPDATE ON files WHEN NEW.path LIKE '%b.png' "
                    "BEGIN SELECT RAISE(ABORT,'disk full'); END");
  // The joint transaction fails at b and is undone, including c's start. The one-by-one pass then
  // stores c as processing, is refused at b and stops, so c's later output is not recorded and
  // stored is 1.
  RecordedResults part = record_file_results(
      *storage_, id, std::vector<ResultEntry>{{.path = c}, {.path = b}, {.path = c, .output = "/out/c"}});
  EXPECT_EQ(part.stored, 1u);
  EXPECT_EQ(part.error, "disk full");
  EXPECT_THAT(file_states(id), ElementsAre(a + ":done", b + ":error", c + ":processing"));
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(record_file_results(*storage_, id, {}).stored, 0u);
}

// What goes with a row (a watch folder's seen marker) commits with it or not at all: a batch
// the history refuses part of keeps the rows and markers before the refused one, none after.
TEST_F(Jobs, ACompanionOfARowCommitsWithIt) {
  std::string a = file("a.png", 1), b = file("b.png", 1), c = file("c.png", 1);
  int64_t id = running_job({a, b, c});
  // The companion writes through the connection it is handed, which is what puts the marker into
  // the same transaction as the row.
  const RowCompanion marker = [](Connection& db, const ResultEntry& entry) {
    return put_seen_marker(db, "watchSeen-w", entry.path, "1:1");
  };
  testing::raw_exec(db(),
                    "CREATE TRIGGER refuse BEFORE UPDATE ON files WHEN NEW.path LIKE '%b.png' "
                    "BEGIN SELECT RAISE(ABORT,'disk full'); END");
  RecordedResults part = record_file_results(
      *storage_, id,
      std::vector<ResultEntry>{
          {.path = a, .output = "/out/a"}, {.path = b, .output = "/out/b"}, {.path = c, .output = "/out/c"}},
      marker);
  EXPECT_EQ(part.stored, 1u);
  // c could have been stored by itself, but nothing after the refused b is tried, so it stays
  // queued.
  EXPECT_THAT(file_states(id), ElementsAre(a + ":done", b + ":queued", c + ":queued"));
  auto markers = load_seen_markers(*storage_, "watchSeen-w");
  ASSERT_TRUE(markers) << markers.error();
  // The marker of a was undone with the joint transaction and written again in the one-by-one
  // pass.
  EXPECT_EQ(*markers, (MarkerMap{{a, "1:1"}}));

  // A companion that fails takes its row back with it.
  testing::raw_exec(db(), "DROP TRIGGER refuse");
  const RowCompanion refused = [](Connection&, const ResultEntry& entry) -> std::expected<void, std::string> {
    if (entry.path.ends_with("c.png")) return std::unexpected(std::string("no marker"));
    return {};
  };
  part =
      record_file_results(*storage_, id, std::vector<ResultEntry>{{.path = c, .output = "/out/c"}}, refused);
  // c's row could be updated now that the trigger is gone; the companion's error alone keeps
  // stored at 0.
  EXPECT_EQ(part.stored, 0u);
  EXPECT_EQ(part.error, "no marker");
  EXPECT_THAT(file_states(id), ElementsAre(a + ":done", b + ":queued", c + ":queued"));
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(Jobs, ClearHistoryRefusesWhileRunningAndKeepsSettings) {
  ASSERT_TRUE(put_setting(*storage_, "preferences", json::Value(json::Object())));
  int64_t id = running_job({file("a.png", 1)});
  EXPECT_EQ(clear_job_history(*storage_).error(), "Stop processing before clearing history");
  EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM files"), "1");
  EXPECT_FALSE(db().in_transaction());
  ASSERT_TRUE(finish_job(*storage_, id, "cancelled"));
  ASSERT_TRUE(clear_job_history(*storage_));
  EXPECT_EQ(raw_value(db(), "SELECT (SELECT count(*) FROM jobs)||(SELECT count(*) FROM files)"), "00");
  // The arrow reaches through the expected to the optional inside it: has_value() here tells that
  // the setting exists, not merely that the read succeeded.
  EXPECT_TRUE(get_setting(*storage_, "preferences")->has_value());
}

TEST_F(Jobs, WipeEmptiesEverythingEvenWhileRunning) {
  ASSERT_TRUE(put_setting(*storage_, "preferences", json::Value(json::Object())));
  ASSERT_TRUE(replace_seen_markers(*storage_, "watchSeen-w", {{"/in/a.jpg", "1:1"}}));
  // Unlike clear_job_history, the wipe does not stop at a running job.
  running_job({file("a.png", 1)});
  ASSERT_TRUE(wipe_storage(*storage_));
  EXPECT_EQ(raw_value(db(),
                      "SELECT (SELECT count(*) FROM jobs)||(SELECT count(*) FROM files)||"
                      "(SELECT count(*) FROM settings)||(SELECT count(*) FROM seen_markers)"),
            "0000");
}

TEST_F(Jobs, FailedTransactionLeavesNoTrace) {
  // A trigger makes the second file insert fail half-way through the job.
  testing::raw_exec(db(),
                    "CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.path LIKE '%b.png' "
                    "BEGIN SELECT RAISE(ABORT,'disk full'); END");
  // The job row and a.png are inserted before b.png is refused, so the zero counts below prove a
  // rollback.
  auto id =
      create_job(*storage_, {file("a.png", 1), file("b.png", 1)}, json::Value(json::Object()), collect_);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error(), "disk full");
  EXPECT_EQ(raw_value(db(), "SELECT (SELECT count(*) FROM jobs)||(SELECT count(*) FROM files)"), "00");
  EXPECT_FALSE(db().in_transaction());

  // A probe that throws (it runs before the lock is taken) fails the call and writes nothing.
  CollectImages throwing =
      [](const std::vector<std::string>&) -> std::expected<std::vector<ImportedImage>, std::string> {
    throw std::runtime_error("probe crashed");
  };
  EXPECT_EQ(create_job(*storage_, {"x"}, json::Value(json::Object()), throwing).error(), "probe crashed");
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM jobs"), "0");

  // An exception inside a transaction poisons the lock and still rolls back.
  auto thrown = with_connection(*storage_, [](Connection& c) {
    return in_transaction(c, [&]() -> std::expected<void, std::string> {
      (void)execute(c, "INSERT INTO jobs(status,pipeline) VALUES('running','{}')");
      throw std::runtime_error("crashed inside");
    });
  });
  EXPECT_EQ(thrown.error(), "crashed inside");
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM jobs"), "0");
  // The exception left the lock poisoned, so later calls fail even though the data was rolled back
  // properly.
  EXPECT_EQ(finish_job(*storage_, 1, "completed").error(), platform::kPoisonedLock);
}

TEST_F(Jobs, ReportShowsRecordedRows) {
  std::string b = file("B.png", 5), a = file("a.png", 6);
  int64_t id = running_job({a, b});
  ASSERT_TRUE(record_file_result(*storage_, id, {.path = b, .output = "o", .size = 2}));
  json::Value report = load_job_report(*storage_, id).value();
  const auto& files = report.find("files")->as_array();
  ASSERT_EQ(files.size(), 2u);
  // B.png comes first although a.png was listed first: the order fits a bytewise comparison of
  // paths, where 'B' (0x42) is below 'a' (0x61).
  EXPECT_EQ(files[0].find("original")->find("path")->as_string(), b);
  EXPECT_EQ(files[0].find("result")->find("size")->as_u64(), 2u);
  // A file with no recorded result has a null here, not an empty object.
  EXPECT_TRUE(files[1].find("result")->is_null());
  EXPECT_EQ(report.find("status")->as_string(), "running");
}

}  // namespace
}  // namespace velmora::storage
