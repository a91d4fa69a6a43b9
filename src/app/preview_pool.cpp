/*
 * Runs preview and estimate tasks on detached threads that start on demand and end after a quiet
 * time. Clicked and background previews share one lane, estimates have their own, and one mutex
 * guards the queues and counters of both. submit queues a task and wakes or starts a thread; work
 * takes tasks until none come. idle_ signals both an idle pool and the end of the last thread.
 */
#include "src/app/preview_pool.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace velmora::app {

namespace {
constexpr auto kThreadIdleTime = std::chrono::seconds(10);
}

PreviewPool::PreviewPool(PreviewPoolOptions options) : options_(std::move(options)) {
  // At least one thread per lane, so an option of 0 cannot leave a queue unserved.
  lanes_[kPreviews].limit = std::max<std::size_t>(options_.threads, 1);
  lanes_[kEstimates].limit = std::max<std::size_t>(options_.estimate_threads, 1);
}

// Queued tasks are finished, not dropped. Detached threads cannot be joined, so the thread counts
// must reach zero before the members go away.
PreviewPool::~PreviewPool() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return idle_locked(); });
  stopping_ = true;
  for (LaneState& lane : lanes_) lane.wake.notify_all();
  idle_.wait(lock, [&] { return lanes_[kPreviews].threads + lanes_[kEstimates].threads == 0; });
}

bool PreviewPool::queued_locked(Lane lane) const {
  return lane == kEstimates ? !estimates_.empty() : !clicked_.empty() || !background_.empty();
}

bool PreviewPool::idle_locked() const {
  return clicked_.empty() && background_.empty() && estimates_.empty() && busy_ == 0;
}

bool PreviewPool::can_take_locked(Lane lane) const {
  if (lane == kEstimates) return !estimates_.empty();
  if (!clicked_.empty()) return true;
  if (background_.empty()) return false;
  // One thread stays free of background work when there are two or more.
  const std::size_t threads = lanes_[kPreviews].limit;
  // With a limit of 4, background tasks hold at most 3 threads; a lone thread must take them or
  // they would never run.
  const std::size_t limit = threads > 1 ? threads - 1 : 1;
  return busy_background_ < limit;
}

void PreviewPool::submit(PreviewPriority priority, std::function<void()> task) {
  std::lock_guard lock(mutex_);
  const Lane which = priority == PreviewPriority::kEstimate ? kEstimates : kPreviews;
  switch (priority) {
    case PreviewPriority::kClicked: clicked_.push_back(std::move(task)); break;
    case PreviewPriority::kBackground: background_.push_back(std::move(task)); break;
    case PreviewPriority::kEstimate: estimates_.push_back(std::move(task)); break;
  }
  idle_due_ = true;
  LaneState& lane = lanes_[which];
  if (lane.threads - lane.busy > 0) {
    lane.wake.notify_all();
    return;
  }
  if (lane.threads < lane.limit) {
    // Counted before it starts, so the limit holds and the destructor waits for it too.
    ++lane.threads;
    std::thread([this, which] { work(which); }).detach();
  }
}

// Must not be called from a task: busy_ counts that task, so the wait would never end.
void PreviewPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return idle_locked(); });
}

void PreviewPool::work(Lane which) {
  if (which == kEstimates && options_.on_estimate_thread) options_.on_estimate_thread();
  LaneState& lane = lanes_[which];
  std::unique_lock lock(mutex_);
  while (true) {
    if (!can_take_locked(which)) {
      if (stopping_ && !queued_locked(which)) break;
      const bool trim = idle_due_ && busy_ == 0 && options_.on_idle;
      const auto wait = trim ? std::chrono::duration_cast<std::chrono::milliseconds>(options_.idle_delay)
                             : std::chrono::duration_cast<std::chrono::milliseconds>(kThreadIdleTime);
      const bool woke = lane.wake.wait_for(lock, wait, [&] { return can_take_locked(which) || stopping_; });
      if (woke) continue;
      if (trim) {
        // The lock was free during the wait, so another thread may have run on_idle or taken work
        // since.
        if (idle_due_ && idle_locked()) {
          // Cleared before unlocking, so on_idle runs once per quiet spell; a submit meanwhile
          // sets it again.
          idle_due_ = false;
          ++busy_;  // the pool is not idle while it gives memory back
          lock.unlock();
          options_.on_idle();
          lock.lock();
          --busy_;
          if (idle_locked()) idle_.notify_all();
        }
        continue;
      }
      if (!stopping_ && queued_locked(which)) continue;  // others hold the work
      break;
    }
    std::deque<std::function<void()>>& queue = which == kEstimates ? estimates_
                                               : !clicked_.empty() ? clicked_
                                                                   : background_;
    const bool background = &queue == &background_;
    std::function<void()> task = std::move(queue.front());
    queue.pop_front();
    ++busy_;
    ++lane.busy;
    if (background) ++busy_background_;
    lock.unlock();
    // An exception leaving a detached thread would end the program, and the counters below would
    // stay raised.
    try {
      task();
    } catch (...) {
    }
    // Frees what the task captured outside the lock and before the pool can report itself idle.
    task = nullptr;
    lock.lock();
    --busy_;
    --lane.busy;
    if (background) --busy_background_;
    // A finished background task can make a queued one takeable that waiting threads had to leave.
    if (can_take_locked(which)) lane.wake.notify_one();
    if (idle_locked()) idle_.notify_all();
  }
  // Last use of the members: once the lock is released, the destructor may finish.
  --lane.threads;
  if (lanes_[kPreviews].threads + lanes_[kEstimates].threads == 0) idle_.notify_all();
}

std::size_t preview_threads() {
  // May be 0 when unknown, which the clamp turns into 2; 12 cores give 3.
  const std::size_t cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores / 4, 2, 4);
}

std::size_t estimate_threads() {
  return std::max<std::size_t>(1, preview_threads() / 2);
}

}  // namespace velmora::app
