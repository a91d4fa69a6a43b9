#pragma once
// PreviewPool: the few threads of the preview commands (thumbnails, estimates, previews,
// comparisons). What the user clicked goes ahead of background work, and background work never
// takes the last thread, so a click finds one free. Threads start when work comes and end after a
// while idle; a while after a burst, `on_idle` runs once (the heap gives back what it freed).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace velmora::app {

enum class PreviewPriority {
  kClicked,     // a preview or comparison the user asked for
  kBackground,  // thumbnails and size estimates of the queue
};

struct PreviewPoolOptions {
  std::size_t threads = 2;
  std::function<void()> on_idle;
  std::chrono::milliseconds idle_delay{2000};
};

class PreviewPool {
 public:
  explicit PreviewPool(PreviewPoolOptions options);
  // Waits for every task.
  ~PreviewPool();
  PreviewPool(const PreviewPool&) = delete;
  PreviewPool& operator=(const PreviewPool&) = delete;

  // Runs `task` on a pool thread; an exception that leaves it is dropped.
  void submit(PreviewPriority priority, std::function<void()> task);

  // Blocks until no task is queued or running.
  void wait_idle();

 private:
  void work();
  bool can_take_locked() const;

  PreviewPoolOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> clicked_;
  std::deque<std::function<void()>> background_;
  std::size_t threads_ = 0;
  std::size_t busy_ = 0;
  std::size_t busy_background_ = 0;
  bool idle_due_ = false;  // work ran since on_idle last did
  bool stopping_ = false;
};

// The threads for this machine: a quarter of its cores, held within 2 and 4; the window's process
// shares the machine with the workers of a job.
std::size_t preview_threads();

}  // namespace velmora::app
