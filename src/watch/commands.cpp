/*
 * Changes the stored watch folders and starts the thread that works on them. set_watch_folders
 * checks the whole list before it writes, then uses the previously stored list to decide whose
 * seen markers survive. The two entry points share the running flag: start_automation sets it
 * either way, while set_watch_folders can only raise it.
 */
#include "src/watch/commands.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/base/status_macros.h"
#include "src/storage/runtime_preferences.h"
#include "src/storage/settings.h"
#include "src/watch/scan.h"
#include "src/watch/seen_markers.h"
#include "src/watch/validation.h"
#include "src/watch/watch_loop.h"

namespace velmora::watch {
namespace {

// The stored list before the call; absent, not a list, or unreadable as one: empty.
std::expected<std::vector<WatchFolder>, std::string> previous_list(storage::Storage& db) {
  // A storage error is passed on, whereas a value that does not read as folders counts as no
  // previous list.
  VELMORA_TRY(auto stored, storage::get_setting(db, kWatchFoldersKey));
  if (!stored) return std::vector<WatchFolder>{};
  auto list = watch_folders_from_value(*stored);
  return list ? std::move(*list) : std::vector<WatchFolder>{};
}

// Turning processExisting on fails the last condition (!true || false), so the markers are emptied
// and files already there become new; turning it off keeps them.
bool markers_kept(const WatchFolder& entry, const std::vector<WatchFolder>& previous) {
  for (const WatchFolder& old : previous) {
    if (old.id == entry.id && old.folder == entry.folder &&
        old.includeSubfolders == entry.includeSubfolders && (!entry.processExisting || old.processExisting)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool preference_true(const json::Value& preferences, std::string_view name) {
  const json::Value* v = preferences.find(name);
  return v != nullptr && v->is_bool() && v->as_bool();
}

bool automation_on_startup(const json::Value& preferences) {
  return preference_true(preferences, "automationEnabled") &&
         preference_true(preferences, "automationOnStartup");
}

std::expected<void, std::string> set_watch_folders(storage::Storage& db, std::atomic<bool>& running,
                                                   const std::vector<WatchFolder>& folders) {
  if (folders.size() > kMaxWatchFolders) return std::unexpected(std::string(kTooManyFolders));
  VELMORA_TRY(auto previous, previous_list(db));

  for (std::size_t i = 0; i < folders.size(); ++i) {
    VELMORA_RETURN_IF_ERROR(validate_watch_folder(folders[i]));
    for (std::size_t j = 0; j < i; ++j) {
      if (folders[j].id == folders[i].id) return std::unexpected(std::string(kDuplicateFolder));
    }
  }
  VELMORA_RETURN_IF_ERROR(check_folders_apart(folders));

  for (const WatchFolder& entry : folders) {
    if (markers_kept(entry, previous)) continue;
    FolderSnapshot markers;
    if (!entry.processExisting) markers = scan_watch_folder(entry.folder, entry.includeSubfolders);
    // A failed write returns before the list is stored, so the previous list stays in the
    // settings.
    VELMORA_RETURN_IF_ERROR(replace_seen_markers(db, seen_marker_key(entry.id), markers));
  }

  if (preference_true(storage::load_preferences(db), "automationEnabled")) running.store(true);
  return storage::put_setting(db, kWatchFoldersKey, watch_folders_to_value(folders));
}

void start_automation(WatchHost host) {
  // Set before the thread exists, so the loop's first read already sees the preferences.
  host.running->store(automation_on_startup(storage::load_preferences(*host.jobs.storage)));
  try {
    std::thread(run_watch_loop, std::move(host)).detach();
  } catch (...) {
    std::fputs("failed to spawn thread\n", stderr);
    std::fflush(stderr);
    // Ends at once without destructors or exit handlers, hence the explicit flush.
    std::_Exit(101);
  }
}

}  // namespace velmora::watch
