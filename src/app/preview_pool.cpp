#include "src/app/preview_pool.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace velmora::app {

namespace {
constexpr auto kThreadIdleTime = std::chrono::seconds(10);
}

PreviewPool::PreviewPool(PreviewPoolOptions options) : options_(std::move(options)) {
  options_.threads = std::max<std::size_t>(options_.threads, 1);
}

PreviewPool::~PreviewPool() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return clicked_.empty() && background_.empty() && busy_ == 0; });
  stopping_ = true;
  wake_.notify_all();
  idle_.wait(lock, [&] { return threads_ == 0; });
}

bool PreviewPool::can_take_locked() const {
  if (!clicked_.empty()) return true;
  if (background_.empty()) return false;
  // One thread stays free of background work when there are two or more.
  const std::size_t limit = options_.threads > 1 ? options_.threads - 1 : 1;
  return busy_background_ < limit;
}

void PreviewPool::submit(PreviewPriority priority, std::function<void()> task) {
  std::lock_guard lock(mutex_);
  (priority == PreviewPriority::kClicked ? clicked_ : background_).push_back(std::move(task));
  idle_due_ = true;
  if (threads_ - busy_ > 0) {
    wake_.notify_all();
    return;
  }
  if (threads_ < options_.threads) {
    ++threads_;
    std::thread([this] { work(); }).detach();
  }
}

void PreviewPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return clicked_.empty() && background_.empty() && busy_ == 0; });
}

void PreviewPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!can_take_locked()) {
      if (stopping_ && clicked_.empty() && background_.empty()) break;
      const bool trim = idle_due_ && busy_ == 0 && options_.on_idle;
      const auto wait = trim ? std::chrono::duration_cast<std::chrono::milliseconds>(options_.idle_delay)
                             : std::chrono::duration_cast<std::chrono::milliseconds>(kThreadIdleTime);
      const bool woke = wake_.wait_for(lock, wait, [&] { return can_take_locked() || stopping_; });
      if (woke) continue;
      if (trim) {
        if (idle_due_ && busy_ == 0 && clicked_.empty() && background_.empty()) {
          idle_due_ = false;
          ++busy_;  // the pool is not idle while it gives memory back
          lock.unlock();
          options_.on_idle();
          lock.lock();
          --busy_;
          if (clicked_.empty() && background_.empty() && busy_ == 0) idle_.notify_all();
        }
        continue;
      }
      if (!stopping_ && (!clicked_.empty() || !background_.empty())) continue;  // others hold the work
      break;
    }
    const bool clicked = !clicked_.empty();
    auto& queue = clicked ? clicked_ : background_;
    std::function<void()> task = std::move(queue.front());
    queue.pop_front();
    ++busy_;
    if (!clicked) ++busy_background_;
    lock.unlock();
    try {
      task();
    } catch (...) {
    }
    task = nullptr;
    lock.lock();
    --busy_;
    if (!clicked) --busy_background_;
    if (can_take_locked()) wake_.notify_one();
    if (clicked_.empty() && background_.empty() && busy_ == 0) idle_.notify_all();
  }
  --threads_;
  if (threads_ == 0) idle_.notify_all();
}

std::size_t preview_threads() {
  const std::size_t cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores / 4, 2, 4);
}

}  // namespace velmora::app
