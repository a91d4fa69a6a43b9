#include "core/platform/folder_changes.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/platform/file_sync.h"

namespace velmora::platform {
namespace {

struct FolderState {
  std::uint64_t noted = 0;    // changes noted so far
  std::uint64_t durable = 0;  // changes covered by a successful sync
  bool syncing = false;       // a sync is under way
};

struct Folders {
  std::mutex mutex;
  std::condition_variable synced;
  // Never erased: a process writes into few folders.
  std::unordered_map<std::string, std::unique_ptr<FolderState>> states;  // guarded by mutex

  FolderState& state(const std::string& folder) {
    auto& slot = states[folder];
    if (!slot) slot = std::make_unique<FolderState>();
    return *slot;
  }
};

Folders& folders() {
  static Folders* all = new Folders;  // used by pool threads until the process exits
  return *all;
}

}  // namespace

std::uint64_t note_folder_change(const std::string& folder) {
  Folders& all = folders();
  std::lock_guard lock(all.mutex);
  return ++all.state(folder).noted;
}

std::expected<void, int> make_change_durable(const std::string& folder, std::uint64_t change) {
  Folders& all = folders();
  std::unique_lock lock(all.mutex);
  FolderState& state = all.state(folder);
  for (;;) {
    if (state.durable >= change) return {};
    if (state.syncing) {
      // A sync under way may have begun before the change: wait for it, then look again.
      all.synced.wait(lock);
      continue;
    }
    state.syncing = true;
    const std::uint64_t covered = state.noted;
    lock.unlock();
    auto synced = sync_folder(folder);
    lock.lock();
    state.syncing = false;
    if (synced && covered > state.durable) state.durable = covered;
    all.synced.notify_all();
    // The others whose change it covered see the failure as no sync and try their own.
    if (!synced) return synced;
  }
}

std::expected<void, int> sync_folder_change(const std::string& folder) {
  return make_change_durable(folder, note_folder_change(folder));
}

std::expected<void, int> sync_noted_changes() {
  std::vector<std::pair<std::string, std::uint64_t>> pending;
  {
    Folders& all = folders();
    std::lock_guard lock(all.mutex);
    for (const auto& [folder, state] : all.states) {
      if (state->noted > state->durable) pending.emplace_back(folder, state->noted);
    }
  }
  std::expected<void, int> first;
  for (const auto& [folder, change] : pending) {
    if (auto durable = make_change_durable(folder, change); !durable && first) first = durable;
  }
  return first;
}

}  // namespace velmora::platform
