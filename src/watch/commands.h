#pragma once
// The bodies of the watch-folder commands that change what is watched, and the start of
// automation at launch.

#include <atomic>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "src/storage/storage.h"
#include "src/watch/messages.h"
#include "src/watch/watch_folder.h"
#include "src/watch/watch_host.h"

namespace velmora::watch {

inline constexpr std::size_t kMaxWatchFolders = 12;

// Replaces the stored list. Every entry is checked first (validation, then a repeated id), then
// the enabled ones against each other (no folder's output in another's source), so a refused
// list changes no markers; then each new or re-pointed entry gets fresh seen markers
// (empty with processExisting, else the folder as it is now); then, with the preference
// automationEnabled true, `running` is set; last the list is stored.
std::expected<void, std::string> set_watch_folders(storage::Storage& db, std::atomic<bool>& running,
                                                   const std::vector<WatchFolder>& folders);

// automationEnabled and automationOnStartup both exactly true.
bool automation_on_startup(const json::Value& preferences);

// `name` is exactly true in the preferences.
bool preference_true(const json::Value& preferences, std::string_view name);

// Sets `*host.running` from the preferences and starts the watch thread, which is never joined.
// A thread that cannot be started ends the program with "failed to spawn thread".
void start_automation(WatchHost host);

}  // namespace velmora::watch
