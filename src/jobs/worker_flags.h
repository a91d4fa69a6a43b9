#pragma once
// WorkerFlags: the two switches the control words act on, shared by the worker's threads.

#include <atomic>

namespace velmora::jobs {

// Single bytes read and written without a lock; nothing else is handed over through them.
struct WorkerFlags {
  std::atomic<bool> paused{false};
  std::atomic<bool> cancelled{false};  // set once, never cleared

  bool is_paused() const { return paused.load(std::memory_order_relaxed); }
  bool is_cancelled() const { return cancelled.load(std::memory_order_relaxed); }
  void set_cancelled() { cancelled.store(true, std::memory_order_relaxed); }
  // What "cancel" and the end of input do: cancelled, then no longer paused.
  void cancel() {
    cancelled.store(true, std::memory_order_relaxed);
    paused.store(false, std::memory_order_relaxed);
  }
};

}  // namespace velmora::jobs
