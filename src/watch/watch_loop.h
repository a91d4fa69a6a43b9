#pragma once
// The watch thread: passes about every 500 ms that reread the preferences, the running flag and
// the stored list, keep one change watcher per enabled "events" folder, scan the folders that
// changed or whose polling time has come, and hand files that kept their signature for the
// folder's stability delay to run_automatic_job.

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "src/watch/automatic_job.h"
#include "src/watch/change_channel.h"
#include "src/watch/scan.h"
#include "src/watch/watch_host.h"

namespace velmora::watch {

inline constexpr std::chrono::milliseconds kPassInterval{500};

// The change watcher of one enabled "events" folder and the key it was made for: the folder
// text, ":", and "true" or "false" for includeSubfolders.
struct FolderWatcher {
  std::string key;
  std::unique_ptr<platform::DirWatcher> watcher;
};

// What the thread knows of a folder between its scans: the snapshot of its last scan (for an
// "events" folder kept up to date from what its watcher names, so that a change costs what it
// touches rather than a walk of the folder) and its seen markers as last read. Above the limit of
// a scan the snapshot leaves out files already handled, not those that changed since.
struct FolderView {
  FolderSnapshot snapshot;
  ScanGaps gaps;  // what the snapshot leaves out of the folder
  bool process_modified = false;
  FolderSnapshot markers;
  std::uint64_t markers_generation = 0;
  bool markers_read = false;
};

// The watch thread's own tables, by folder id.
using FolderWatchers = std::unordered_map<std::string, FolderWatcher>;
using DirtyFolders = std::unordered_set<std::string>;
using PendingFiles = std::unordered_map<std::string, FolderPending>;
using PollTimes = std::unordered_map<std::string, SteadyTime>;
// An "events" folder whose watcher could not be had: the watcher key it was tried for, and when.
// Until one starts, the folder is scanned as a polling folder is.
struct DeafFolder {
  std::string key;
  SteadyTime tried;
};
using DeafFolders = std::unordered_map<std::string, DeafFolder>;
using FolderViews = std::unordered_map<std::string, FolderView>;

// The handler of one folder's watcher: every change sends the id into the channel; a
// notification that carries an error is dropped.
platform::DirWatchHandler forward_watch_event(std::shared_ptr<ChangeChannel> channel, std::string id);

// Drops, and so stops, every watcher whose folder id is not in `enabled`.
void retain_enabled_watchers(FolderWatchers& watchers, const std::unordered_set<std::string>& enabled);

class WatchLoop {
 public:
  explicit WatchLoop(WatchHost host);

  // One pass, without the sleep that comes before it.
  void run_pass();

  // Sleep, pass, until `stop` is requested; an escaping error ends only its pass.
  void run(std::stop_token stop);

  std::size_t watcher_count() const { return watchers_.size(); }

 private:
  void handle_folder(const WatchFolder& folder);
  // False when the folder is not to be scanned in this pass. An "events" folder whose watcher
  // cannot be had is scanned as a polling folder is: at once when it is armed (the first active
  // pass, automation switched on, its folder or includeSubfolders changed, its watcher lost), then
  // every pollingInterval, each time after its watcher was tried again.
  bool events_due(const WatchFolder& folder);
  bool polling_due(const WatchFolder& folder);
  void scan(const WatchFolder& folder);
  // run_automatic_job over the ready files, and the view's markers brought up to date with its write.
  void run_job(const WatchFolder& folder, FolderView& view, FolderPending& pending,
               const std::vector<std::string>& ready);
  // Brings the view's snapshot up to date (taken anew when `whole`); the paths that may have
  // changed (every candidate is pending once seen, so they are among them), or nothing when the
  // folder was scanned whole.
  std::optional<std::set<std::string>> refresh_snapshot(const WatchFolder& folder, FolderView& view,
                                                        FolderPending& pending, bool whole);
  // The watcher of an "events" folder that hears it now; null when there is none.
  platform::DirWatcher* live_watcher(const WatchFolder& folder);
  SteadyTime now() const;

  WatchHost host_;
  std::shared_ptr<ChangeChannel> channel_ = std::make_shared<ChangeChannel>();
  FolderWatchers watchers_;
  DirtyFolders dirty_;
  PendingFiles pending_;
  PollTimes poll_times_;
  DeafFolders deaf_;
  FolderViews views_;
};

// The body of the watch thread: sleep, pass, for ever.
void run_watch_loop(WatchHost host);

}  // namespace velmora::watch
