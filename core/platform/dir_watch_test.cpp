#include "core/platform/dir_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "core/platform/file_calls.h"
#include "core/platform/folder_listing.h"
#include "testing/temp_folder.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

// Counts the handler's calls and lets the test wait for the next one.
class Calls {
 public:
  DirWatchHandler handler() {
    return [this](const std::expected<void, std::string>& n) {
      std::lock_guard lock(mutex_);
      n ? ++changes_ : ++errors_;
      cv_.notify_all();
    };
  }
  int changes() {
    std::lock_guard lock(mutex_);
    return changes_;
  }
  // Waits until more than `seen` changes were reported.
  bool more_than(int seen, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return changes_ > seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int changes_ = 0;
  int errors_ = 0;
};

std::unique_ptr<DirWatcher> started(const std::string& folder, bool recursive, Calls& calls) {
  auto watcher = DirWatcher::create(calls.handler());
  EXPECT_TRUE(watcher.has_value());
  auto ok = (*watcher)->start(folder, recursive);
  EXPECT_TRUE(ok.has_value()) << ok.error();
  return std::move(*watcher);
}

TEST(DirWatcher, ReportsChangesOfTheFolderItself) {
  velmora::testing::TempFolder tree;
  fs::create_directories(tree.path("in/sub"));
  Calls calls;
  auto watcher = started(tree.path("in"), false, calls);
  EXPECT_TRUE(watcher->watching());
  tree.write("in/a.jpg", "x");
  ASSERT_TRUE(calls.more_than(0));
  const int before = calls.changes();
  fs::remove(tree.path("in/a.jpg"));
  ASSERT_TRUE(calls.more_than(before));
}

TEST(DirWatcher, RecursiveWatchesFoldersMadeAfterTheStart) {
  velmora::testing::TempFolder tree;
  fs::create_directories(tree.path("in/old"));
  Calls calls;
  auto watcher = started(tree.path("in"), true, calls);

  tree.write("in/old/a.jpg", "x");
  ASSERT_TRUE(calls.more_than(0));

  fs::create_directories(tree.path("in/new/deeper"));
  // Let the watcher take in the new folders: wait until it has been quiet for 300 ms.
  for (int i = 0; i < 50 && calls.more_than(calls.changes(), std::chrono::milliseconds(300)); ++i) {
  }
  const int seen = calls.changes();
  tree.write("in/new/deeper/c.jpg", "x");
  EXPECT_TRUE(calls.more_than(seen));
}

TEST(DirWatcher, NonRecursiveIgnoresFoldersBelow) {
  velmora::testing::TempFolder tree;
  fs::create_directories(tree.path("in/sub"));
  Calls calls;
  auto watcher = started(tree.path("in"), false, calls);
  tree.write("in/sub/a.jpg", "x");
  EXPECT_FALSE(calls.more_than(0, std::chrono::milliseconds(300)));
}

TEST(DirWatcher, StopsWatchingWhenTheFolderGoesAway) {
  velmora::testing::TempFolder tree;
  fs::create_directories(tree.path("in"));
  fs::create_directories(tree.path("in2"));
  Calls calls;
  auto removed = started(tree.path("in"), true, calls);
  Calls calls2;
  auto renamed = started(tree.path("in2"), false, calls2);
  fs::remove_all(tree.path("in"));
  fs::rename(tree.path("in2"), tree.path("elsewhere"));
  ASSERT_TRUE(calls.more_than(0));
  ASSERT_TRUE(calls2.more_than(0));
  for (int i = 0; i < 100 && (removed->watching() || renamed->watching()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(removed->watching());
  EXPECT_FALSE(renamed->watching());
}

TEST(DirWatcher, StartFailsForAMissingFolderOrAFile) {
  velmora::testing::TempFolder tree;
  tree.write("file", "x");
  for (const char* name : {"missing", "file"}) {
    Calls calls;
    auto watcher = DirWatcher::create(calls.handler());
    ASSERT_TRUE(watcher.has_value());
    auto ok = (*watcher)->start(tree.path(name), false);
    ASSERT_FALSE(ok.has_value()) << name;
    EXPECT_NE(ok.error().find("(os error"), std::string::npos) << ok.error();
  }
}

TEST(FolderListing, EntriesWithoutFollowingLinks) {
  velmora::testing::TempFolder tree;
  fs::create_directories(tree.path("in/sub"));
  tree.write("in/a.jpg", "x");
  fs::create_directory_symlink(tree.path("in/sub"), tree.path("in/link"));
  std::map<std::string, FolderEntry> seen;
  ASSERT_TRUE(visit_folder(tree.path("in"), [&](const FolderEntry& e) {
    seen[e.name] = e;
    return true;
  }));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen["sub"].is_directory);
  EXPECT_TRUE(seen["link"].is_link);
  EXPECT_FALSE(seen["link"].is_directory);
  EXPECT_EQ(seen["a.jpg"].size, 1u);
  EXPECT_EQ(seen["a.jpg"].path, tree.path("in/a.jpg"));
  EXPECT_GT(seen["a.jpg"].modified.seconds, 0);

  int visited = 0;
  ASSERT_TRUE(visit_folder(tree.path("in"), [&](const FolderEntry&) { return ++visited < 2; }));
  EXPECT_EQ(visited, 2);
  EXPECT_EQ(visit_folder(tree.path("missing"), [](const FolderEntry&) { return true; }).error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(check_listable(tree.path("missing")).error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(check_listable(tree.path("in")).has_value());
}

TEST(FolderListing, AnInjectedOpeningErrorReachesTheCallerAndEndsWithItsScope) {
  velmora::testing::TempFolder tree;
  fs::create_directories(tree.path("in"));
  tree.write("in/a.jpg", "x");
  std::vector<std::string> asked;
  {
    ScopedFileCalls calls({.open_folder = [&](const std::string& folder) -> std::expected<UniqueFd, int> {
      asked.push_back(folder);
      return std::unexpected(asked.size() == 1 ? EMFILE : EACCES);
    }});
    EXPECT_EQ(list_folder(tree.path("in")).error(), "Too many open files (os error 24)");
    EXPECT_EQ(check_listable(tree.path("in")).error(), "Permission denied (os error 13)");
  }
  EXPECT_EQ(asked, (std::vector<std::string>{tree.path("in"), tree.path("in")}));
  auto listed = list_folder(tree.path("in"));
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "a.jpg");
}

}  // namespace
}  // namespace velmora::platform
