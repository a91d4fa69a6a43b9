/*
 * Checks the history dashboard through query_history_dashboard: the fields of a job, the filters,
 * the paging and the totals. Each test writes jobs and files with add_job and add_file, queries
 * through the fixture and compares either the ids, newest first, or the JSON text. The JSON
 * helpers below write their keys in a fixed order, because some tests compare whole records as
 * text.
 */
#include "src/storage/dashboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "core/json/parse.h"
#include "src/storage/test_support.h"

namespace velmora::storage {
namespace {

using testing::add_file;
using testing::add_job;

// Builds the JSON of a file's original record. The name is the part after the last slash; for a
// path without one, rfind gives npos, npos + 1 wraps to 0 and the whole path becomes the name.
std::string original(const std::string& path, uint64_t size, int width = 10, int height = 20) {
  std::string name = path.substr(path.rfind('/') + 1);
  return R"({"height":)" + std::to_string(height) + R"(,"name":")" + name + R"(","path":")" + path +
         R"(","size":)" + std::to_string(size) + R"(,"width":)" + std::to_string(width) + "}";
}

// Builds the JSON of a file's result; a null `output` gives a JSON null, not an empty string.
std::string result(const std::string& path, const char* output, uint64_t size) {
  std::string out = output ? std::string("\"") + output + "\"" : "null";
  return R"({"path":")" + path + R"(","output":)" + out + R"(,"size":)" + std::to_string(size) +
         R"(,"error":null,"outputs":[]})";
}

class Dashboard : public testing::StorageTest {
 protected:
  // The defaults filter nothing and ask for the largest page, so a test names only what it varies.
  // A failed query is recorded as a test failure and yields a JSON null, on which the lookups of
  // the caller cannot work.
  json::Value query(std::string_view search = "", int64_t days = 0, std::string_view preset = "",
                    std::string_view status = "", int64_t offset = 0, int64_t limit = 100) {
    auto page = query_history_dashboard(*storage_, search, days, preset, status, offset, limit);
    if (!page) ADD_FAILURE() << page.error();
    return page ? *page : json::Value();
  }
  std::vector<int64_t> ids(const json::Value& page) {
    std::vector<int64_t> out;
    for (const auto& item : page.find("items")->as_array()) out.push_back(item.find("id")->as_u64());
    return out;
  }
  std::vector<int64_t> ids_for(std::string_view search, std::string_view preset = "",
                               std::string_view status = "", int64_t days = 0) {
    return ids(query(search, days, preset, status));
  }
};

// Three files, two done and one failed, show which of them enter each figure.
TEST_F(Dashboard, SummaryColumnsSizesThumbnailAndDuration) {
  add_job(db(), {.id = 1,
                 .pipeline = R"({"format":"webp","presetName":"Web"})",
                 .title = "holiday",
                 .created_at = "2024-05-01T12:00:00.000Z",
                 .finished_at = "2024-05-01T12:01:30.500Z"});
  add_file(db(), 1, "/p/b.png", original("/p/b.png", 1000), result("/p/b.png", "/o/z.webp", 400), "done");
  add_file(db(), 1, "/p/a.png", original("/p/a.png", 500), result("/p/a.png", "/o/y.webp", 600), "done");
  add_file(db(), 1, "/p/c.png", original("/p/c.png", 70), result("/p/c.png", "/o/a.webp", 1), "error");

  json::Value page = query();
  const json::Value& item = page.find("items")->as_array().at(0);
  EXPECT_EQ(item.find("total")->as_u64(), 3u);
  EXPECT_EQ(item.find("done")->as_u64(), 2u);
  EXPECT_EQ(item.find("errors")->as_u64(), 1u);
  // Input counts all three files, 1000 + 500 + 70, but output only the done ones, 400 + 600.
  // Savings are also those of the done files: 600 for b.png and -100 for a.png, which grew, make
  // 500.
  EXPECT_EQ(item.find("inputSize")->as_u64(), 1570u);
  EXPECT_EQ(item.find("outputSize")->as_u64(), 1000u);
  EXPECT_EQ(item.find("saved")->as_u64(), 500u);
  EXPECT_NEAR(item.find("duration")->as_f64(), 90.5, 0.001);
  // Every file has an output, so the built candidate whose output sorts first wins.
  EXPECT_EQ(json::to_text(*item.find("thumbnail")),
            R"({"height":20,"name":"c.png","path":"/o/a.webp","width":10})");
  EXPECT_EQ(item.find("pipeline")->find("presetName")->as_string(), "Web");
  EXPECT_EQ(json::to_text(*page.find("stats")),
            R"({"duration":)" + json::to_text(item.find("duration")->as_f64()) +
                R"(,"errors":1,"processed":2,"saved":500,"successRate":66.66666666666666})");

  // A file without output makes the smallest original record the thumbnail.
  add_file(db(), 1, "/p/d.png", original("/p/d.png", 5), "NULL", "queued");
  // Both new records have size 5. As text they first differ at the height, where 1 sorts before
  // 20, so e.png wins although its path sorts after d.png.
  add_file(db(), 1, "/p/e.png", original("/p/e.png", 5, 1, 1), result("/p/e.png", nullptr, 0), "processing");
  EXPECT_EQ(json::to_text(*query().find("items")->as_array()[0].find("thumbnail")),
            original("/p/e.png", 5, 1, 1));
}

