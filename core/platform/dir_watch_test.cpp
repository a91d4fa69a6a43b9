/*
 * Runs the watcher on real temporary folders and checks what its handler and take_changes() tell,
 * then checks the folder listing by itself. The handler runs on the watcher's thread, so Calls
 * keeps its counts under a mutex and the tests wait on them with a time limit. One call may stand
 * for many events, so tests compare against a count taken earlier instead of expecting exact
 * numbers. Calls and any replaced system calls are declared before the watcher: it is then
 * destroyed first, which joins its thread while they still exist.
 */
#include "core/platform/dir_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "core/platform/file_calls.h"
#include "core/platform/folder_listing.h"
#include "testing/own_mounts.h"
#include "testing/temp_folder.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

// Counts the handler's calls and lets the test wait for the next one.
class Calls {
 public:
  // The returned handler holds a plain pointer to this object, which therefore has to outlive the
  // watcher.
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
  int errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  // Waits until `quiet` has passed without a change (at most 50 times); the changes then.
  int settled(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
    // Each pass takes the present count and waits for a higher one; the first pass that times out
    // ends the loop. With 300 ms that is 15 seconds at most.
    for (int i = 0; i < 50 && more_than(changes(), quiet); ++i) {
    }
    return changes();
  }
  // Waits until more than `seen` changes were reported.
  bool more_than(int seen, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so a change that came before this call counts at
    // once. Errors wake the wait too but do not satisfy it.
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
  // The message is evaluated only when the check fails, which is the only time error() may be
  // read.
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

  // The watcher may meet `deeper` while walking `new` or through an event from `new`, depending on
  // timing; both lead to a watch on it.
  fs::create_directories(tree.path("in/new/deeper"));
  // Let the watcher take in the new folders: wait until it has been quiet for 300 ms.
  for (int i = 0; i < 50 && calls.more_than(calls.changes(), std::chrono::milliseconds(300)); ++i) {
  }
  const int seen = calls.changes();
  tree.write("in/new/deeper/c.jpg", "x");
  EXPECT_TRUE(calls.more_than(seen));
}

// The watcher names what changed, so that a change costs what it touches: everything at first,
// then the files and folders that notifications named.
TEST(DirWatcher, TellsWhichPathsChanged) {
  velmora::testing::TempFolder tree;
  fs::create_directories(tree.path("in/old"));
  Calls calls;
  auto watcher = started(tree.path("in"), true, calls);
  // A new watcher starts with `everything` set, since nothing is known of the time before it;
  // taking the changes leaves an empty set behind.
  EXPECT_TRUE(watcher->take_changes().everything);
  EXPECT_FALSE(watcher->take_changes().everything);

  tree.write("in/old/a.jpg", "x");
  fs::create_directories(tree.path("in/new"));
  // Writing a file raises several events, so wait for them all, or a late one would show up in the
  // last, empty take.
  calls.settled();
  const DirChanges changes = watcher->take_changes();
  EXPECT_FALSE(changes.everything);
  // The set holds one entry per path however many events named it, and is sorted, so `new` comes
  // before `old/a.jpg`.
  EXPECT_THAT(changes.paths, ::testing::ElementsAre(tree.path("in/new"), tree.path("in/old/a.jpg")));
  EXPECT_TRUE(watcher->take_changes().paths.empty());
}

TEST(DirWatcher, NonRecursiveIgnoresFoldersBelow) {
  velmora::testing::TempFolder tree;
  fs::create_directories(tree.path("in/sub"));
  Calls calls;
  auto watcher = started(tree.path("in"), false, calls);
  tree.write("in/sub/a.jpg", "x");
  // Passing means waiting out the whole limit, so it is kept short.
  EXPECT_FALSE(calls.more_than(0, std::chrono::milliseconds(300)));
}

TEST(DirWatcher, StopsWatchingWhenTheFolderGoesAway) {
  velmora::testing::TempFolder tree;
  fs::create_directories(tree.path("in"));
  fs::create_directories(tree.path("in2"));
  Calls calls;
  auto removed = started(tree.path("in"), true, calls);
  // A second counter, so that each watcher has to report its own loss.
  Calls calls2;
  auto renamed = started(tree.path("in2"), false, calls2);
  fs::remove_all(tree.path("in"));
  fs::rename(tree.path("in2"), tree.path("elsewhere"));
  ASSERT_TRUE(calls.more_than(0));
  ASSERT_TRUE(calls2.more_than(0));
  // Any event on the folder counts as a change, so the calls above do not prove that watching()
  // has turned false; allow up to 100 times 20 ms.
  for (int i = 0; i < 100 && (removed->watching() || renamed->watching()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(removed->watching());
  EXPECT_FALSE(renamed->watching());
}

// A folder made while the user's inotify watches are used up (ENOSPC) cannot be watched yet. Its
// changes would go unheard, so until its watch can be added the watcher reports a change every
// retry, and afterwards it hears the folder like any other.
TEST(DirWatcher, AFolderBelowThatCannotBeWatchedYetIsTriedAgain) {
  velmora::testing::TempFolder tree;
  fs::create_directories(tree.path("in"));
  const std::string late = tree.path("in/late");
  // Set by the test and read on the watcher's thread, where folders that appear later get their
  // watches.
  std::atomic<bool> exhausted{false};
  // A copy of the real calls to forward to; going through file_calls() would lead back into the
  // replacement.
  const FileCalls system = system_file_calls();
  ScopedFileCalls seam({.add_watch = [&](int inotify, const std::string& folder,
                                         std::uint32_t mask) -> std::expected<int, int> {
    // The prefix matches `late` and `late/deeper`, while the root can still be watched.
    if (exhausted.load() && folder.starts_with(late)) return std::unexpected(ENOSPC);
    return system.add_watch(inotify, folder, mask);
  }});
  Calls calls;
  auto watcher = started(tree.path("in"), true, calls);

  exhausted = true;
  fs::create_directories(tree.path("in/late/deeper"));
  ASSERT_TRUE(calls.more_than(0));
  const int before = calls.changes();
  // The first retry comes in the same pass as the failure, the next ones 500 ms apart, so 1500 ms
  // leave room for at least two more reports.
  std::this_thread::sleep_for(3 * kUnwatchedRetry);
  EXPECT_GE(calls.changes() - before, 2) << "no change reported while the folder is not watched";
  // Only the first failure reaches the handler as an error; the retries drop theirs and report a
  // change instead.
  EXPECT_GE(calls.errors(), 1);

  exhausted = false;
  // Settling waits for just 300 ms of quiet, which fits between two retries 500 ms apart, so first
  // let a retry succeed.
  std::this_thread::sleep_for(2 * kUnwatchedRetry);
  const int watched = calls.settled();
  // With no folder left to retry, the watcher sleeps without a timeout and nothing may arrive for
  // two retry periods.
  EXPECT_FALSE(calls.more_than(watched, 2 * kUnwatchedRetry)) << "still retrying once watched";
  tree.write("in/late/deeper/a.jpg", "x");
  EXPECT_TRUE(calls.more_than(watched));
}

// A file system mounted over the watched folder hides the folder that holds the watch; one
// mounted over a folder below is watched in its place, and unmounted, the folder beneath again.
TEST(DirWatcher, AMountOverTheFolderOrOneBelowIsNoticed) {
  if (auto why = velmora::testing::own_mounts_unavailable()) GTEST_SKIP() << *why;
  velmora::testing::TempFolder tree;
  fs::create_directories(tree.path("plain"));
  fs::create_directories(tree.path("deep/sub"));
  auto outcome = velmora::testing::run_with_own_mounts(30, [&] {
    // Problems are gathered as text and handed back as the outcome, to be checked after the run;
    // an empty text means success.
    std::string failures;
    Calls plain_calls;
    auto plain = started(tree.path("plain"), false, plain_calls);
    failures += velmora::testing::mount_empty(tree.path("plain"));
    // No event comes from the hidden folder itself: the watcher wakes on the mount table and finds
    // that the path leads to another folder id.
    for (int i = 0; i < 100 && plain->watching(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (plain->watching()) failures += "a mount over the folder went unnoticed\n";

    Calls calls;
    auto deep = started(tree.path("deep"), true, calls);
    failures += velmora::testing::mount_empty(tree.path("deep/sub"));
    // Settle before writing, so that the new watch is in place and the mount's own notifications
    // are not taken for the write's.
    int seen = calls.settled();
    tree.write("deep/sub/on-the-mount.jpg", "x");
    if (!calls.more_than(seen)) failures += "a change on the file system mounted below went unheard\n";
    // Unmounting ends the watch on the mounted file system; the path is queued as unwatched and
    // retried at once, which reaches the folder beneath.
    failures += velmora::testing::unmount(tree.path("deep/sub"));
    seen = calls.settled();
    tree.write("deep/sub/beneath.jpg", "x");
    if (!calls.more_than(seen)) failures += "a change in the folder uncovered below went unheard\n";
    if (!deep->watching()) failures += "the folder itself counts as gone\n";
    return failures;
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, "");
}

TEST(DirWatcher, StartFailsForAMissingFolderOrAFile) {
  velmora::testing::TempFolder tree;
  tree.write("file", "x");
  // A missing path fails as not found, a plain file because the root's mask accepts directories
  // only.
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
  // A link to a folder must not count as a directory, or a recursive walk would follow it out of
  // the tree or round in circles.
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
  // The second visit returns false, so one of the three entries stays unseen; stopping early still
  // counts as success.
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
      // The path is recorded before the size is tested, so the first opening gets EMFILE and the
      // second EACCES.
      return std::unexpected(asked.size() == 1 ? EMFILE : EACCES);
    }});
    EXPECT_EQ(list_folder(tree.path("in")).error(), "Too many open files (os error 24)");
    EXPECT_EQ(check_listable(tree.path("in")).error(), "Permission denied (os error 13)");
  }
  // One request each: neither function tries again after a failed opening.
  EXPECT_EQ(asked, (std::vector<std::string>{tree.path("in"), tree.path("in")}));
  // The replacement ended with the block above, so this opens the real folder.
  auto listed = list_folder(tree.path("in"));
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "a.jpg");
}

}  // namespace
}  // namespace velmora::platform
