#include "core/platform/dir_watch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/platform/dir_watch_listing.h"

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

TEST(DirWatchListing, EntriesWithoutFollowingLinks) {
  Tree tree;
  fs::create_directories(tree.at("in/sub"));
  tree.write("in/a.jpg");
  fs::create_directory_symlink(tree.at("in/sub"), tree.at("in/link"));
  std::map<std::string, DirWatchEntry> seen;
  ASSERT_TRUE(list_dir_entries(tree.at("in"), [&](const DirWatchEntry& e) {
    seen[e.name] = e;
    return true;
  }));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen["sub"].is_directory);
  EXPECT_TRUE(seen["link"].is_link);
  EXPECT_FALSE(seen["link"].is_directory);
  EXPECT_EQ(seen["a.jpg"].size, 1u);
  EXPECT_GT(seen["a.jpg"].mtime_seconds, 0);

  int visited = 0;
  ASSERT_TRUE(list_dir_entries(tree.at("in"), [&](const DirWatchEntry&) { return ++visited < 2; }));
  EXPECT_EQ(visited, 2);
  EXPECT_FALSE(list_dir_entries(tree.at("missing"), [](const DirWatchEntry&) { return true; }));
  EXPECT_EQ(check_listable(tree.at("missing")).error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(check_listable(tree.at("in")).has_value());
}

}  // namespace
}  // namespace velmora::platform
