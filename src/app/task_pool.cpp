/*
 * Runs queued tasks on detached threads that share one mutex; idle_ reports both the end of the
 * work and the end of the threads.
 */
#include "src/app/task_pool.h"

#include <chrono>
#include <thread>

namespace velmora::app {

namespace {
constexpr auto kIdleTime = std::chrono::seconds(10);
}

// With a limit of 0 no thread would ever start and the destructor would wait forever on a queued
// task.
TaskPool::TaskPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

TaskPool::~TaskPool() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
  stopping_ = true;
  wake_.notify_all();
  idle_.wait(lock, [&] { return threads_ == 0; });
}

void TaskPool::submit(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  // Every waiting thread takes one queued task; a task beyond them gets a thread of its own.
  if (queue_.size() <= waiting_) {
    wake_.notify_one();
    return;
  }
  // With one waiting thread and two queued tasks a thread starts; at the limit the task stays
  // queued.
  if (threads_ < max_threads_) {
    ++threads_;
    std::thread([this] { work(); }).detach();
  }
}

void TaskPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
}

void TaskPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++waiting_;
      bool woke = wake_.wait_for(lock, kIdleTime, [&] { return !queue_.empty() || stopping_; });
      --waiting_;
      if (!woke) break;
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    try {
      task();
    } catch (...) {
    }
    // Frees the task's captures without the lock and before wait_idle can return.
    task = nullptr;
    lock.lock();
    --busy_;
    if (queue_.empty() && busy_ == 0) idle_.notify_all();
  }
  --threads_;
  if (threads_ == 0) idle_.notify_all();
}

}  // namespace velmora::app
