// The history pages read from the summary blocks must answer exactly what the plain statements
// over jobs and files answer: before any block is sealed, once all are, and while the rows of
// sealed jobs change by any connection, through every way rows are written and removed.

#include "src/storage/job_summaries.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include "core/json/parse.h"
#include "src/storage/dashboard.h"
#include "src/storage/history.h"
#include "src/storage/jobs.h"
#include "src/storage/test_support.h"
#include "testing/forked_child.h"
#include "testing/temp_folder.h"

namespace velmora::storage {
namespace {

using testing::add_file;
using testing::add_job;
using testing::raw_exec;
using testing::raw_value;

// The history page as one statement over every file row, kept here as the reference.
constexpr char kReferenceHistory[] =
    "SELECT "
    "j.id,j.created_at,j.status,j.pipeline,count(f.path),sum(f.status='done'),sum(f.status='error'),"
    "j.title,j.notes,j.error,j.worker_pid,j.finished_at FROM jobs j LEFT JOIN files f ON f.job_id=j.id "
    "GROUP BY j.id ORDER BY j.id DESC LIMIT 50 OFFSET ?1";

std::string text(const std::expected<json::Value, std::string>& value) {
  return value ? json::to_text(*value) : "error: " + value.error();
}

std::string reference_history(Connection& db, int64_t offset) {
  auto statement = prepare_bound(db, kReferenceHistory, offset > 0 ? offset : int64_t{0});
  if (!statement) return "error: " + statement.error();
  auto rows = read_rows(*statement, read_history_row);
  if (!rows) return "error: " + rows.error();
  return json::to_text(json::Value(json::Array(std::move(*rows))));
}

// The dashboard's answer from the summaries alone; an error text when they did not give one.
std::expected<json::Value, std::string> summed(Storage& storage, std::string_view search, int64_t days,
                                               std::string_view preset, std::string_view status,
                                               int64_t offset, int64_t limit) {
  auto page = query_history_dashboard_from_summaries(storage, search, days, preset, status, offset, limit);
  if (!page) return std::unexpected("summaries failed: " + page.error());
  if (!*page) return std::unexpected(std::string("summaries did not answer"));
  return std::move(**page);
}

// Seals every block there is to seal.
void seal_all(Storage& storage) {
  for (int step = 0;; ++step) {
    auto more = seal_job_summaries(storage);
    ASSERT_TRUE(more.has_value()) << more.error();
    if (!*more) return;
    ASSERT_LT(step, 100000);
  }
}

struct DashboardCase {
  std::string search;
  int64_t days;
  std::string preset, status;
  int64_t offset, limit;
};

const DashboardCase kCases[] = {
    {"", 0, "", "", 0, 25},
    {"", 0, "", "", 40, 25},
    {"", 0, "", "", -5, 0},
    {"", 0, "", "", 0, 500},
    {"", 0, "", "", 100000, 10},
    {"", 0, "Archive", "", 0, 10},
    {"", 0, "webp", "", 3, 10},
    {"", 0, "", "errors", 0, 10},
    {"", 0, "", "error", 0, 10},
    {"", 0, "Archive", "errors", 2, 5},
    {"", 0, "", "draft", 0, 100},
    {"", 0, "nothing", "", 0, 10},
    {"", 0, "", "nothing", 0, 10},
    {"", 0, "", "interrupted", 0, 100},
    {"", 0, "", "cancelled", 0, 100},
    {"IMG_1", 0, "", "", 0, 10},
    {"img_2", 30, "", "", 1, 10},
    {"5_0", 0, "", "", 0, 100},
    {"holiday", 0, "", "", 0, 10},
    {"%", 0, "", "", 7, 3},
    {"zzz", 0, "", "", 0, 10},
    {"", 30, "", "", 0, 10},
    {"", 1, "", "errors", 0, 10},
    {"", 36500, "Social", "", 0, 10},
    {"photo", 30, "jpeg", "completed", 0, 10},
    // Texts found only in paths: case, non-ASCII letters, wildcards, attempts to match
    // across two paths of a job, separators, NULs and malformed bytes.
    {"PICS/IMG_1", 0, "", "", 0, 100},
    {"été", 0, "", "", 0, 100},
    {"Été/IMG", 0, "", "", 0, 100},
    {"ÉTÉ", 0, "", "", 0, 100},
    {"é", 0, "", "", 0, 100},
    {"50%_off/", 0, "", "", 0, 100},
    {"50\\%", 0, "", "", 0, 100},
    {"jpg%pics", 0, "", "", 0, 100},
    {"jpg\x01/pics", 0, "", "", 0, 100},
    {"a_b/", 0, "", "", 0, 100},
    {"b/", 0, "", "", 0, 100},
    {"x/", 0, "", "", 0, 100},
    {std::string("nul\0x", 5), 0, "", "", 0, 100},
    {"IMG__", 0, "", "", 0, 100},
    {"_\xA9", 0, "", "", 0, 100},
    {"\xEF\xBF\xBD", 0, "", "", 0, 100},
    {"%.JPG", 30, "", "", 0, 100},
    // Paths searched within an age limit that reaches the jobs, with and without the filters
    // that make each job look up its own paths.
    {"IMG_1", 36500, "", "", 0, 10},
    {"img_2", 36500, "", "", 3, 100},
    {"été", 36500, "", "", 0, 100},
    {"_\xA9", 36500, "", "", 0, 100},
    {"b/", 36500, "", "", 0, 100},
    {"50%_off/", 36500, "Archive", "", 0, 100},
    {"IMG_", 36500, "", "errors", 0, 100},
    // Texts found in pipelines and notes within an age limit.
    {"5_0", 36500, "", "", 0, 100},
    {"holiday n", 36500, "", "", 0, 100},
};

// The page of one case against the reference page.
void expect_same_page(const std::expected<json::Value, std::string>& fast,
                      const std::expected<json::Value, std::string>& slow, const DashboardCase& c) {
  std::string label = "case '" + c.search + "' " + std::to_string(c.days) + " '" + c.preset + "' '" +
                      c.status + "' " + std::to_string(c.offset) + "/" + std::to_string(c.limit);
  ASSERT_TRUE(fast.has_value()) << label << ": " << fast.error();
  ASSERT_TRUE(slow.has_value()) << label << ": " << slow.error();
  // Without a text or age filter the duration total is the grouped sum of the blocks, which
  // may round apart from the sum taken in page order in the last digits.
  double fast_duration = fast->find("stats")->find("duration")->as_f64();
  double slow_duration = slow->find("stats")->find("duration")->as_f64();
  if (c.search.empty() && c.days == 0) {
    EXPECT_NEAR(fast_duration, slow_duration, 1e-12 * std::fabs(slow_duration)) << label;
  } else {
    EXPECT_EQ(fast_duration, slow_duration) << label;
  }
  json::Value a = *fast, b = *slow;
  for (json::Value* page : {&a, &b}) {
    *page->as_object().find("stats")->as_object().find("duration") = json::Value(0.0);
  }
  EXPECT_EQ(json::to_text(a), json::to_text(b)) << label;
}

class Summaries : public testing::StorageTest {
 protected:
  // Every page of the history and every dashboard case against the reference statements.
  void expect_same_as_reference() {
    for (int64_t offset : {int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{49}, int64_t{50}, int64_t{120},
                           int64_t{300}, int64_t{600}, int64_t{100000}}) {
      EXPECT_EQ(text(load_history(*storage_, offset)), reference_history(db(), offset))
          << "offset " << offset;
    }
    for (const auto& c : kCases) {
      expect_same_page(
          summed(*storage_, c.search, c.days, c.preset, c.status, c.offset, c.limit),
          query_history_dashboard_by_scan(*storage_, c.search, c.days, c.preset, c.status, c.offset, c.limit),
          c);
    }
  }
};

std::string original(const std::string& path, int64_t size) {
  std::string name = path.substr(path.rfind('/') + 1);
  return R"({"height":20,"name":")" + name + R"(","path":")" + path + R"(","size":)" + std::to_string(size) +
         R"(,"width":10})";
}

// A history with ids out of insertion order and gaps, ties in time, every status, presets
// given by name, by format only and not at all, and files of every status.
void fill_random(Connection& db, std::mt19937& random, int jobs) {
  const char* statuses[] = {"running", "draft", "completed", "cancelled", "error", "interrupted", "errors"};
  const char* file_statuses[] = {"queued", "processing", "done", "error", "cancelled", "interrupted"};
  const char* pipelines[] = {R"({"format":"webp","presetName":"Archive"})",
                             R"({"format":"webp","presetName":""})",
                             R"({"format":"jpeg"})",
                             R"({"presetName":"Social"})",
                             R"({})",
                             R"([1,2])",
                             R"({"format":"jpeg","note":"photo 5x0"})"};
  const char* times[] = {"", "2020-01-01T00:00:00.000Z", "2024-05-01T12:00:00.000Z"};
  raw_exec(db, "BEGIN");
  for (int n = 0; n < jobs; ++n) {
    int64_t id = 1 + static_cast<int64_t>(random() % (jobs * 2));
    if (raw_value(db, "SELECT count(*) FROM jobs WHERE id=" + std::to_string(id)) != "0") continue;
    std::string created = times[random() % 3];
    std::string finished = random() % 3 == 0 ? "" : created.empty() ? "2099-01-01T00:00:00.000Z" : created;
    if (!finished.empty() && random() % 2) finished.replace(17, 2, "42");
    add_job(db, {.id = id,
                 .status = statuses[random() % 7],
                 .pipeline = pipelines[random() % 7],
                 .title = random() % 5 == 0 ? "holiday " + std::to_string(id) : "",
                 .notes = random() % 7 == 0 ? "Holiday notes" : "",
                 .created_at = created,
                 .finished_at = finished});
    int files = static_cast<int>(random() % 5);
    for (int f = 0; f < files; ++f) {
      std::string number = std::to_string(id * 10 + f);
      const std::string paths[] = {"/pics/IMG_" + number + ".jpg",
                                   "/Pics/Été/img_" + number + ".JPG",
                                   "/pics/50%_off/" + number + ".png",
                                   "/pics/a\x01"
                                   "b/" +
                                       number + ".jpg",
                                   std::string("/pics/nul\0x/", 12) + number,
                                   "/pics/IMG_\xC3\xA9\xA9" + number};
      std::string path = paths[random() % 8 % 6];
      std::string status = file_statuses[random() % 6];
      int64_t size = 1000 + static_cast<int64_t>(random() % 9000);
      std::string result =
          random() % 4 == 0
              ? "NULL"
              : R"({"path":"/pics/)" + number + R"(.jpg","output":)" +
                    (random() % 3 == 0 ? std::string("null")
                                       : "\"/out/" + std::to_string(random() % 50) + ".webp\"") +
                    R"(,"size":)" + std::to_string(random() % 12000) + R"(,"error":null,"outputs":[]})";
      add_file(db, id, path, original("/pics/" + number + ".jpg", size), result, status);
    }
  }
  raw_exec(db, "COMMIT");
}

std::string count_of(Connection& db, const std::string& table) {
  return raw_value(db, "SELECT count(*) FROM " + table);
}

TEST_F(Summaries, RandomHistoriesMatchTheReferenceThroughEveryChange) {
  for (unsigned seed : {1u, 2u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    ASSERT_TRUE(wipe_storage(*storage_).has_value());
    fill_random(db(), random, 600);
    {
      SCOPED_TRACE("nothing sealed");
      expect_same_as_reference();
    }
    seal_all(*storage_);
    ASSERT_GE(std::stoi(count_of(db(), "summary_blocks")), 2);
    {
      SCOPED_TRACE("all sealed");
      expect_same_as_reference();
    }

    // The writes of a job's life past the last block, then edits and a deletion of sealed jobs.
    auto created = create_job(*storage_, {"/pics/new_a.jpg", "/pics/new_b.jpg", "/pics/new_a.jpg"},
                              json::parse_value(R"({"presetName":"Archive"})").value(), {});
    ASSERT_TRUE(created.has_value()) << created.error();
    ASSERT_TRUE(
        record_file_result(*storage_, *created, {.path = "/pics/new_a.jpg", .output = "/o/a.webp", .size = 5})
            .has_value());
    ASSERT_TRUE(
        record_file_result(*storage_, *created, {.path = "/pics/new_b.jpg", .error = "bad"}).has_value());
    {
      SCOPED_TRACE("a running job");
      expect_same_as_reference();
    }
    ASSERT_TRUE(finish_job(*storage_, *created, "completed").has_value());
    auto draft = create_draft_job(*storage_, {"/pics/d.jpg"},
                                  json::parse_value(R"({"format":"png"})").value(), "holiday draft", "", {});
    ASSERT_TRUE(draft.has_value());
    seal_all(*storage_);
    ASSERT_TRUE(
        update_job_entry(*storage_, *draft, "t", "n", json::parse_value(R"({"format":"tiff"})").value())
            .has_value());
    std::string some = raw_value(db(), "SELECT max(id) FROM jobs WHERE status<>'running' AND id<500");
    ASSERT_TRUE(delete_job(*storage_, std::stoll(some)).has_value());
    {
      SCOPED_TRACE("sealed jobs edited and deleted");
      EXPECT_NE(count_of(db(), "summary_changes"), "0");
      expect_same_as_reference();
    }
    seal_all(*storage_);
    EXPECT_EQ(count_of(db(), "summary_changes"), "0");
    expect_same_as_reference();

    // One job of the oldest block changes: a live range below the newer blocks.
    raw_exec(db(), "UPDATE jobs SET title='photo late' WHERE id=(SELECT min(id) FROM jobs)");
    {
      SCOPED_TRACE("the oldest block changed");
      expect_same_as_reference();
    }

    // Another connection rewrites rows across the history, one kind of change at a time.
    auto raw = testing::raw_open(dir_.path("v.sqlite3"));
    for (const char* change :
         {"UPDATE files SET status='done' WHERE rowid%5=0", "DELETE FROM files WHERE rowid%7=0",
          "UPDATE OR IGNORE files SET path=upper(path) WHERE rowid%11=0",
          "UPDATE jobs SET created_at=finished_at WHERE id%4=0 AND finished_at<>''",
          "UPDATE jobs SET pipeline='{\"format\":\"png\",\"x\":'||id||'}',title='photo' WHERE id%6=0"}) {
      SCOPED_TRACE(change);
      raw_exec(raw, change);
      expect_same_as_reference();
      seal_all(*storage_);
    }
    expect_same_as_reference();

    // Recovery on the next start turns running jobs and their unfinished files interrupted.
    storage_.reset();
    auto reopened = open_storage(dir_.path("v.sqlite3"), true);
    ASSERT_TRUE(reopened.has_value()) << reopened.error();
    storage_ = *reopened;
    EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM jobs WHERE status='running'"), "0");
    {
      SCOPED_TRACE("after recovery");
      expect_same_as_reference();
    }
    seal_all(*storage_);
    expect_same_as_reference();
  }

  // Each stored pipeline text is one a sealed job still has.
  EXPECT_EQ(count_of(db(), "summary_pipelines"),
            raw_value(db(), "SELECT count(DISTINCT pipeline) FROM jobs"));
  ASSERT_TRUE(clear_job_history(*storage_).has_value());
  expect_same_as_reference();
  for (const char* table :
       {"summary_blocks", "summary_block_data", "summary_changes", "summary_totals", "summary_pipelines"}) {
    EXPECT_EQ(count_of(db(), table), "0") << table;
  }

  ASSERT_TRUE(create_job(*storage_, {"/a.jpg"}, json::Value(json::Object()), {}).has_value());
  seal_all(*storage_);
  ASSERT_TRUE(wipe_storage(*storage_).has_value());
  EXPECT_EQ(raw_value(db(),
                      "SELECT (SELECT count(*) FROM summary_blocks)+(SELECT count(*) FROM summary_totals)+"
                      "(SELECT count(*) FROM summary_pipelines)+(SELECT count(*) FROM summary_changes)"),
            "0");
}

// More changed blocks than the readers name one by one: they read every job from the lowest of
// them up from the rows.
TEST_F(Summaries, ManyChangedBlocksAreReadFromTheRows) {
  raw_exec(
      db(),
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10000) "
      "INSERT INTO jobs(id,created_at,status,pipeline,title,finished_at) SELECT i*2,"
      "strftime('%Y-%m-%dT%H:%M:%fZ','now','-'||(i%40)||' days'),CASE WHEN i%9=0 THEN 'error' ELSE "
      "'completed' END,'{\"presetName\":\"P'||(i%3)||'\"}','Job '||i,"
      "strftime('%Y-%m-%dT%H:%M:%fZ','now','-'||(i%40)||' days','+'||(i%60)||' seconds') FROM n;"
      "INSERT INTO files SELECT id,'/pics/IMG_'||id||'.jpg','{\"height\":1,\"name\":\"n\",\"path\":\"p\","
      "\"size\":'||(1000+id)||',\"width\":1}','{\"path\":\"p\",\"output\":\"/o/"
      "'||id||'.webp\",\"size\":'||id||"
      "',\"error\":null,\"outputs\":[]}',CASE WHEN id%14=0 THEN 'error' ELSE 'done' END FROM jobs");
  seal_all(*storage_);
  ASSERT_GE(std::stoi(count_of(db(), "summary_blocks")), 39);
  // One job in every other block changes.
  raw_exec(
      db(),
      "UPDATE jobs SET title='touched' WHERE id IN (SELECT (SELECT max(id) FROM jobs WHERE id<=b.last_id) "
      "FROM (SELECT last_id,row_number() OVER (ORDER BY last_id) r FROM summary_blocks) b WHERE r%2=1)");
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed again" : "changed");
    for (const auto& c :
         {DashboardCase{"", 0, "", "", 0, 25}, DashboardCase{"", 0, "", "", 4000, 25},
          DashboardCase{"", 0, "P1", "errors", 300, 10}, DashboardCase{"touched", 0, "", "", 0, 5},
          DashboardCase{"img_1", 20, "", "", 0, 10}}) {
      auto fast = summed(*storage_, c.search, c.days, c.preset, c.status, c.offset, c.limit);
      auto slow =
          query_history_dashboard_by_scan(*storage_, c.search, c.days, c.preset, c.status, c.offset, c.limit);
      ASSERT_TRUE(fast.has_value()) << fast.error();
      ASSERT_TRUE(slow.has_value()) << slow.error();
      EXPECT_EQ(json::to_text(*fast->find("items")), json::to_text(*slow->find("items"))) << c.search;
      EXPECT_EQ(json::to_text(*fast->find("total")), json::to_text(*slow->find("total"))) << c.search;
      EXPECT_EQ(json::to_text(*fast->find("stats")->find("saved")),
                json::to_text(*slow->find("stats")->find("saved")));
    }
    for (int64_t offset : {int64_t{0}, int64_t{2600}, int64_t{9990}}) {
      EXPECT_EQ(text(load_history(*storage_, offset)), reference_history(db(), offset)) << offset;
    }
    seal_all(*storage_);
  }
}

// The summaries a history may hold from an earlier version, or none at all.
enum class Earlier { kNone, kJobKeyedPathTexts, kPerJobSummaries, kOtherLayoutVersion };

void expect_migrated(Earlier earlier);

TEST(SummaryMigration, AnEarlierHistoryOpensAndIsSealedLater) {
  for (auto [earlier, label] : {std::pair{Earlier::kNone, "no summaries"},
                                {Earlier::kJobKeyedPathTexts, "path texts keyed by job id"},
                                {Earlier::kPerJobSummaries, "per-job summaries kept by triggers"},
                                {Earlier::kOtherLayoutVersion, "blocks of another layout version"}}) {
    SCOPED_TRACE(label);
    expect_migrated(earlier);
  }
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void drop_summaries(Connection& db) {
  for (const auto& trigger : testing::raw_rows(db, "SELECT name FROM sqlite_master WHERE type='trigger'")) {
    raw_exec(db, "DROP TRIGGER " + trigger);
  }
  for (const auto& table :
       testing::raw_rows(db,
                         "SELECT name FROM sqlite_master WHERE type='table' AND name NOT IN "
                         "('jobs','files','settings')")) {
    raw_exec(db, "DROP TABLE " + table);
  }
}

// Every case of the dashboard and a page of the history against the plain statements.
void expect_pages_as_reference(Storage& storage, Connection& db) {
  for (const auto& c : kCases) {
    auto fast = summed(storage, c.search, c.days, c.preset, c.status, c.offset, c.limit);
    auto slow =
        query_history_dashboard_by_scan(storage, c.search, c.days, c.preset, c.status, c.offset, c.limit);
    ASSERT_TRUE(fast.has_value()) << fast.error();
    ASSERT_TRUE(slow.has_value()) << slow.error();
    EXPECT_EQ(json::to_text(*fast->find("items")), json::to_text(*slow->find("items")));
    EXPECT_EQ(fast->find("total")->as_u64(), slow->find("total")->as_u64());
    EXPECT_EQ(json::to_text(*fast->find("presets")), json::to_text(*slow->find("presets")));
  }
  EXPECT_EQ(text(load_history(storage, 10)), reference_history(db, 10));
}

void expect_migrated(Earlier earlier) {
  velmora::testing::TempFolder dir;
  std::string path = dir.path("old.sqlite3");
  std::mt19937 random(7);
  {
    auto opened = open_storage(path, false);
    ASSERT_TRUE(opened.has_value());
    Connection& db = (*opened)->connection;
    if (earlier == Earlier::kOtherLayoutVersion) {
      fill_random(db, random, 120);
      seal_all(**opened);
      raw_exec(db, "UPDATE summary_layout SET version=0");
    } else {
      // Written by that version's own triggers, which the history then goes through.
      drop_summaries(db);
      const char* layout = earlier == Earlier::kJobKeyedPathTexts ? "/job_keyed_path_texts.sql"
                           : earlier == Earlier::kPerJobSummaries ? "/per_job_summaries.sql"
                                                                  : nullptr;
      if (layout != nullptr) raw_exec(db, file_text(std::string(VELMORA_STORAGE_TESTDATA) + layout));
      fill_random(db, random, 120);
      raw_exec(db,
               "UPDATE jobs SET created_at='2099-01-01T00:00:00.000Z' WHERE id%3=0; "
               "DELETE FROM files WHERE rowid%9=0");
      if (layout != nullptr) {
        EXPECT_NE(raw_value(db, "SELECT count(*) FROM path_texts"), "0");
      }
    }
  }
  auto reopened = open_storage(path, false);
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  Connection& db = (*reopened)->connection;
  EXPECT_EQ(
      raw_value(
          db,
          "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type IN "
          "('table','trigger') AND name NOT IN ('jobs','files','settings','seen_markers') ORDER BY name)"),
      "summary_block_data,summary_blocks,summary_changes,summary_file_delete,summary_file_insert,"
      "summary_file_update,summary_job_delete,summary_job_insert,summary_job_update,summary_layout,"
      "summary_pipelines,summary_totals,unfinished_files,unfinished_jobs");
  EXPECT_EQ(raw_value(db, "SELECT version FROM summary_layout"), "5");
  EXPECT_EQ(raw_value(db, "SELECT count(*) FROM summary_blocks"), "0");
  {
    SCOPED_TRACE("nothing sealed yet");
    expect_pages_as_reference(**reopened, db);
  }
  seal_all(**reopened);
  // Every job is sealed but those at the end that are still running.
  std::string sealed =
      raw_value(db, "SELECT count(*) FROM jobs WHERE id<=(SELECT max(last_id) FROM summary_blocks)");
  EXPECT_EQ(sealed, raw_value(db,
                              "SELECT count(*) FROM jobs WHERE id<=(SELECT max(id) FROM jobs WHERE "
                              "status<>'running')"));
  EXPECT_EQ(raw_value(db, "SELECT sum(jobs) FROM summary_blocks"), sealed);
  EXPECT_EQ(raw_value(db, "SELECT sum(jobs) FROM summary_totals"), sealed);
  {
    SCOPED_TRACE("sealed");
    expect_pages_as_reference(**reopened, db);
  }
}

// A connection without foreign keys may write a job's files before the job itself; its paths
// are searched with the job once it exists, and changing its time still works.
TEST_F(Summaries, FilesWrittenBeforeTheirJobAreSearchedWithIt) {
  auto matching = [&](int64_t days) -> uint64_t {
    auto page = summed(*storage_, "orphan", days, "", "", 0, 10);
    EXPECT_TRUE(page.has_value()) << page.error();
    return page ? page->find("total")->as_u64() : 99;
  };
  auto raw = testing::raw_open(dir_.path("v.sqlite3"));
  add_job(raw, {.id = 5, .status = "completed"});
  seal_all(*storage_);
  add_file(raw, 77, "/pics/Orphan.jpg", original("/pics/Orphan.jpg", 5), "NULL", "queued");
  seal_all(*storage_);
  add_job(raw, {.id = 77, .status = "completed"});
  for (bool sealed : {false, true}) {
    EXPECT_EQ(matching(0), 1u) << sealed;
    EXPECT_EQ(matching(30), 1u) << sealed;
    seal_all(*storage_);
  }
  raw_exec(raw, "UPDATE jobs SET created_at='' WHERE id=77");
  for (bool sealed : {false, true}) {
    EXPECT_EQ(matching(0), 1u) << sealed;
    EXPECT_EQ(matching(30), 0u) << sealed;
    seal_all(*storage_);
  }
}

// Texts the JSON functions cannot read fail the dashboard as the plain statement does, and
// only for as long as they are stored, sealed or not.
TEST_F(Summaries, UnreadableTextsFailAsBeforeUntilRemoved) {
  // Job 1, outside the one-job page, is damaged by `change`.
  struct Case {
    const char* original;
    const char* result;
    const char* change;
    const char* error;
  };
  const Case cases[] = {
      {"not json", "NULL", "", "malformed JSON"},
      {R"({"size":1})", "{oops", "", "malformed JSON"},
      {"{}", "NULL", "UPDATE jobs SET pipeline='{oops' WHERE id=1", "malformed JSON"},
      {"{}", "NULL", R"(UPDATE jobs SET pipeline='{"presetName":7}' WHERE id=1)", nullptr},
      {R"({"size":1.5})", "NULL", "", nullptr},
      {"{}", "NULL", "UPDATE jobs SET title=x'41' WHERE id=1", nullptr},
      {R"({"size":4611686018427387904})", "NULL",
       R"(INSERT INTO files VALUES(1,'a2','{"size":4611686018427387904}',NULL,'done'))", "integer overflow"},
      // Only the thumbnail fails: a result that is no JSON on a file that is not done, an
      // original that is not UTF-8 or no text, an output whose escape is no character.
      {R"({"size":1})", "{oops", "UPDATE files SET status='error' WHERE job_id=1", "malformed JSON"},
      {"{\"name\":\"a\xff\",\"size\":1}", "NULL", "", nullptr},
      {"{}", "NULL", "UPDATE files SET original=x'7b7d' WHERE job_id=1", nullptr},
      {R"({"size":1})", R"({"output":"\ud800x","size":1})", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.original) + " " + c.result + " " + c.change);
    ASSERT_TRUE(wipe_storage(*storage_).has_value());
    for (int id = 1; id <= 3; ++id) add_job(db(), {.id = id, .status = "completed", .pipeline = "{}"});
    add_file(db(), 1, "a", c.original, c.result, "done");
    raw_exec(db(), c.change);
    add_file(db(), 3, "b", original("b", 9), "NULL", "done");
    for (bool sealed : {false, true}) {
      // The summaries leave it to the statement over every row, which fails.
      auto from_summaries = query_history_dashboard_from_summaries(*storage_, "", 0, "", "", 0, 1);
      ASSERT_TRUE(from_summaries.has_value()) << from_summaries.error();
      EXPECT_FALSE(from_summaries->has_value()) << sealed;
      auto fast = query_history_dashboard(*storage_, "", 0, "", "", 0, 1);
      auto slow = query_history_dashboard_by_scan(*storage_, "", 0, "", "", 0, 1);
      EXPECT_EQ(text(fast), text(slow)) << sealed;
      EXPECT_FALSE(fast.has_value());
      if (c.error) {
        EXPECT_EQ(text(fast), std::string("error: ") + c.error);
      }
      EXPECT_EQ(text(load_history(*storage_, 0)), reference_history(db(), 0));
      seal_all(*storage_);
    }
    EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM summary_blocks WHERE unreadable"), "1");
    raw_exec(db(), "DELETE FROM files WHERE job_id=1; DELETE FROM jobs WHERE id=1");
    expect_same_as_reference();
    seal_all(*storage_);
    EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM summary_blocks WHERE unreadable"), "0");
    expect_same_as_reference();
  }
}

// Blocks damaged in the file: the readers answer from the rows, and once one of them changes,
// sealing starts over from the rows.
TEST_F(Summaries, DamagedBlocksAreReadAroundAndSealedAgain) {
  std::mt19937 random(5);
  fill_random(db(), random, 600);
  seal_all(*storage_);
  raw_exec(
      db(),
      "UPDATE summary_block_data SET jobs=x'0102' WHERE last_id=(SELECT max(last_id) FROM summary_blocks)");
  raw_exec(
      db(),
      "UPDATE summary_block_data SET head=x'01' WHERE last_id=(SELECT min(last_id) FROM summary_blocks)");
  for (int64_t offset : {int64_t{0}, int64_t{400}}) {
    EXPECT_EQ(text(load_history(*storage_, offset)), reference_history(db(), offset));
  }
  for (const auto& c : kCases) {
    expect_same_page(
        query_history_dashboard(*storage_, c.search, c.days, c.preset, c.status, c.offset, c.limit),
        query_history_dashboard_by_scan(*storage_, c.search, c.days, c.preset, c.status, c.offset, c.limit),
        c);
  }
  raw_exec(db(), "UPDATE jobs SET title='again' WHERE id=(SELECT min(id) FROM jobs)");
  seal_all(*storage_);
  EXPECT_NE(count_of(db(), "summary_blocks"), "0");
  expect_same_as_reference();

  // A block without its data between two with theirs: a reader stepping from one row to the
  // next must not take the following block's data for it.
  raw_exec(
      db(),
      "DELETE FROM summary_block_data WHERE last_id=(SELECT last_id FROM summary_blocks ORDER BY last_id "
      "DESC LIMIT 1 OFFSET 2)");
  for (const auto& c : kCases) {
    expect_same_page(
        query_history_dashboard(*storage_, c.search, c.days, c.preset, c.status, c.offset, c.limit),
        query_history_dashboard_by_scan(*storage_, c.search, c.days, c.preset, c.status, c.offset, c.limit),
        c);
  }
}

// Sealing runs beside the window's other work under the storage lock: it never waits for
// another process's writer, and the next step seals once that one is done.
TEST_F(Summaries, SealingDoesNotWaitForAnotherWriter) {
  add_job(db(), {.id = 1, .status = "completed"});
  auto raw = testing::raw_open(dir_.path("v.sqlite3"));
  raw_exec(raw, "BEGIN IMMEDIATE");
  auto start = std::chrono::steady_clock::now();
  auto busy = seal_job_summaries(*storage_);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), "database is locked");
  EXPECT_LT(waited, std::chrono::milliseconds(kBusyTimeoutMs / 2));
  raw_exec(raw, "COMMIT");
  seal_all(*storage_);
  EXPECT_EQ(count_of(db(), "summary_blocks"), "1");
}

