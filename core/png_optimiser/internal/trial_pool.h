#pragma once
// TrialPool: worker threads that run filter trials of one optimisation side by side. Results do not
// depend on it: the evaluator's tie-breaks give the same choice in any completion order.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::png {

class TrialPool {
 public:
  explicit TrialPool(unsigned threads);
  ~TrialPool();
  TrialPool(const TrialPool&) = delete;
  TrialPool& operator=(const TrialPool&) = delete;

  // Tasks that belong together; wait() returns when all of them have run.
  class Group {
   public:
    explicit Group(TrialPool& pool) : pool_(pool) {}
    ~Group() { wait(); }
    void run(std::function<void()> task);
    void wait();

   private:
    friend class TrialPool;
    TrialPool& pool_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::size_t pending_ = 0;
  };

 private:
  struct Task {
    Group* group;
    std::function<void()> fn;
  };
  void work();
  bool run_one(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace velmora::png
