#include "src/watch/watch_loop.h"

#include <iterator>
#include <thread>
#include <vector>

#include "core/log/log.h"
#include "src/storage/runtime_preferences.h"
#include "src/storage/seen_marker_table.h"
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

constexpr std::string_view kLogTarget = "velmora::watch";

std::uint64_t whole_seconds(std::chrono::steady_clock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string watcher_key(const WatchFolder& folder) {
  return folder.folder + (folder.includeSubfolders ? ":true" : ":false");
}

// Keeps a snapshot that grew past the limit within it. Files already handled are left out first:
// the watcher names them again when they change. Only when every file left waits to be stable are
// the last of them left out, as a scan leaves out the files past the limit.
void bound_snapshot(FolderView& view, FolderPending& pending, std::size_t limit) {
  FolderSnapshot& snapshot = view.snapshot;
  if (snapshot.size() <= limit) return;
  view.gaps.cut = true;
  for (auto it = snapshot.begin(); it != snapshot.end() && snapshot.size() > limit;) {
    it = pending.contains(it->first) ? std::next(it) : snapshot.erase(it);
  }
  while (snapshot.size() > limit) {
    auto last = std::prev(snapshot.end());
    pending.erase(last->first);
    snapshot.erase(last);
  }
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
    views_.clear();
    deaf_.clear();  // switched on again, every watcher is armed anew
    return;
  }
  const std::vector<WatchFolder> folders = stored_list(db);
  std::unordered_set<std::string> enabled;
  for (const WatchFolder& f : folders) {
    if (f.enabled) enabled.insert(f.id);
  }
  retain_enabled_watchers(watchers_, enabled);
  std::erase_if(views_, [&](const auto& entry) { return !enabled.contains(entry.first); });
  std::erase_if(deaf_, [&](const auto& entry) { return !enabled.contains(entry.first); });
  for (std::string& id : channel_->drain()) dirty_.insert(std::move(id));
  for (const WatchFolder& f : folders) {
    if (f.enabled) handle_folder(f);
  }
}

void WatchLoop::handle_folder(const WatchFolder& folder) {
  if (auto valid = validate_watch_folder(folder); !valid) {
    emit_watch_status(host_, watch_status_payload(folder.id, "error", json::Value(valid.error())));
    return;
  }
  if (folder.detection != "events") deaf_.erase(folder.id);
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
  std::string key = watcher_key(folder);
  auto existing = watchers_.find(folder.id);
  // A watcher whose folder was deleted or moved away hears nothing more: it is replaced, so
  // that a folder made again under the same path is watched.
  const bool kept =
      existing != watchers_.end() && existing->second.key == key && existing->second.watcher->watching();
  if (kept) return dirty_.contains(folder.id);
  const SteadyTime t = now();
  auto deaf = deaf_.find(folder.id);
  const bool arming = deaf == deaf_.end() || deaf->second.key != key;
  // Starting walks the whole tree to watch it: a watcher that could not be had is tried again no
  // more often than a polling folder is scanned.
  if (!arming && whole_seconds(t - deaf->second.tried) < folder.pollingInterval) return false;
  // One that no longer hears the folder, or hears another, holds what the new one may need.
  if (existing != watchers_.end()) watchers_.erase(existing);
  auto watcher =
      host_.start_watcher(folder.folder, folder.includeSubfolders, forward_watch_event(channel_, folder.id));
  if (watcher) {
    if (!arming) {
      log::write(log::Level::Info, kLogTarget,
                 "watch folder " + folder.id +
                     ": its change watcher started; the folder is no longer scanned on a timer");
      emit_watch_status(host_, watch_status_payload(folder.id, "watching", nullptr));
    }
    deaf_.erase(folder.id);
    watchers_[folder.id] = FolderWatcher{std::move(key), std::move(*watcher)};
    dirty_.insert(folder.id);
    return true;
  }
  if (arming) {
    log::write(log::Level::Warn, kLogTarget,
               "watch folder " + folder.id + ": no change watcher can be had (" + watcher.error() +
                   "); the folder is scanned every " + std::to_string(folder.pollingInterval) +
                   " s until one starts");
  }
  deaf_[folder.id] = DeafFolder{std::move(key), t};
  emit_watch_status(host_, watch_status_payload(folder.id, "scanning", json::Value(watcher.error())));
  // A polling scan: should the folder be switched to polling, its next scan is an interval on.
  poll_times_[folder.id] = t;
  return true;
}

platform::DirWatcher* WatchLoop::live_watcher(const WatchFolder& folder) {
  if (folder.detection != "events") return nullptr;
  auto found = watchers_.find(folder.id);
  if (found == watchers_.end() || !found->second.watcher->watching()) return nullptr;
  if (found->second.key != watcher_key(folder)) return nullptr;
  return found->second.watcher.get();
}

