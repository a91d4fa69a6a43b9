// Summaries damaged in the file byte by byte: every answer of the dashboard and the history
// stays the one of the statements over every row, and deleting and clearing the history work.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/json/parse.h"
#include "src/storage/dashboard.h"
#include "src/storage/history.h"
#include "src/storage/job_summaries.h"
#include "src/storage/jobs.h"
#include "src/storage/test_support.h"
#include "testing/temp_folder.h"

namespace velmora::storage {
namespace {

using testing::raw_exec;
using testing::raw_rows;
using testing::raw_value;

struct Case {
  const char* search;
  int64_t days;
  const char* preset;
  const char* status;
  int64_t offset;
};

const Case kCases[] = {{"", 0, "", "", 0},    {"", 0, "", "", 1500},    {"x", 0, "", "", 0},
                       {"img", 0, "", "", 0}, {"job 2", 0, "", "", 10}, {"", 0, "P1", "errors", 0},
                       {"", 30, "", "", 0},   {"sesja", 0, "", "", 0}};

// 3,000 jobs of two files each over 40 days, three presets, every tenth job failed, titles,
// notes and a folder of a session now and then.
void write_history(const std::string& path) {
  auto opened = open_storage(path, false);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  Connection& db = (*opened)->connection;
  raw_exec(
      db,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000) "
      "INSERT INTO jobs(id,created_at,status,pipeline,title,notes,finished_at) SELECT i,"
      "strftime('%Y-%m-%dT%H:%M:%fZ','now','-'||(i%40)||' days'),CASE WHEN i%10=0 THEN 'error' ELSE "
      "'completed' END,'{\"format\":\"webp\",\"presetName\":\"P'||(i%3)||'\"}','Job '||i,"
      "CASE WHEN i%7=0 THEN 'x marks '||i ELSE '' END,"
      "strftime('%Y-%m-%dT%H:%M:%fZ','now','-'||(i%40)||' days','+'||(i%60)||' seconds') FROM n;"
      "INSERT INTO files SELECT id,CASE WHEN id%50=0 THEN '/pics/sesja/' ELSE '/pics/' "
      "END||'IMG_'||id||'_'||f"
      "||'.jpg','{\"height\":1,\"name\":\"n\",\"path\":\"p\",\"size\":'||(1000+id)||',\"width\":1}',"
      "'{\"path\":\"p\",\"output\":\"/o/'||id||'_'||f||'.webp\",\"size\":'||(id+f)||',\"error\":null,"
      "\"outputs\":[]}',CASE WHEN id%9=0 AND f=1 THEN 'error' ELSE 'done' END FROM jobs,(SELECT 1 f UNION "
      "SELECT 2)");
  for (;;) {
    auto more = seal_job_summaries(**opened);
    ASSERT_TRUE(more.has_value()) << more.error();
    if (!*more) break;
  }
  raw_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
}

std::string text(const std::expected<json::Value, std::string>& value) {
  return value ? json::to_text(*value) : "error: " + value.error();
}

// Every case and two history pages against the statements over every row; the page cases name
// the damage that broke them.
void expect_answers_as_reference(Storage& storage, Connection& db, const std::string& damage) {
  for (const auto& c : kCases) {
    auto fast = query_history_dashboard(storage, c.search, c.days, c.preset, c.status, c.offset, 25);
    auto slow = query_history_dashboard_by_scan(storage, c.search, c.days, c.preset, c.status, c.offset, 25);
    ASSERT_TRUE(fast.has_value()) << damage << ": " << fast.error();
    ASSERT_TRUE(slow.has_value()) << damage << ": " << slow.error();
    // Summed by groups the duration may round apart from the sum in page order.
    json::Value a = *fast, b = *slow;
    double da = a.find("stats")->find("duration")->as_f64(),
           db_ = b.find("stats")->find("duration")->as_f64();
    EXPECT_NEAR(da, db_, 1e-9 * std::fabs(db_)) << damage;
    for (json::Value* page : {&a, &b}) {
      *page->as_object().find("stats")->as_object().find("duration") = json::Value(0.0);
    }
    EXPECT_EQ(json::to_text(a), json::to_text(b))
        << damage << ", case '" << c.search << "' " << c.preset << " " << c.status << " " << c.offset;
  }
  for (int64_t offset : {int64_t{0}, int64_t{1500}}) {
    auto statement = prepare_bound(
        db,
        "SELECT "
        "j.id,j.created_at,j.status,j.pipeline,count(f.path),sum(f.status='done'),sum(f.status='error'),"
        "j.title,j.notes,j.error,j.worker_pid,j.finished_at FROM jobs j LEFT JOIN files f ON f.job_id=j.id "
        "GROUP BY j.id ORDER BY j.id DESC LIMIT 50 OFFSET ?1",
        offset);
    ASSERT_TRUE(statement.has_value());
    auto rows = read_rows(*statement, read_history_row);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(text(load_history(storage, offset)), json::to_text(json::Value(json::Array(std::move(*rows)))))
        << damage << ", history at " << offset;
  }
}

class DamagedSummaries : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pristine_ = new velmora::testing::TempFolder();
    write_history(pristine_->path("h.sqlite3"));
    auto db = testing::raw_open(pristine_->path("h.sqlite3"));
    for (const auto& row :
         raw_rows(db, "SELECT pageno FROM dbstat WHERE name LIKE 'summary%' ORDER BY pageno")) {
      pages_.push_back(std::stoll(row));
    }
    page_size_ = std::stoll(raw_value(db, "PRAGMA page_size"));
  }
  static void TearDownTestSuite() {
    delete pristine_;
    pristine_ = nullptr;
  }

  // A copy of the sealed history.
  std::string copy() {
    std::string path = dir_.path("h.sqlite3");
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    std::filesystem::copy_file(pristine_->path("h.sqlite3"), path);
    return path;
  }

  // Flips one bit of the file.
  static void flip(const std::string& path, int64_t at, int bit) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(at);
    char byte = 0;
    file.get(byte);
    file.seekp(at);
    file.put(static_cast<char>(byte ^ (1 << bit)));
  }

  // The answers, then a deletion and the clearing of the history.
  void expect_sound(const std::string& path, const std::string& damage) {
    auto storage = open_storage(path, false);
    ASSERT_TRUE(storage.has_value()) << damage << ": " << storage.error();
    Connection& db = (*storage)->connection;
    expect_answers_as_reference(**storage, db, damage);
    // What the upkeep does then: the damaged blocks and tables are sealed anew.
    for (int step = 0; step < 1000; ++step) {
      auto more = seal_job_summaries(**storage);
      ASSERT_TRUE(more.has_value()) << damage << ": " << more.error();
      if (!*more) break;
    }
    expect_answers_as_reference(**storage, db, damage + ", sealed again");
    auto deleted = delete_job(**storage, 1234);
    EXPECT_TRUE(deleted.has_value()) << damage << ": " << deleted.error();
    auto cleared = clear_job_history(**storage);
    EXPECT_TRUE(cleared.has_value()) << damage << ": " << cleared.error();
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM jobs"), "0");
  }

  static velmora::testing::TempFolder* pristine_;
  static std::vector<int64_t> pages_;
  static int64_t page_size_;
  velmora::testing::TempFolder dir_;
};

