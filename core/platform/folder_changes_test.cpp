#include "core/platform/folder_changes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/platform/file_calls.h"
#include "testing/temp_folder.h"

namespace velmora::platform {
namespace {

using testing::TempFolder;

// Syncs that take a while and note when each began and ended, in one sequence with the changes.
struct SlowSyncs {
  std::mutex mutex;
  int clock = 0;                           // guarded by mutex
  std::vector<std::pair<int, int>> syncs;  // began, ended; guarded by mutex
  std::atomic<int> fail_with{0};

  int tick() {
    std::lock_guard lock(mutex);
    return ++clock;
  }

  FileCalls calls() {
    return FileCalls{.sync = [this](int) -> std::expected<void, int> {
      const int began = tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const int ended = tick();
      std::lock_guard lock(mutex);
      syncs.emplace_back(began, ended);
      if (const int code = fail_with.load()) return std::unexpected(code);
      return {};
    }};
  }
};

TEST(FolderChanges, ThreadsChangingOneFolderAtOnceShareSyncsThatBeganAfterTheirChanges) {
  TempFolder dir;
  SlowSyncs slow;
  ScopedFileCalls scope(slow.calls());
  constexpr int kThreads = 8;
  std::vector<int> noted(kThreads), returned(kThreads);
  std::vector<char> ok(kThreads);  // not vector<bool>: its elements share bytes the threads write at once
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // The change's place in the sequence is taken before it is noted, the return's after.
      noted[i] = slow.tick();
      const std::uint64_t change = note_folder_change(dir.path());
      ok[i] = make_change_durable(dir.path(), change).has_value();
      returned[i] = slow.tick();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(ok[i]);
    bool covered = false;
    for (const auto& [began, ended] : slow.syncs) covered |= began > noted[i] && ended < returned[i];
    EXPECT_TRUE(covered) << "thread " << i << " returned without a sync that began after its change";
  }
  // At most one sync under way, and one more for the changes that came during it.
  EXPECT_LE(slow.syncs.size(), 2u);
  for (std::size_t i = 1; i < slow.syncs.size(); ++i)
    EXPECT_GT(slow.syncs[i].first, slow.syncs[i - 1].second);
}

TEST(FolderChanges, ADurableChangeNeedsNoSyncAndAFailedSyncIsItsCallersError) {
  TempFolder dir;
  SlowSyncs slow;
  ScopedFileCalls scope(slow.calls());
  const std::uint64_t first = note_folder_change(dir.path());
  ASSERT_TRUE(make_change_durable(dir.path(), first));
  ASSERT_TRUE(make_change_durable(dir.path(), first));
  EXPECT_EQ(slow.syncs.size(), 1u) << "an already durable change synced again";

  slow.fail_with = EIO;
  const std::uint64_t second = note_folder_change(dir.path());
  EXPECT_EQ(make_change_durable(dir.path(), second).error(), EIO);
  slow.fail_with = 0;
  EXPECT_TRUE(make_change_durable(dir.path(), second)) << "the change is durable once a later sync succeeds";
  EXPECT_EQ(sync_folder_change(dir.path("missing")).error(), ENOENT);
}

}  // namespace
}  // namespace velmora::platform
