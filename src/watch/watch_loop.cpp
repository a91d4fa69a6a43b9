#include "src/watch/watch_loop.h"

#include <thread>
#include <vector>

#include "src/storage/runtime_preferences.h"
#include "src/storage/settings.h"
#include "src/watch/commands.h"
#include "src/watch/scan.h"
#include "src/watch/seen_markers.h"
#include "src/watch/validation.h"

namespace velmora::watch {
namespace {

std::vector<WatchFolder> stored_list(storage::Storage& db) {
  auto stored = storage::get_setting(db, kWatchFoldersKey);
  if (!stored || !*stored) return {};
  auto list = watch_folders_from_value(**stored);
  return list ? std::move(*list) : std::vector<WatchFolder>{};
}

std::uint64_t whole_seconds(std::chrono::steady_clock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

platform::DirWatchHandler forward_watch_event(std::shared_ptr<ChangeChannel> channel, std::string id) {
  return [channel = std::move(channel),
          id = std::move(id)](const std::expected<void, std::string>& notification) {
    if (!notification) return;
    try {
      channel->send(id);
    } catch (...) {
      // A failed send is dropped, like a notification that carries an error.
    }
  };
}

void retain_enabled_watchers(FolderWatchers& watchers, const std::unordered_set<std::string>& enabled) {
  std::erase_if(watchers, [&](const auto& entry) { return !enabled.contains(entry.first); });
}

WatchLoop::WatchLoop(WatchHost host) : host_(std::move(host)) {
  if (!host_.start_watcher) host_.start_watcher = start_dir_watcher;
}

SteadyTime WatchLoop::now() const {
  return host_.now ? host_.now() : std::chrono::steady_clock::now();
}

void WatchLoop::run_pass() {
  storage::Storage& db = *host_.jobs.storage;
  const bool active =
      preference_true(storage::load_preferences(db), "automationEnabled") && host_.running->load();
  if (!active) {
    watchers_.clear();
    return;
  }
  const std::vector<WatchFolder> folders = stored_list(db);
  std::unordered_set<std::string> enabled;
  for (const WatchFolder& f : folders) {
    if (f.enabled) enabled.insert(f.id);
  }
  retain_enabled_watchers(watchers_, enabled);
  for (std::string& id : channel_->drain()) dirty_.insert(std::move(id));
  for (const WatchFolder& f : folders) {
    if (f.enabled) handle_folder(f);
  }
}

void WatchLoop::handle_folder(const WatchFolder& folder) {
  if (auto valid = validate_watch_folder(folder); !valid) {
    emit_watch_status(host_, json::Value(json::Object::from_members(
                                 {{"error", valid.error()}, {"id", folder.id}, {"status", "error"}})));
    return;
  }
  const bool due = folder.detection == "events" ? events_due(folder) : polling_due(folder);
  if (due) scan(folder);
}

bool WatchLoop::polling_due(const WatchFolder& folder) {
  const SteadyTime t = now();
  if (auto last = poll_times_.find(folder.id);
      last != poll_times_.end() && whole_seconds(t - last->second) < folder.pollingInterval) {
    return false;
  }
  poll_times_[folder.id] = t;
  return true;
}

bool WatchLoop::events_due(const WatchFolder& folder) {
  std::string key = folder.folder + (folder.includeSubfolders ? ":true" : ":false");
  auto existing = watchers_.find(folder.id);
  // A watcher whose folder was deleted or moved away hears nothing more: it is replaced, so
  // that a folder made again under the same path is watched.
  const bool kept =
      existing != watchers_.end() && existing->second.key == key && existing->second.watcher->watching();
  if (kept) return dirty_.contains(folder.id);
  // Starting walks the whole tree to watch it; a watcher that failed is tried again no more
  // often than a polling folder is scanned.
  const SteadyTime t = now();
  auto failed = watcher_failures_.find(folder.id);
  if (failed == watcher_failures_.end() || whole_seconds(t - failed->second) >= folder.pollingInterval) {
    auto watcher = host_.start_watcher(folder.folder, folder.includeSubfolders,
                                       forward_watch_event(channel_, folder.id));
    if (watcher) {
      watcher_failures_.erase(folder.id);
      watchers_[folder.id] = FolderWatcher{std::move(key), std::move(*watcher)};
      dirty_.insert(folder.id);
      return true;
    }
    watcher_failures_[folder.id] = t;
  }
  // Until a watcher hears it, the folder is scanned as in polling mode.
  return polling_due(folder);
}

void WatchLoop::scan(const WatchFolder& folder) {
  bool complete = false;
  const FolderSnapshot snapshot = scan_watch_folder(folder.folder, folder.includeSubfolders, complete);
  const std::string marker_key = seen_marker_key(folder.id);
  const FolderSnapshot markers = read_seen_markers(*host_.jobs.storage, marker_key);
  FolderPending& pending = pending_[folder.id];
  std::erase_if(pending, [&](const auto& entry) { return !snapshot.contains(entry.first); });

  const SteadyTime t = now();
  bool candidate_found = false;
  std::vector<std::string> ready;
  for (const auto& [path, signature] : snapshot) {
    auto marker = markers.find(path);
    const bool candidate = marker == markers.end() || (folder.processModified && marker->second != signature);
    if (!candidate) continue;
    candidate_found = true;
    auto [entry, inserted] = pending.try_emplace(path, PendingFile{signature, t});
    if (!inserted && entry->second.signature != signature) entry->second = PendingFile{signature, t};
    if (whole_seconds(t - entry->second.first_seen) >= folder.stabilityDelay) ready.push_back(path);
  }
  if (!candidate_found) dirty_.erase(folder.id);
  if (!ready.empty())
    run_automatic_job(host_, folder, snapshot, complete, markers, marker_key, ready, pending);
}

void WatchLoop::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::this_thread::sleep_for(kPassInterval);
    if (stop.stop_requested()) break;
    try {
      run_pass();
    } catch (...) {
      // The thread must outlive any one pass; the next pass starts afresh from storage.
    }
  }
}

void run_watch_loop(WatchHost host) {
  WatchLoop loop(std::move(host));
  loop.run(std::stop_token{});  // a token without a source: never stops
}

}  // namespace velmora::watch