velmora::testing::TempFolder* DamagedSummaries::pristine_ = nullptr;
std::vector<int64_t> DamagedSummaries::pages_;
int64_t DamagedSummaries::page_size_ = 4096;

// Before: 3 of 20 such flips gave wrong answers (a search's count, processed jobs, an extra
// preset label) while integrity_check said "ok", and kept giving them after sealing.
TEST_F(DamagedSummaries, SingleBitFlipsInTheirPagesNeverChangeAnAnswer) {
  ASSERT_GT(pages_.size(), 20u);
  std::mt19937_64 random(20261216);
  for (int n = 0; n < 30; ++n) {
    int64_t page = pages_[random() % pages_.size()];
    int64_t at = (page - 1) * page_size_ + static_cast<int64_t>(random() % page_size_);
    int bit = static_cast<int>(random() % 8);
    std::string path = copy();
    flip(path, at, bit);
    expect_sound(path, "bit " + std::to_string(bit) + " of byte " + std::to_string(at) + " (page " +
                           std::to_string(page) + ")");
    if (HasFatalFailure()) return;
  }
}

// Before: zeroed grams made a search pass over the block's jobs (1981 jobs for "img" of 1994);
// a damaged page of the noted changes made every deletion and clearing fail as "malformed".
TEST_F(DamagedSummaries, ZeroedGramsAndAnUnreadablePageOfChanges) {
  {
    std::string path = copy();
    {
      auto db = testing::raw_open(path);
      raw_exec(db,
               "UPDATE summary_blocks SET grams=zeroblob(length(grams)) WHERE last_id=(SELECT last_id FROM "
               "summary_blocks ORDER BY last_id LIMIT 1 OFFSET 40)");
    }
    expect_sound(path, "zeroed grams");
  }
  std::string path = copy();
  {
    // Changes noted in many sealed blocks, then the page that holds them overwritten.
    auto db = testing::raw_open(path);
    raw_exec(db, "UPDATE jobs SET title=title||'!' WHERE id%13=0; PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_NE(raw_value(db, "SELECT count(*) FROM summary_changes"), "0");
  }
  std::vector<int64_t> changes;
  {
    auto db = testing::raw_open(path);
    for (const auto& row : raw_rows(db, "SELECT pageno FROM dbstat WHERE name='summary_changes'")) {
      changes.push_back(std::stoll(row));
    }
  }
  ASSERT_FALSE(changes.empty());
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((changes.back() - 1) * page_size_ + 8);
    std::string garbage(64, '\x7f');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  expect_sound(path, "a page of summary_changes overwritten");
}

// A search does not hash again the values it found sound before, while no other connection has
// written the file: values damaged by another connection's write since are still found.
TEST_F(DamagedSummaries, DamageWrittenByAnotherConnectionAfterAReadIsFound) {
  const struct {
    const char* damage;
    const char* sql;
  } kDamage[] = {
      {"grams whose bits are zeroed",
       "UPDATE summary_blocks SET grams=CAST(substr(grams,1,length(grams)-1152)||zeroblob(1152) AS BLOB) "
       "WHERE "
       "last_id=(SELECT last_id FROM summary_blocks ORDER BY last_id LIMIT 1 OFFSET 40)"},
      {"pipeline texts that another search matches",
       "UPDATE summary_pipelines SET text=replace(text,'webp','sesja')"},
      {"a paths blob whose names no longer match",
       "UPDATE summary_block_data SET paths=CAST(replace(CAST(paths AS TEXT),'img','xyz') AS BLOB) WHERE "
       "last_id=(SELECT last_id FROM summary_blocks ORDER BY last_id LIMIT 1 OFFSET 40)"},
  };
  for (const auto& d : kDamage) {
    std::string path = copy();
    auto storage = open_storage(path, false);
    ASSERT_TRUE(storage.has_value()) << storage.error();
    Connection& db = (*storage)->connection;
    expect_answers_as_reference(**storage, db, std::string(d.damage) + ", before");
    {
      auto other = testing::raw_open(path);
      raw_exec(other, d.sql);
      ASSERT_NE(raw_value(other, "SELECT changes()"), "0") << d.damage;
    }
    expect_answers_as_reference(**storage, db, d.damage);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace velmora::storage
