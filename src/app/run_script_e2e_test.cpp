// scripts/run.sh as a new user runs it: from a folder of their own, with paths relative to it, on
// an account whose data folder does not exist yet. It runs the program under test as built
// (VELMORA_SKIP_BUILD), so that the script's own steps are what is tested.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/json/parse.h"
#include "src/app/test_support.h"
#include "testing/temp_folder.h"
#include "testing/write_file.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::RunOptions;
using velmora::testing::TempFolder;

const std::string kRunScript = std::string(VELMORA_SOURCE_DIR) + "/scripts/run.sh";

TEST(RunScriptTest, CommandLineModeInTheCallersFolderOnAFreshAccount) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;  // below the case's folder
    std::string data;                                      // the data folder the run must use
  };
  const Case cases[] = {
      {"home only", {{"HOME", "home"}}, "home/.local/share/pl.halvertin.velmora"},
      {"XDG_DATA_HOME", {{"HOME", "home"}, {"XDG_DATA_HOME", "xdg"}}, "xdg/pl.halvertin.velmora"},
      {"APPDATA first",
       {{"HOME", "home"}, {"XDG_DATA_HOME", "xdg"}, {"APPDATA", "appdata"}},
       "appdata/pl.halvertin.velmora"},
  };
  TempFolder root;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = root.path(c.name);
    const std::string work = base + "/work";
    fs::create_directories(work + "/in");
    fs::create_directories(base + "/home");
    testing::write_png(work + "/in/a.png");
    testing::write_png(work + "/top.png");
    json::Value pipeline = testing::pipeline_value("out");
    velmora::testing::write_file(work + "/p.json", json::to_text(pipeline));

    std::vector<std::pair<std::string, std::string>> env = {
        {"BUILD_DIR", fs::path(VELMORA_PROGRAM).parent_path().string()},
        {"VELMORA_SKIP_BUILD", "1"},
        {"XDG_CACHE_HOME", base + "/cache"}};
    for (const auto& [name, below] : c.env) env.emplace_back(name, base + "/" + below);
    RunOptions options;
    options.cwd = work;
    for (const char* name : {"APPDATA", "XDG_DATA_HOME"}) {
      bool given = false;
      for (const auto& [set, value] : c.env) given = given || set == name;
      if (!given) options.unset.emplace_back(name);
    }
    ASSERT_FALSE(fs::exists(base + "/" + c.data));

    // "." is the caller's folder, not the repository.
    ProcessResult listed = testing::run_process(
        "/bin/bash", {kRunScript, "--cli", "--pipeline", "p.json", "--input", ".", "--dry-run"}, env,
        options);
    EXPECT_EQ(listed.code, 0) << listed.err;
    auto line = json::parse_value(listed.out);
    ASSERT_TRUE(line.has_value()) << listed.out;
    std::vector<std::string> paths;
    for (const auto& p : line->find("paths")->as_array()) paths.push_back(fs::path(p.as_string()).filename());
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"a.png", "top.png"})) << listed.out;

    ProcessResult run = testing::run_process(
        "/bin/bash", {kRunScript, "--cli", "--pipeline", "p.json", "--input", "in"}, env, options);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(fs::is_regular_file(work + "/out/a-velmora.png")) << "the output folder is the caller's out/";
    EXPECT_TRUE(fs::is_regular_file(base + "/" + c.data + "/vantaloop.sqlite3")) << run.err;
    EXPECT_FALSE(fs::exists(base + "/out"));
  }
}

}  // namespace
}  // namespace velmora::app