TEST_F(Dashboard, OutputsThatGrewGiveNegativeSavings) {
  add_job(db(), {.id = 1});
  add_file(db(), 1, "a", original("a", 100), result("a", "o", 150), "done");
  json::Value page = query();
  // 100 bytes in and 150 out: savings are signed and not cut off at zero, neither for the job nor
  // in the totals.
  EXPECT_EQ(page.find("items")->as_array()[0].find("saved")->as_i64(), -50);
  EXPECT_EQ(page.find("stats")->find("saved")->as_i64(), -50);
}

TEST_F(Dashboard, JobWithoutFilesAndUnfinishedJobs) {
  add_job(db(), {.id = 1, .status = "running", .pipeline = "[]"});
  json::Value page = query();
  const json::Value& item = page.find("items")->as_array().at(0);
  // The whole text is compared, so a missing, extra or reordered key fails too. Only createdAt is
  // taken from the answer itself, since the job gets the current time.
  EXPECT_EQ(json::to_text(item),
            R"({"createdAt":)" + json::to_text(*item.find("createdAt")) +
                R"(,"done":0,"duration":0.0,"errors":0,"finishedAt":"","id":1,"inputSize":0,"notes":"",)"
                R"("outputSize":0,"pipeline":[],"saved":0,"status":"running","thumbnail":null,"title":"",)"
                R"("total":0})");
  // With no file done or failed there is nothing to divide by, so the rate is null and not 0.
  EXPECT_TRUE(page.find("stats")->find("successRate")->is_null());
}

TEST_F(Dashboard, FinishedBeforeCreatedGivesZeroDuration) {
  add_job(db(),
          {.id = 1, .created_at = "2024-05-01T12:00:00.000Z", .finished_at = "2024-05-01T11:00:00.000Z"});
  // The difference is minus one hour, which is reported as 0.
  EXPECT_EQ(query().find("items")->as_array()[0].find("duration")->as_f64(), 0.0);
}

TEST_F(Dashboard, SearchUsesLikeWildcardsOverTitleNotesPipelineAndPaths) {
  add_job(db(), {.id = 1, .title = "Size 5x0 test"});
  add_job(db(), {.id = 2, .notes = "100% done"});
  add_job(db(), {.id = 3, .pipeline = R"({"output":"/srv/EXPORT"})"});
  add_job(db(), {.id = 4});
  add_file(db(), 4, "/home/u/Holiday.JPG", original("/home/u/Holiday.JPG", 1), "NULL", "queued");
  // The underscore stands for the x in "5x0", and the percent sign in "0%d" for everything between
  // the last 0 of "100% done" and its d. The two searches after these show that ASCII case is
  // ignored.
  EXPECT_THAT(ids_for("5_0"), ::testing::ElementsAre(1));
  EXPECT_THAT(ids_for("0%d"), ::testing::ElementsAre(2));
  EXPECT_THAT(ids_for("export"), ::testing::ElementsAre(3));
  EXPECT_THAT(ids_for("holiday.jpg"), ::testing::ElementsAre(4));
  EXPECT_THAT(ids_for("%"), ::testing::ElementsAre(4, 3, 2, 1));
  EXPECT_THAT(ids_for("nothing like it"), ::testing::IsEmpty());
}