// Runs `body` in a child process whose files may grow to `limit` bytes at most, with SIGXFSZ
// ignored, as on a full disk; returns the text it produced, or how the child ended.
std::string with_file_size_limit(rlim_t limit, const std::function<std::string()>& body) {
  auto limited = [limit] {
    struct rlimit rl {};
    rl.rlim_cur = rl.rlim_max = limit;
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return std::string("setrlimit failed");
    signal(SIGXFSZ, SIG_IGN);
    return std::string();
  };
  auto text = velmora::testing::run_in_forked_child(60, limited, body);
  return text ? *text : "child: " + text.error();
}

// Sealing a block needs room in the file; without it sealing fails and is rolled back, while
// the history still answers from its rows and takes new jobs. The paths of its files
// share little but their folder, so that the block is large.
constexpr char kScatteredPath[] =
    "printf('/photos/a long folder name/%08x%08x%08x.jpg',i*2654435761%4294967291,i*40503%4294967291,"
    "i*97531%4294967291)";
TEST(SummaryDiskFull, SealingFailsAndTheHistoryStillAnswersAndRecords) {
  velmora::testing::TempFolder dir;
  std::string path = dir.path("v.sqlite3");
  {
    auto db = testing::raw_open(path);
    raw_exec(
        db,
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE jobs(id INTEGER PRIMARY KEY,created_at TEXT NOT NULL DEFAULT "
        "(strftime('%Y-%m-%dT%H:%M:%fZ','now')),status TEXT NOT NULL,pipeline TEXT NOT NULL);"
        "CREATE TABLE files(job_id INTEGER NOT NULL REFERENCES jobs(id),path TEXT NOT NULL,original TEXT "
        "NOT NULL,result TEXT,status TEXT NOT NULL,PRIMARY KEY(job_id,path));"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<64) INSERT INTO "
        "jobs(id,status,"
        "pipeline) SELECT i,'completed','{\"format\":\"png\"}' FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<12800) INSERT INTO files "
        "SELECT "
        "1+(i-1)/200," +
            std::string(kScatteredPath) +
            ",'{\"size\":'||i||'}',NULL,'done' FROM n;"
            "PRAGMA wal_checkpoint(TRUNCATE);");
  }
  std::string answers = with_file_size_limit(160 * 1024, [&] {
    auto storage = open_storage(path, false);
    if (!storage) return "open: " + storage.error();
    // A write past the limit fails as "disk I/O error", one cut short by it as "database or
    // disk is full".
    auto sealed = seal_job_summaries(**storage);
    std::string out = "sealing: " + (sealed ? std::string("sealed") : std::string("failed")) + "\n";
    auto fast = query_history_dashboard(**storage, "/3", 0, "", "", 0, 5);
    auto slow = query_history_dashboard_by_scan(**storage, "/3", 0, "", "", 0, 5);
    out += std::string("dashboard: ") +
           (fast && slow && json::to_text(*fast) == json::to_text(*slow) ? "same" : "differs") + "\n";
    auto job = create_job(**storage, {"/photos/new.jpg"}, json::Value(json::Object()), {});
    out += "job: " + (job ? std::to_string(*job) : job.error()) + "\n";
    if (job) {
      auto finished = finish_job(**storage, *job, "completed");
      out += "finished: " + (finished ? std::string("yes") : finished.error()) + "\n";
    }
    return out;
  });
  EXPECT_EQ(answers, "sealing: failed\ndashboard: same\njob: 65\nfinished: yes\n");
  auto storage = open_storage(path, false);
  ASSERT_TRUE(storage.has_value()) << storage.error();
  Connection& db = (*storage)->connection;
  EXPECT_EQ(raw_value(db, "SELECT count(*) FROM summary_blocks"), "0");
  EXPECT_EQ(raw_value(db, "SELECT count(*)||' '||sum(length(path)) FROM files WHERE job_id<=64"),
            raw_value(db,
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<12800) SELECT "
                      "count(*)||' '||sum(length(" +
                          std::string(kScatteredPath) + ")) FROM n"));
  EXPECT_EQ(raw_value(db, "SELECT status FROM jobs WHERE id=65"), "completed");
  seal_all(**storage);
  expect_pages_as_reference(**storage, db);
}

}  // namespace
}  // namespace velmora::storage
