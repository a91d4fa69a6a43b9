// The history pages read from the trigger-kept summaries must answer exactly what the plain
// statements over jobs and files answer, through every way rows are written and removed.

#include "src/storage/job_summaries.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include "core/json/parse.h"
#include "src/storage/dashboard.h"
#include "src/storage/history.h"
#include "src/storage/jobs.h"
#include "src/storage/test_support.h"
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

class Summaries : public testing::StorageTest {
 protected:
  // Every page of the history and every dashboard case against the reference statements.
  void expect_same_as_reference() {
    for (int64_t offset :
         {int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{49}, int64_t{50}, int64_t{120}, int64_t{100000}}) {
      EXPECT_EQ(text(load_history(*storage_, offset)), reference_history(db(), offset))
          << "offset " << offset;
    }
    for (const auto& c : kCases) {
      auto fast = query_history_dashboard(*storage_, c.search, c.days, c.preset, c.status, c.offset, c.limit);
      auto slow =
          query_history_dashboard_by_scan(*storage_, c.search, c.days, c.preset, c.status, c.offset, c.limit);
      std::string label = "case '" + c.search + "' " + std::to_string(c.days) + " '" + c.preset + "' '" +
                          c.status + "' " + std::to_string(c.offset) + "/" + std::to_string(c.limit);
      ASSERT_TRUE(fast.has_value()) << label << ": " << fast.error();
      ASSERT_TRUE(slow.has_value()) << label << ": " << slow.error();
      // Without a text or age filter the duration total is the sum kept by the triggers, which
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
}

TEST_F(Summaries, RandomHistoriesMatchTheReferenceThroughEveryChange) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    raw_exec(db(), "DELETE FROM files; DELETE FROM jobs");
    fill_random(db(), random, 150);
    expect_same_as_reference();

    // The writes of a job's life, deletion of single entries, and direct updates.
    auto created = create_job(*storage_, {"/pics/new_a.jpg", "/pics/new_b.jpg", "/pics/new_a.jpg"},
                              json::parse_value(R"({"presetName":"Archive"})").value(), {});
    ASSERT_TRUE(created.has_value()) << created.error();
    ASSERT_TRUE(
        record_file_result(*storage_, *created, {.path = "/pics/new_a.jpg", .output = "/o/a.webp", .size = 5})
            .has_value());
    ASSERT_TRUE(
        record_file_result(*storage_, *created, {.path = "/pics/new_b.jpg", .error = "bad"}).has_value());
    expect_same_as_reference();
    ASSERT_TRUE(finish_job(*storage_, *created, "completed").has_value());
    auto draft = create_draft_job(*storage_, {"/pics/d.jpg"},
                                  json::parse_value(R"({"format":"png"})").value(), "holiday draft", "", {});
    ASSERT_TRUE(draft.has_value());
    ASSERT_TRUE(
        update_job_entry(*storage_, *draft, "t", "n", json::parse_value(R"({"format":"tiff"})").value())
            .has_value());
    std::string some = raw_value(db(), "SELECT min(id) FROM jobs WHERE status<>'running'");
    ASSERT_TRUE(delete_job(*storage_, std::stoll(some)).has_value());
    raw_exec(db(),
             "UPDATE files SET status='done' WHERE rowid%5=0; UPDATE jobs SET created_at=finished_at "
             "WHERE id%4=0 AND finished_at<>''; DELETE FROM files WHERE rowid%7=0; "
             "UPDATE jobs SET pipeline='{\"format\":\"png\",\"x\":'||id||'}',title='photo' WHERE id%6=0");
    expect_same_as_reference();

    // Recovery on the next start turns running jobs and their unfinished files interrupted.
    storage_.reset();
    auto reopened = open_storage(dir_.path("v.sqlite3"), true);
    ASSERT_TRUE(reopened.has_value()) << reopened.error();
    storage_ = *reopened;
    EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM jobs WHERE status='running'"), "0");
    expect_same_as_reference();
  }

  // Each stored pipeline text is one a job still has.
  EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM pipeline_texts"),
            raw_value(db(), "SELECT count(DISTINCT pipeline) FROM jobs"));
  ASSERT_TRUE(clear_job_history(*storage_).has_value());
  expect_same_as_reference();
  EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM job_stats"), "0");
  EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM history_totals"), "0");
  EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM pipeline_texts"), "0");

  ASSERT_TRUE(create_job(*storage_, {"/a.jpg"}, json::Value(json::Object()), {}).has_value());
  ASSERT_TRUE(wipe_storage(*storage_).has_value());
  EXPECT_EQ(raw_value(db(),
                      "SELECT (SELECT count(*) FROM job_stats)+(SELECT count(*) FROM history_totals)+"
                      "(SELECT count(*) FROM pipeline_texts)"),
            "0");
}

// The summaries a history may hold from an earlier version.
enum class Earlier { kNone, kWithoutPathTexts, kJobKeyedPathTexts, kJdIndex };

void expect_migrated(Earlier earlier);

