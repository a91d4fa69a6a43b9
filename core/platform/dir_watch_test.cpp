#include "core/platform/dir_watch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/platform/file_calls.h"
#include "core/platform/folder_listing.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

class Tree {
 public:
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "velmora-dirwatch-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string at(const std::string& relative) const { return root_ + "/" + relative; }
  void write(const std::string& relative) const { std::ofstream(at(relative)) << "x"; }

 private:
  std::string root_;
};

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
  Tree tree;
  fs::create_directories(tree.at("in/sub"));
  Calls calls;
  auto watcher = started(tree.at("in"), false, calls);
  EXPECT_TRUE(watcher->watching());
  tree.write("in/a.jpg");
  ASSERT_TRUE(calls.more_than(0));
  const int before = calls.changes();
  fs::remove(tree.at("in/a.jpg"));
  ASSERT_TRUE(calls.more_than(before));
}

TEST(DirWatcher, RecursiveWatchesFoldersMadeAfterTheStart) {
  Tree tree;
  fs::create_directories(tree.at("in/old"));
  Calls calls;
  auto watcher = started(tree.at("in"), true, calls);

  tree.write("in/old/a.jpg");
  ASSERT_TRUE(calls.more_than(0));

  fs::create_directories(tree.at("in/new/deeper"));
  // Let the watcher take in the new folders: wait until it has been quiet for 300 ms.
  for (int i = 0; i < 50 && calls.more_than(calls.changes(), std::chrono::milliseconds(300)); ++i) {
  }
  const int seen = calls.changes();
  tree.write("in/new/deeper/c.jpg");
  EXPECT_TRUE(calls.more_than(seen));
}

TEST(DirWatcher, NonRecursiveIgnoresFoldersBelow) {
  Tree tree;
  fs::create_directories(tree.at("in/sub"));
  Calls calls;
  auto watcher = started(tree.at("in"), false, calls);
  tree.write("in/sub/a.jpg");
  EXPECT_FALSE(calls.more_than(0, std::chrono::milliseconds(300)));
}

TEST(DirWatcher, StopsWatchingWhenTheFolderGoesAway) {
  Tree tree;
  fs::create_directories(tree.at("in"));
  fs::create_directories(tree.at("in2"));
  Calls calls;
  auto removed = started(tree.at("in"), true, calls);
  Calls calls2;
  auto renamed = started(tree.at("in2"), false, calls2);
  fs::remove_all(tree.at("in"));
  fs::rename(tree.at("in2"), tree.at("elsewhere"));
  ASSERT_TRUE(calls.more_than(0));
  ASSERT_TRUE(calls2.more_than(0));
  for (int i = 0; i < 100 && (removed->watching() || renamed->watching()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(removed->watching());
  EXPECT_FALSE(renamed->watching());
}

TEST(DirWatcher, StartFailsForAMissingFolderOrAFile) {
  Tree tree;
  tree.write("file");
  for (const char* name : {"missing", "file"}) {
    Calls calls;
    auto watcher = DirWatcher::create(calls.handler());
    ASSERT_TRUE(watcher.has_value());
    auto ok = (*watcher)->start(tree.at(name), false);
    ASSERT_FALSE(ok.has_value()) << name;
    EXPECT_NE(ok.error().find("(os error"), std::string::npos) << ok.error();
  }
}

TEST(FolderListing, EntriesWithoutFollowingLinks) {
  Tree tree;
  fs::create_directories(tree.at("in/sub"));
  tree.write("in/a.jpg");
  fs::create_directory_symlink(tree.at("in/sub"), tree.at("in/link"));
  std::map<std::string, FolderEntry> seen;
  ASSERT_TRUE(visit_folder(tree.at("in"), [&](const FolderEntry& e) {
    seen[e.name] = e;
    return true;
  }));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen["sub"].is_directory);
  EXPECT_TRUE(seen["link"].is_link);
  EXPECT_FALSE(seen["link"].is_directory);
  EXPECT_EQ(seen["a.jpg"].size, 1u);
  EXPECT_EQ(seen["a.jpg"].path, tree.at("in/a.jpg"));
  EXPECT_GT(seen["a.jpg"].modified.seconds, 0);

  int visited = 0;
  ASSERT_TRUE(visit_folder(tree.at("in"), [&](const FolderEntry&) { return ++visited < 2; }));
  EXPECT_EQ(visited, 2);
  EXPECT_EQ(visit_folder(tree.at("missing"), [](const FolderEntry&) { return true; }).error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(check_listable(tree.at("missing")).error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(check_listable(tree.at("in")).has_value());
}

TEST(FolderListing, AnInjectedOpeningErrorReachesTheCallerAndEndsWithItsScope) {
  Tree tree;
  fs::create_directories(tree.at("in"));
  tree.write("in/a.jpg");
  std::vector<std::string> asked;
  {
    ScopedFileCalls calls({.open_folder = [&](const std::string& folder) -> std::expected<UniqueFd, int> {
      asked.push_back(folder);
      return std::unexpected(asked.size() == 1 ? EMFILE : EACCES);
    }});
    EXPECT_EQ(list_folder(tree.at("in")).error(), "Too many open files (os error 24)");
    EXPECT_EQ(check_listable(tree.at("in")).error(), "Permission denied (os error 13)");
  }
  EXPECT_EQ(asked, (std::vector<std::string>{tree.at("in"), tree.at("in")}));
  auto listed = list_folder(tree.at("in"));
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "a.jpg");
}

}  // namespace
}  // namespace velmora::platform
