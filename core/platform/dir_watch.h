#pragma once
// DirWatcher: a change watcher on one folder built on inotify. Started recursively it watches
// every folder below as well (links not followed), adding folders that appear later; its
// handler is called on the watcher's own thread.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/platform/process_io.h"

namespace velmora::platform {

// One notification: success for a change (one call may stand for many changes), or an error the
// watcher met, such as a folder below that could not be watched.
using DirWatchHandler = std::function<void(const std::expected<void, std::string>& notification)>;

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

  // False once the watched folder itself was deleted, moved away or unmounted: from then on no
  // change under its path is noticed.
  bool watching() const { return watching_.load(); }

 private:
  DirWatcher(DirWatchHandler handler, UniqueFd inotify, UniqueFd wake);
  std::expected<void, std::string> add_tree(const std::string& folder);
  void forget_tree(const std::string& folder);
  void run();
  bool read_events(bool& changed);

  DirWatchHandler handler_;
  UniqueFd inotify_;
  UniqueFd wake_;  // eventfd written by the destructor
  std::string root_;
  int root_wd_ = -1;
  bool recursive_ = false;
  std::unordered_map<int, std::string> folders_;  // watch descriptor -> folder path; thread-owned after start
  std::atomic<bool> watching_{false};
  std::thread thread_;
};

}  // namespace velmora::platform