TEST(SummaryMigration, ExistingHistoryIsSummedOnFirstOpening) {
  for (auto [earlier, label] : {std::pair{Earlier::kNone, "no summaries"},
                                {Earlier::kWithoutPathTexts, "summaries without path texts"},
                                {Earlier::kJobKeyedPathTexts, "path texts keyed by job id"},
                                {Earlier::kJdIndex, "jobs of a period indexed by time alone"}}) {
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
  raw_exec(db,
           "DROP TABLE job_stats; DROP TABLE history_totals; DROP TABLE pipeline_texts; DROP TABLE "
           "path_texts");
}

void expect_migrated(Earlier earlier) {
  velmora::testing::TempFolder dir;
  std::string path = dir.path("old.sqlite3");
  std::mt19937 random(7);
  {
    auto opened = open_storage(path, false);
    ASSERT_TRUE(opened.has_value());
    Connection& db = (*opened)->connection;
    if (earlier == Earlier::kWithoutPathTexts) {
      fill_random(db, random, 120);
      raw_exec(db, "DROP TABLE path_texts; DROP TRIGGER path_texts_file_move");
    } else if (earlier == Earlier::kJobKeyedPathTexts) {
      // Written by that version's own triggers, which the history then goes through.
      drop_summaries(db);
      raw_exec(db, file_text(std::string(VELMORA_STORAGE_TESTDATA) + "/job_keyed_path_texts.sql"));
      fill_random(db, random, 120);
      raw_exec(db,
               "UPDATE jobs SET created_at='2099-01-01T00:00:00.000Z' WHERE id%3=0; "
               "DELETE FROM files WHERE rowid%9=0");
      EXPECT_NE(raw_value(db, "SELECT count(*) FROM path_texts"), "0");
    } else if (earlier == Earlier::kJdIndex) {
      raw_exec(db, "DROP INDEX job_stats_period; CREATE INDEX job_stats_jd ON job_stats(jd)");
      fill_random(db, random, 120);
    } else {
      drop_summaries(db);
      fill_random(db, random, 120);
      EXPECT_EQ(raw_value(db, "SELECT count(*) FROM sqlite_master WHERE type='trigger'"), "0");
    }
  }
  auto reopened = open_storage(path, false);
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  Connection& db = (*reopened)->connection;
  EXPECT_EQ(raw_value(db, "SELECT count(*) FROM job_stats"), raw_value(db, "SELECT count(*) FROM jobs"));
  EXPECT_EQ(raw_value(db,
                      "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type='index' AND "
                      "tbl_name='job_stats' ORDER BY name)"),
            "job_stats_period,job_stats_pipeline");
  EXPECT_EQ(raw_value(db, "SELECT sum(jobs) FROM history_totals"),
            raw_value(db, "SELECT count(*) FROM jobs"));
  for (const auto& c : kCases) {
    auto fast = query_history_dashboard(**reopened, c.search, c.days, c.preset, c.status, c.offset, c.limit);
    auto slow =
        query_history_dashboard_by_scan(**reopened, c.search, c.days, c.preset, c.status, c.offset, c.limit);
    ASSERT_TRUE(fast && slow);
    EXPECT_EQ(json::to_text(*fast->find("items")), json::to_text(*slow->find("items")));
    EXPECT_EQ(fast->find("total")->as_u64(), slow->find("total")->as_u64());
    EXPECT_EQ(json::to_text(*fast->find("presets")), json::to_text(*slow->find("presets")));
  }
  EXPECT_EQ(text(load_history(**reopened, 10)), reference_history(db, 10));
}

// A connection without foreign keys may write a job's files before the job itself; its paths
// are searched with the job's time once it exists, and changing that time still works.
TEST_F(Summaries, FilesWrittenBeforeTheirJobAreSearchedInItsPeriod) {
  auto raw = testing::raw_open(dir_.path("v.sqlite3"));
  add_file(raw, 77, "/pics/Orphan.jpg", original("/pics/Orphan.jpg", 5), "NULL", "queued");
  add_job(raw, {.id = 77, .status = "completed"});
  for (int64_t days : {int64_t{0}, int64_t{30}}) {
    auto page = query_history_dashboard(*storage_, "orphan", days, "", "", 0, 10);
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_EQ(page->find("total")->as_u64(), 1u) << days;
  }
  raw_exec(raw, "UPDATE jobs SET created_at='' WHERE id=77");
  EXPECT_EQ(query_history_dashboard(*storage_, "orphan", 0, "", "", 0, 10)->find("total")->as_u64(), 1u);
  EXPECT_EQ(query_history_dashboard(*storage_, "orphan", 30, "", "", 0, 10)->find("total")->as_u64(), 0u);
}

// Texts the JSON functions cannot read fail the dashboard as the plain statement does, and
// only for as long as they are stored.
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.original) + " " + c.result + " " + c.change);
    raw_exec(db(), "DELETE FROM files; DELETE FROM jobs");
    for (int id = 1; id <= 3; ++id) add_job(db(), {.id = id, .status = "completed", .pipeline = "{}"});
    add_file(db(), 1, "a", c.original, c.result, "done");
    raw_exec(db(), c.change);
    add_file(db(), 3, "b", original("b", 9), "NULL", "done");
    auto fast = query_history_dashboard(*storage_, "", 0, "", "", 0, 1);
    auto slow = query_history_dashboard_by_scan(*storage_, "", 0, "", "", 0, 1);
    EXPECT_EQ(text(fast), text(slow));
    EXPECT_FALSE(fast.has_value());
    if (c.error) {
      EXPECT_EQ(text(fast), std::string("error: ") + c.error);
    }
    raw_exec(db(), "DELETE FROM files WHERE job_id=1; DELETE FROM jobs WHERE id=1");
    EXPECT_EQ(raw_value(db(), "SELECT sum(bad) FROM history_totals"), "0");
    expect_same_as_reference();
  }
}

}  // namespace
}  // namespace velmora::storage
