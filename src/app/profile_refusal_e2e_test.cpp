// Sources whose ICC profile is large, or past a limit, through the real program's command-line
// mode, in every container, given alone and in a folder: a file converts or fails as a result of
// its own (its line, its history row, the job's count and exit code), never vanishes as "not an
// image".

#include <gtest/gtest.h>
#include <lcms2.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "core/engine/messages.h"
#include "core/engine/profile_fixtures.h"
#include "core/engine/tagged_files.h"
#include "core/json/parse.h"
#include "src/app/test_support.h"
#include "src/storage/history.h"
#include "src/storage/jobs.h"
#include "src/storage/storage.h"
#include "testing/temp_folder.h"
#include "testing/write_file.h"

namespace velmora::app {
namespace {

using engine::testing::Bytes;

// Per source path, the error text of its finished result line ("" for an output).
std::map<std::string, std::string> results_of(const std::string& out) {
  std::map<std::string, std::string> results;
  // Only text closed by a newline is read, so an unfinished last line is ignored. Lines that are
  // not JSON, or whose type is not "result", are passed over.
  for (std::size_t at = 0, next; (next = out.find('\n', at)) != std::string::npos; at = next + 1) {
    auto line = json::parse_value(out.substr(at, next - at));
    const json::Value* type = line ? line->find("type") : nullptr;
    if (type == nullptr || !type->is_string() || type->as_string() != "result") continue;
    const json::Value& entry = *line->find("entry");
    const json::Value* error = entry.find("error");
    // A null output marks a failure. A failed entry without an error text adds nothing to the map,
    // so the comparison with the expected paths fails instead of taking it for a conversion.
    if (!entry.find("output")->is_null()) {
      results[entry.find("path")->as_string()] = "";
    } else if (error != nullptr && error->is_string()) {
      results[entry.find("path")->as_string()] = error->as_string();
    }
  }
  return results;
}

// Holds one temporary root with its data folder and pipeline file. Every run in a test shares
// them, so the history grows by one job a run and job ids tell the runs apart.
class ProfileRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testing::test_environment(root_.path());
    data_ = root_.path("appdata/pl.halvertin.velmora");
    // mkdir makes one level only, so the parent has to come first.
    ASSERT_EQ(::mkdir(root_.path("appdata").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    json::Value pipeline = testing::pipeline_value(root_.path("out"));
    json::Object runtime;
    runtime.insert("metadata", "basic");
    runtime.insert("preserveColorProfile", true);
    pipeline.as_object().insert("runtime", std::move(runtime));
    pipeline_ = root_.path("p.json");
    velmora::testing::write_file(pipeline_, json::to_text(pipeline));
  }

  testing::ProcessResult run(const std::string& input) {
    return testing::run_process(VELMORA_PROGRAM, {"--cli", "--pipeline", pipeline_, "--input", input}, env_);
  }

  // The statuses and error texts of the history's file rows of job `id`, by path.
  std::map<std::string, std::string> rows_of(std::int64_t id) {
    auto db = storage::open_storage(data_ + "/vantaloop.sqlite3", false);
    EXPECT_TRUE(db.has_value());
    // An ASSERT cannot be used in a function that returns a value; the empty map lets the caller's
    // comparison fail without touching a missing database.
    if (!db) return {};
    auto report = storage::load_job_report(**db, id);
    EXPECT_TRUE(report.has_value()) << report.error();
    std::map<std::string, std::string> rows;
    if (!report) return rows;
    for (const auto& file : report->find("files")->as_array()) {
      const json::Value* result = file.find("result");
      // The result may be absent or not an object, and then the row is its bare status. A
      // converted file reads "done", a failed one "error: " and its text.
      const json::Value* error = result && result->is_object() ? result->find("error") : nullptr;
      rows[file.find("original")->find("path")->as_string()] =
          file.find("status")->as_string() + (error && error->is_string() ? ": " + error->as_string() : "");
    }
    return rows;
  }

  velmora::testing::TempFolder root_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::string data_;
  std::string pipeline_;
};

TEST_F(ProfileRefusalTest, EachFileConvertsOrFailsAsItsOwnResult) {
  const Bytes p3 = engine::testing::display_p3_profile();
  struct Case {
    const char* name;
    Bytes profile;
    std::string error;  // "" when the file converts
  };
  // The sizes are bytes written as shifts: 19 << 19 is 9,961,472, or 9.5 MiB, which a whole number
  // shifted by 20 cannot give. 30 MiB must convert and 40 MiB must not, so the size limit is held
  // between them.
  const Case cases[] = {
      {"9.5 MiB of measurement data",
       engine::testing::padded_profile(p3, std::size_t{19} << 19, cmsSigCharTargetTag), ""},
      {"30 MiB", engine::testing::padded_profile(p3, std::size_t{30} << 20), ""},
      {"a table past the limit", engine::testing::rgb_table_profile(4.3, 255),
       std::string(engine::kIccProfileTableLargerThanLimit)},
      {"40 MiB", engine::testing::padded_profile(p3, std::size_t{40} << 20),
       std::string(engine::kIccProfileLargerThanLimit)},
  };
  // The id of the last job run, counting from 1 in a fresh history. It must go up once for each
  // run, or rows_of reads another run's job.
  std::int64_t job = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count has grown since the last case, so the folder name is new: with four containers a
    // case takes five jobs, giving in-0, in-5, in-10 and in-15.
    const std::string folder = root_.path(std::string("in-") + std::to_string(job));
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::map<std::string, std::string> expected_lines, expected_rows;
    for (const auto& container : engine::testing::tagged_containers()) {
      const std::string path = folder + "/" + container.name;
      velmora::testing::write_file(path, container.make(c.profile));
      expected_lines[path] = c.error;
      expected_rows[path] = c.error.empty() ? "done" : "error: " + c.error;
    }
    const int code = c.error.empty() ? 0 : 1;
    for (const auto& [path, error] : expected_lines) {
      SCOPED_TRACE(path + " alone");
      const testing::ProcessResult alone = run(path);
      EXPECT_EQ(alone.code, code) << alone.err;
      EXPECT_EQ(results_of(alone.out), (std::map<std::string, std::string>{{path, error}})) << alone.out;
      EXPECT_EQ(rows_of(++job), (std::map<std::string, std::string>{{path, expected_rows[path]}}));
    }
    SCOPED_TRACE("in a folder");
    const testing::ProcessResult together = run(folder);
    EXPECT_EQ(together.code, code) << together.err;
    if (code != 0) {
      // The count goes up only below, hence the + 1: in the third case 14 jobs came before, and
      // the message names 15. The fixed 4 needs tagged_containers() to hold four entries.
      EXPECT_EQ(together.err, "4 files failed; inspect history job " + std::to_string(job + 1) + "\n");
    }
    EXPECT_EQ(results_of(together.out), expected_lines) << together.out;
    EXPECT_EQ(rows_of(++job), expected_rows);
  }
}

}  // namespace
}  // namespace velmora::app
