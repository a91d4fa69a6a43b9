/*
 * Holds one mutex while `end` runs, so close() waits; nothing notifies never_ afterwards.
 */
#include "src/jobs/quit_gate.h"

namespace velmora::jobs {

void QuitGate::pass(const std::function<void()>& end) {
  std::unique_lock lock(mutex_);
  never_.wait(lock, [this] { return !closed_; });
  end();
}

void QuitGate::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

}  // namespace velmora::jobs
