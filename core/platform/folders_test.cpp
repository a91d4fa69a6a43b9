/*
 * Checks the path rules on hand-made environments, so the results do not depend on the machine's
 * own variables, and checks folder creation inside a temporary folder. The path tests compare
 * exact text and need none of the named folders to exist.
 */
#include "core/platform/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/temp_folder.h"

namespace velmora::platform {
namespace {

// `env` is filled in field order: APPDATA, XDG_DATA_HOME, XDG_CACHE_HOME, HOME. `data` is nothing
// where no base is usable.
struct DataCase {
  const char* name;
  FolderEnvironment env;
  std::optional<std::string> data;
};

TEST(FoldersTest, DataFolderFallsBackFromAppdataToXdgToHome) {
  const DataCase cases[] = {
      {"appdata wins", {"/a", "/x", std::nullopt, "/h"}, "/a/pl.halvertin.velmora"},
      {"appdata with slash", {"/a/", std::nullopt, std::nullopt, "/h"}, "/a/pl.halvertin.velmora"},
      {"empty appdata", {"", "/x", std::nullopt, "/h"}, "/x/pl.halvertin.velmora"},
      {"appdata not utf-8", {"/a\xff", "/x", std::nullopt, "/h"}, "/x/pl.halvertin.velmora"},
      {"relative xdg ignored",
       {std::nullopt, "rel", std::nullopt, "/h"},
       "/h/.local/share/pl.halvertin.velmora"},
      {"home only", {std::nullopt, std::nullopt, std::nullopt, "/h"}, "/h/.local/share/pl.halvertin.velmora"},
      {"nothing", {std::nullopt, std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
      {"empty home", {std::nullopt, "", std::nullopt, ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(application_data_folder(c.env), c.data) << c.name;
  }
  // With only APPDATA set the log path still resolves, since it is derived from the data folder.
  EXPECT_EQ(application_log_folder({"/a", {}, {}, {}}), "/a/pl.halvertin.velmora/logs");
}

TEST(FoldersTest, CacheFolderIsPerUserAndNeverTheDataFolder) {
  EXPECT_EQ(application_cache_folder({"/a", {}, "/c", "/h"}), "/c/pl.halvertin.velmora");
  // A relative "c" is passed over for HOME, and the APPDATA value "/a" plays no part in the cache
  // path.
  EXPECT_EQ(application_cache_folder({"/a", {}, "c", "/h"}), "/h/.cache/pl.halvertin.velmora");
  EXPECT_EQ(application_cache_folder({"/a", {}, {}, {}}), std::nullopt);
}

TEST(FoldersTest, CreateFoldersMakesParentsAndRefusesAFileInTheWay) {
  velmora::testing::TempFolder folder;
  const std::string& root = folder.path();
  std::string deep = root + "/one/two/three";
  ASSERT_TRUE(create_folders(deep).has_value());
  EXPECT_TRUE(is_folder(deep));
  EXPECT_TRUE(create_folders(deep).has_value()) << "an existing folder is fine";

  // A plain file as a parent makes mkdir on "file" fail with EEXIST, which create_folders turns
  // into ENOTDIR, number 20 on Linux.
  folder.write("file", "x");
  auto refused = create_folders(root + "/file/sub");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Not a directory (os error 20)");
  EXPECT_FALSE(is_folder(root + "/file"));
}

}  // namespace
}  // namespace velmora::platform