TEST_F(Dashboard, SearchLengthIsCheckedBeforeTheLock) {
  // 512 bytes is the longest search accepted. The exception thrown inside with_connection below
  // then leaves the lock poisoned.
  EXPECT_TRUE(query_history_dashboard(*storage_, std::string(512, 'a'), 0, "", "", 0, 10).has_value());
  (void)with_connection(*storage_, [](Connection&) -> std::expected<void, std::string> { throw 1; });
  // With the lock already poisoned, getting the length error shows that the length is checked
  // first; the next call has a valid search and does reach the lock.
  EXPECT_EQ(query_history_dashboard(*storage_, std::string(513, 'a'), 0, "", "", 0, 10).error(),
            "Search is too long");
  EXPECT_EQ(query_history_dashboard(*storage_, "", 0, "", "", 0, 10).error(), platform::kPoisonedLock);
}

TEST_F(Dashboard, AgeLimitAndItsClamp) {
  add_job(db(), {.id = 1, .created_at = "1990-01-01T00:00:00.000Z"});
  add_job(db(), {.id = 2, .created_at = "1900-01-01T00:00:00.000Z"});
  add_job(db(), {.id = 3});  // now
  add_job(db(), {.id = 4, .created_at = "2100-01-01T00:00:00.000Z"});
  EXPECT_THAT(ids_for("", "", "", 0), ::testing::ElementsAre(4, 3, 2, 1));
  // A negative age is clamped to 0, which means no age limit.
  EXPECT_THAT(ids_for("", "", "", -3), ::testing::ElementsAre(4, 3, 2, 1));
  // The limit only bounds the past, so the job dated 2100 stays in.
  EXPECT_THAT(ids_for("", "", "", 1), ::testing::ElementsAre(4, 3));
  // 100000 days would reach 1900; clamped to 36500 (about 100 years) it does not.
  auto clamped = ids_for("", "", "", 100000);
  EXPECT_THAT(clamped, ::testing::Contains(1));
  EXPECT_THAT(clamped, ::testing::Not(::testing::Contains(2)));
  EXPECT_EQ(clamped, ids_for("", "", "", 36500));
}

TEST_F(Dashboard, PresetLabelsAndTheirFilter) {
  // An empty presetName falls back to the format, as a missing one does for job 3; job 4 has
  // neither and gets the empty label.
  add_job(db(), {.id = 1, .pipeline = R"({"presetName":"","format":"webp"})"});
  add_job(db(), {.id = 2, .pipeline = R"({"presetName":"Web optimized","format":"jpeg"})"});
  add_job(db(), {.id = 3, .pipeline = R"({"format":"png"})"});
  add_job(db(), {.id = 4, .pipeline = R"({})"});
  add_job(db(), {.id = 5, .pipeline = R"({"presetName":"Archive"})"});
  EXPECT_THAT(ids_for("", "webp"), ::testing::ElementsAre(1));
  EXPECT_THAT(ids_for("", "Web optimized"), ::testing::ElementsAre(2));
  // Job 2 has a name, so its format is not its label and does not find it.
  EXPECT_THAT(ids_for("", "jpeg"), ::testing::IsEmpty());
  // Presets cover the whole history, whatever the filters.
  json::Value page = query("no match at all");
  // Labels are sorted by bytes, which puts capitals before small letters.
  EXPECT_EQ(json::to_text(*page.find("presets")), R"(["","Archive","Web optimized","png","webp"])");
  EXPECT_EQ(page.find("total")->as_u64(), 0u);
}

TEST_F(Dashboard, StatusErrorsAlsoMatchesJobsWithAFailedFile) {
  add_job(db(), {.id = 1, .status = "completed"});
  add_file(db(), 1, "a", original("a", 1), result("a", nullptr, 0), "error");
  add_job(db(), {.id = 2, .status = "error"});
  add_job(db(), {.id = 3, .status = "errors"});
  add_job(db(), {.id = 4, .status = "completed"});
  // Job 1 is completed but has a failed file, so it answers to "errors" and to "completed" alike.
  // The other statuses are compared exactly: "error" finds job 2 alone.
  EXPECT_THAT(ids_for("", "", "errors"), ::testing::ElementsAre(3, 1));
  EXPECT_THAT(ids_for("", "", "error"), ::testing::ElementsAre(2));
  EXPECT_THAT(ids_for("", "", "completed"), ::testing::ElementsAre(4, 1));
}

