#include "src/shell/automation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/temp_folder.h"

namespace velmora::shell {
namespace {

// A copy of the module (as `cmake --install` makes one) or a link to it is not the build's file;
// only the build's own file, reached by any path, is.
TEST(AutomationTest, OnlyARequestingTestBuildRunningItsOwnFilesIsDriven) {
  velmora::testing::TempFolder folder;
  const std::string module = folder.write("build/velmora-window.so", "module");
  const std::string installed = folder.write("prefix/lib/velmora/velmora-window.so", "module");
  const std::string link = folder.path("build/link.so");
  ASSERT_EQ(::symlink(module.c_str(), link.c_str()), 0);
  const std::string_view build_files[] = {module, ""};
  const std::string odd_path = folder.path("build/../build/velmora-window.so");

  struct Case {
    const char* name;
    bool built_in, requested;
    std::string code_file;
    bool permitted;
  } cases[] = {
      {"test build, asked, build-tree module", true, true, module, true},
      {"release build, asked", false, true, module, false},
      {"test build, not asked", true, false, module, false},
      {"test build, installed copy", true, true, installed, false},
      {"test build, unknown own file", true, true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(automation_permitted({c.built_in, c.requested, c.code_file, build_files}), c.permitted);
  }
  // The build files are compared by their real paths.
  const std::string_view through_link[] = {link};
  EXPECT_TRUE(automation_permitted({true, true, module, through_link}));
  const std::string_view dotted[] = {odd_path};
  EXPECT_TRUE(automation_permitted({true, true, module, dotted}));
}

// This test program is neither of the build files: asked for automation, it takes the inspector
// variables out of its environment.
TEST(AutomationTest, ARefusedRequestLeavesNoInspectorVariable) {
  setenv("WEBKIT_INSPECTOR_SERVER", "127.0.0.1:1", 1);
  setenv("WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:2", 1);
  EXPECT_FALSE(take_automation_decision());
  EXPECT_EQ(std::getenv("WEBKIT_INSPECTOR_SERVER"), nullptr);
  EXPECT_EQ(std::getenv("WEBKIT_INSPECTOR_HTTP_SERVER"), nullptr);
}

}  // namespace
}  // namespace velmora::shell
