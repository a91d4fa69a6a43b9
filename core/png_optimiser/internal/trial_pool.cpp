/*
 * Runs queued closures on worker threads, and also on a thread that waits for a Group. Group::run
 * counts and queues a task, run_one pops it, runs it unlocked and lowers the count; stopping
 * workers first drain the queue. Where both mutexes are held, the pool's is taken before the
 * group's.
 */
#include "core/png_optimiser/internal/trial_pool.h"

namespace velmora::png {

TrialPool::TrialPool(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

TrialPool::~TrialPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

bool TrialPool::run_one(std::unique_lock<std::mutex>& lock) {
  if (queue_.empty()) return false;
  Task task = std::move(queue_.front());
  queue_.pop_front();
  lock.unlock();
  task.fn();
  {
    // Notifying under the group lock keeps a waiter from seeing zero and destroying the group
    // before notify_all has finished.
    std::lock_guard group_lock(task.group->mutex_);
    if (--task.group->pending_ == 0) task.group->done_.notify_all();
  }
  lock.lock();
  return true;
}

void TrialPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    run_one(lock);
  }
}

void TrialPool::Group::run(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    ++pending_;
  }
  {
    std::lock_guard lock(pool_.mutex_);
    pool_.queue_.push_back({this, std::move(task)});
  }
  pool_.ready_.notify_one();
}

void TrialPool::Group::wait() {
  // The waiting thread helps with queued work instead of sleeping.
  {
    std::unique_lock lock(pool_.mutex_);
    for (;;) {
      {
        std::lock_guard group_lock(mutex_);
        if (pending_ == 0) return;
      }
      if (!pool_.run_one(lock)) break;
    }
  }
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return pending_ == 0; });
}

}  // namespace velmora::png