TEST_F(Dashboard, PagingIsClampedAndTotalsCoverEveryMatch) {
  // One transaction around the loop, so that the inserts are committed together and not one by
  // one.
  testing::raw_exec(db(), "BEGIN");
  for (int id = 1; id <= 130; ++id) {
    add_job(db(), {.id = id});
    // Every fourth job fails: 32 of the 130 ids are divisible by 4, which leaves 98 done.
    add_file(db(), id, "a", original("a", 10), result("a", "o", 4), id % 4 == 0 ? "error" : "done");
  }
  testing::raw_exec(db(), "COMMIT");
  // A limit of 0 or below becomes 1, an offset below 0 becomes 0 and a limit of 500 becomes 100.
  EXPECT_EQ(ids(query("", 0, "", "", 0, 0)), std::vector<int64_t>{130});
  EXPECT_EQ(ids(query("", 0, "", "", 0, -7)), std::vector<int64_t>{130});
  EXPECT_EQ(ids(query("", 0, "", "", -3, 2)), (std::vector<int64_t>{130, 129}));
  EXPECT_EQ(ids(query("", 0, "", "", 0, 500)).size(), 100u);
  EXPECT_EQ(ids(query("", 0, "", "", 125, 10)), (std::vector<int64_t>{5, 4, 3, 2, 1}));
  // An offset just past the last job gives an empty page, while the count and the totals still
  // cover all the matches.
  json::Value beyond = query("", 0, "", "", 130, 10);
  EXPECT_TRUE(beyond.find("items")->as_array().empty());
  EXPECT_EQ(beyond.find("total")->as_u64(), 130u);
  const json::Value& stats = *beyond.find("stats");
  EXPECT_EQ(stats.find("processed")->as_u64(), 98u);
  EXPECT_EQ(stats.find("errors")->as_u64(), 32u);
  // Each done file saves 10 - 4 = 6 bytes; the failed ones add nothing.
  EXPECT_EQ(stats.find("saved")->as_u64(), 98u * 6);
  EXPECT_DOUBLE_EQ(stats.find("successRate")->as_f64(), 98.0 / 130.0 * 100.0);
}

TEST_F(Dashboard, SuccessRateOfThreeDoneAndOneFailed) {
  add_job(db(), {.id = 1});
  for (const char* path : {"a", "b", "c"})
    add_file(db(), 1, path, original(path, 1), result(path, "o", 1), "done");
  add_file(db(), 1, "d", original("d", 1), result("d", nullptr, 0), "error");
  add_job(db(), {.id = 2, .title = "queued only"});
  add_file(db(), 2, "q", original("q", 1), "NULL", "queued");
  // Three done out of four finished files make 75; the queued file of job 2 does not count, and
  // alone it gives null.
  EXPECT_EQ(query("").find("stats")->find("successRate")->as_f64(), 75.0);
  EXPECT_TRUE(query("queued only").find("stats")->find("successRate")->is_null());
}

TEST_F(Dashboard, BadRowAnywhereFailsTheQuery) {
  for (int id = 1; id <= 3; ++id) add_job(db(), {.id = id});
  add_file(db(), 1, "a", "not json", "NULL", "queued");
  // The damaged job is outside the requested page, and still fails the scan.
  auto page = query_history_dashboard(*storage_, "", 0, "", "", 0, 1);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error(), "malformed JSON");

  // The preset labels read every pipeline, so one that is not JSON fails the dashboard too.
  testing::raw_exec(db(), "DELETE FROM files; UPDATE jobs SET pipeline='{oops' WHERE id=2");
  // The files are gone by now, so the error can only come from the pipeline of job 2, which is not
  // on the page either.
  EXPECT_EQ(query_history_dashboard(*storage_, "", 0, "", "", 0, 1).error(), "malformed JSON");
}

}  // namespace
}  // namespace velmora::storage
