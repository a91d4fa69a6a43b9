#pragma once
// DirWatcher: a change watcher on one folder built on inotify. Started recursively it watches
// every folder below as well (links not followed), adding folders that appear later; its
// handler is called on the watcher's own thread.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/platform/file_status.h"
#include "core/platform/process_io.h"

namespace velmora::platform {

// One notification: success for a change (one call may stand for many changes), or an error the
// watcher met, such as a folder below that could not be watched.
using DirWatchHandler = std::function<void(const std::expected<void, std::string>& notification)>;

// What changed under the watched folder since it was last asked: the paths that notifications
// named (files, and folders below that appeared or left), or everything when the watcher cannot
// tell which (notifications lost, a file system mounted or unmounted, folders not watched yet).
struct DirChanges {
  bool everything = false;
  std::set<std::string> paths;
};

// Beyond this many paths at once the changes count as everything.
inline constexpr std::size_t kMaxChangedPaths = 10'000;

// How often a folder below that could not be watched is tried again; until it is watched, the
// handler hears of a change this often, since changes inside it go unnoticed.
inline constexpr std::chrono::milliseconds kUnwatchedRetry{500};

class DirWatcher {
 public:
  // The system's error text when no inotify instance can be had.
  static std::expected<std::unique_ptr<DirWatcher>, std::string> create(DirWatchHandler handler);

  DirWatcher(const DirWatcher&) = delete;
  DirWatcher& operator=(const DirWatcher&) = delete;
  // Stops the notification thread; the handler is not called after this returns.
  ~DirWatcher();

  // Watches `folder` itself (followed when it is a link) and, when `recursive`, every folder
  // below it, then starts the notification thread. Called once. Fails with the system's error
  // text when the folder, or a folder below it, cannot be watched for want of resources.
  std::expected<void, std::string> start(const std::string& folder, bool recursive);

  // False once the watched folder itself was deleted, moved away, unmounted or covered by a
  // file system mounted over its path: from then on no change under its path is noticed.
  bool watching() const { return watching_.load(); }

  // The changes since the last call (everything at the first), and forgets them.
  DirChanges take_changes();

 private:
  struct Watched {
    std::string path;
    FileId id;  // of the folder when its watch was added: a mount over the path changes it
  };

  DirWatcher(DirWatchHandler handler, UniqueFd inotify, UniqueFd wake, UniqueFd mounts);
  // Watches `folder` and the folders below it. While starting, the first folder that cannot be
  // watched fails it all; later, such folders are kept in `unwatched_` and the first error returned.
  std::expected<void, std::string> add_tree(const std::string& folder, bool starting);
  void forget_tree(const std::string& folder);
  // Watches again the folders below whose path now leads elsewhere; tells whether there were any.
  bool rewatch_covered();
  void run();
  bool read_events(bool& changed);
  void report(const std::expected<void, std::string>& added);
  void note_changed(std::string path);
  void note_everything();
  void note_everything_locked();

  DirWatchHandler handler_;
  UniqueFd inotify_;
  UniqueFd wake_;    // eventfd written by the destructor
  UniqueFd mounts_;  // the mount table, readable for changes; may be missing
  std::string root_;
  int root_wd_ = -1;
  FileId root_id_;
  bool recursive_ = false;
  // Thread-owned after start: watch descriptor -> folder, and folders below not watched yet.
  std::unordered_map<int, Watched> folders_;
  std::set<std::string> unwatched_;
  std::chrono::steady_clock::time_point next_retry_;
  std::atomic<bool> watching_{false};
  std::mutex changes_mutex_;
  DirChanges changes_{.everything = true, .paths = {}};  // guarded by changes_mutex_
  std::thread thread_;
};

}  // namespace velmora::platform
