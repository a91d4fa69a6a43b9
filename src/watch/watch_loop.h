#pragma once
// The watch thread: passes about every 500 ms that reread the preferences, the running flag and
// the stored list, keep one change watcher per enabled "events" folder, scan the folders that
// changed or whose polling time has come, and hand files that kept their signature for the
// folder's stability delay to run_automatic_job.

#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "src/watch/automatic_job.h"
#include "src/watch/change_channel.h"
#include "src/watch/watch_host.h"

namespace velmora::watch {

inline constexpr std::chrono::milliseconds kPassInterval{500};

class WatchLoop {
 public:
  explicit WatchLoop(WatchHost host);

  // One pass, without the sleep that comes before it.
  void run_pass();

  // Sleep, pass, until `stop` is requested; an escaping error ends only its pass.
  void run(std::stop_token stop);

  std::size_t watcher_count() const { return watchers_.size(); }

 private:
  struct FolderWatcher {
    std::string key;  // folder text, ":", "true" or "false" for includeSubfolders
    std::unique_ptr<platform::DirWatcher> watcher;
  };

  void handle_folder(const WatchFolder& folder);
  // False when the folder is not to be scanned in this pass.
  bool events_due(const WatchFolder& folder);
  bool polling_due(const WatchFolder& folder);
  void scan(const WatchFolder& folder);
  SteadyTime now() const;

  WatchHost host_;
  std::shared_ptr<ChangeChannel> channel_ = std::make_shared<ChangeChannel>();
  std::unordered_map<std::string, FolderWatcher> watchers_;
  std::unordered_set<std::string> dirty_;
  std::unordered_map<std::string, PendingFiles> pending_;
  std::unordered_map<std::string, SteadyTime> poll_times_;
};

// The body of the watch thread: sleep, pass, for ever.
void run_watch_loop(WatchHost host);

}  // namespace velmora::watch