std::optional<std::set<std::string>> WatchLoop::refresh_snapshot(const WatchFolder& folder, FolderView& view,
                                                                 FolderPending& pending, bool whole) {
  // Candidates are looked at on every scan, as a whole scan would: a change the watcher has not
  // passed on yet must not make one look stable.
  std::set<std::string> waiting;
  for (const auto& entry : pending) waiting.insert(entry.first);
  if (platform::DirWatcher* watcher = live_watcher(folder)) {
    // A new watcher tells everything at first, so a view it did not see grow is never used.
    platform::DirChanges changes = watcher->take_changes();
    changes.paths.insert(waiting.begin(), waiting.end());
    std::set<std::string> touched;
    bool cut = false;
    if (!whole && !changes.everything && !view.gaps.unread &&
        rescan_paths(view.snapshot, folder.folder, folder.includeSubfolders, changes.paths, touched, cut,
                     host_.snapshot_limit)) {
      view.gaps.cut = view.gaps.cut || cut;
      // Below the limit again, the files it left out may fit: only a new scan finds them.
      if (!view.gaps.cut || view.snapshot.size() >= host_.snapshot_limit) return touched;
    }
  }
  view.snapshot = scan_watch_folder(folder.folder, folder.includeSubfolders, view.gaps, host_.snapshot_limit);
  if (view.gaps.cut) {
    // The limit may have left out files waiting to be stable: those that are still there stay.
    std::set<std::string> touched;
    bool cut = false;
    (void)rescan_paths(view.snapshot, folder.folder, folder.includeSubfolders, waiting, touched, cut,
                       host_.snapshot_limit);
  }
  return std::nullopt;
}

void WatchLoop::scan(const WatchFolder& folder) {
  FolderView& view = views_[folder.id];
  FolderPending& pending = pending_[folder.id];
  // Read again only when another writer (the watch-folder commands) may have changed them.
  const std::uint64_t generation = seen_markers_generation();
  const bool markers_stale = !view.markers_read || view.markers_generation != generation;
  // New markers, or processModified switched: every file is a candidate again or no longer, so
  // each is looked at, and a snapshot the limit cut is taken anew for the files it left out.
  const bool everything_again = markers_stale || view.process_modified != folder.processModified;
  std::optional<std::set<std::string>> touched =
      refresh_snapshot(folder, view, pending, everything_again && view.gaps.cut);
  const FolderSnapshot& snapshot = view.snapshot;

  const std::string marker_key = seen_marker_key(folder.id);
  if (markers_stale) {
    // Markers that cannot be read count as none for this scan, and are read again at the next.
    auto read = storage::load_seen_markers(*host_.jobs.storage, marker_key);
    view.markers = read ? std::move(*read) : FolderSnapshot{};
    view.markers_generation = generation;
    view.markers_read = read.has_value();
  }
  if (everything_again) touched.reset();
  view.process_modified = folder.processModified;
  const FolderSnapshot& markers = view.markers;

  std::erase_if(pending, [&](const auto& entry) { return !snapshot.contains(entry.first); });

  const SteadyTime t = now();
  bool candidate_found = false;
  std::vector<std::string> ready;
  auto consider = [&](const std::string& path, const std::string& signature) {
    auto marker = markers.find(path);
    const bool candidate = marker == markers.end() || (folder.processModified && marker->second != signature);
    if (!candidate) return;
    candidate_found = true;
    auto [entry, inserted] = pending.try_emplace(path, PendingFile{signature, t});
    if (!inserted && entry->second.signature != signature) entry->second = PendingFile{signature, t};
    if (whole_seconds(t - entry->second.first_seen) >= folder.stabilityDelay) ready.push_back(path);
  };
  if (touched) {
    for (const std::string& path : *touched) {
      if (auto file = snapshot.find(path); file != snapshot.end()) consider(file->first, file->second);
    }
  } else {
    for (const auto& [path, signature] : snapshot) consider(path, signature);
  }
  if (!candidate_found) dirty_.erase(folder.id);
  if (!ready.empty()) run_job(folder, view, pending, ready);
  bound_snapshot(view, pending, host_.snapshot_limit);
}

void WatchLoop::run_job(const WatchFolder& folder, FolderView& view, FolderPending& pending,
                        const std::vector<std::string>& ready) {
  const FolderSnapshot& snapshot = view.snapshot;
  // Markers are dropped only when the snapshot holds the whole folder.
  const bool whole_folder = !view.gaps.cut && !view.gaps.unread;
  const FolderSnapshot gone = whole_folder ? markers_gone(view.markers, snapshot) : FolderSnapshot{};
  const AutomaticJobOutcome outcome =
      run_automatic_job(host_, folder, snapshot, gone, seen_marker_key(folder.id), ready, pending);
  if (outcome != AutomaticJobOutcome::kRan) return;
  // The job wrote the markers as below (of the files that left `pending`); when anyone else wrote them
  // meanwhile, or the write failed, the generation moved and they are read again.
  for (const auto& [path, signature] : gone) {
    if (auto marker = view.markers.find(path); marker != view.markers.end() && marker->second == signature)
      view.markers.erase(marker);
  }
  for (const std::string& path : ready) {
    if (!pending.contains(path)) view.markers[path] = snapshot.at(path);
  }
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
