#pragma once
// ChangeChannel: the unbounded queue through which the folder watchers' threads hand folder ids
// to the watch thread, which drains it without waiting.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::watch {

class ChangeChannel {
 public:
  // Any thread.
  void send(std::string id) {
    std::lock_guard lock(mutex_);
    ids_.push_back(std::move(id));
  }

  // Every id waiting now, oldest first; never blocks for more.
  std::vector<std::string> drain() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out(std::make_move_iterator(ids_.begin()), std::make_move_iterator(ids_.end()));
    ids_.clear();
    return out;
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> ids_;
};

}  // namespace velmora::watch
