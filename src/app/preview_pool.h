#pragma once
// PreviewPool: the few threads of the preview commands (thumbnails, estimates, previews,
// comparisons). What the user clicked goes ahead of background work, and background work never
// takes the last thread, so a click finds one free. Size estimates, the costliest and least urgent
// work, have threads of their own that take nothing else (and that lower their scheduling priority
// when they start), so neither a click nor a thumbnail ever waits behind them. Threads start when
// work comes and end after a while idle; a while after a burst, `on_idle` runs once (the heap gives
// back what it freed).

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace velmora::app {

enum class PreviewPriority {
  kClicked,     // a preview or comparison the user asked for
  kBackground,  // thumbnails of the queue
  kEstimate,    // size estimates of the queue, on the estimate threads
};

struct PreviewPoolOptions {
  std::size_t threads = 2;
  std::size_t estimate_threads = 1;
  std::function<void()> on_estimate_thread;  // runs first on each estimate thread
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
  // The previews' threads (clicked work and thumbnails) and the estimates' threads.
  enum Lane : std::size_t { kPreviews = 0, kEstimates = 1 };
  struct LaneState {
    std::size_t limit = 1;
    std::size_t threads = 0;
    std::size_t busy = 0;
    std::condition_variable wake;
  };

  void work(Lane lane);
  bool can_take_locked(Lane lane) const;
  bool queued_locked(Lane lane) const;
  bool idle_locked() const;

  PreviewPoolOptions options_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> clicked_;
  std::deque<std::function<void()>> background_;
  std::deque<std::function<void()>> estimates_;
  std::array<LaneState, 2> lanes_;
  std::size_t busy_ = 0;  // in both lanes
  std::size_t busy_background_ = 0;
  bool idle_due_ = false;  // work ran since on_idle last did
  bool stopping_ = false;
};

// The threads for this machine: a quarter of its cores, held within 2 and 4; the window's process
// shares the machine with the workers of a job.
std::size_t preview_threads();

// The estimate threads beside them: one, two where there are four preview threads.
std::size_t estimate_threads();

}  // namespace velmora::app
