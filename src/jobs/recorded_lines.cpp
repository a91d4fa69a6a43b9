/*
 * Keeps a count that only grows and a flag that is never reset, both under one mutex, and wakes
 * the waiters at each change.
 */
#include "src/jobs/recorded_lines.h"

namespace velmora::jobs {

void RecordedLines::add() {
  {
    std::lock_guard lock(mutex_);
    ++recorded_;
  }
  changed_.notify_all();
}

void RecordedLines::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

bool RecordedLines::wait_for(std::uint64_t number) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return recorded_ >= number || ended_; });
  // After end(), a line already counted still gives true.
  return recorded_ >= number;
}

std::uint64_t RecordedLines::count() {
  std::lock_guard lock(mutex_);
  return recorded_;
}

}  // namespace velmora::jobs
