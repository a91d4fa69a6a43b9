#pragma once
// TaskPool: the threads that run the asynchronous commands and their blocking work. A task never
// waits for a free thread: an idle thread takes it, or a new one starts; idle threads end after a
// while.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace velmora::app {

class TaskPool {
 public:
  explicit TaskPool(std::size_t max_threads = 64);
  // Waits for every task.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `task` on a pool thread. An exception that leaves it is dropped (tasks answer their own
  // failures).
  void submit(std::function<void()> task);

  // Blocks until no task is queued or running, including tasks submitted meanwhile.
  void wait_idle();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::size_t max_threads_;
  std::size_t threads_ = 0;
  std::size_t waiting_ = 0;
  std::size_t busy_ = 0;
  bool stopping_ = false;
};

}  // namespace velmora::app
