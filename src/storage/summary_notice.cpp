/*
 * Hands notices to a waiting thread through a flag and a condition variable, all state under one
 * mutex. Notices merge: ten before a wait give one return, while damaged ids stay listed until
 * sealed_again names them.
 */
#include "src/storage/summary_notice.h"

#include <algorithm>
#include <utility>

namespace velmora::storage {

void SummaryNotice::note_work() {
  {
    std::lock_guard guard(mutex_);
    work_ = true;
  }
  // Notified once the guard is released, so the woken waiter need not block on the mutex again.
  noted_.notify_all();
}

void SummaryNotice::note_damaged_block(int64_t last_id) {
  {
    std::lock_guard guard(mutex_);
    if (std::find(damaged_blocks_.begin(), damaged_blocks_.end(), last_id) == damaged_blocks_.end()) {
      damaged_blocks_.push_back(last_id);
    }
    work_ = true;
  }
  noted_.notify_all();
}

std::vector<int64_t> SummaryNotice::damaged_blocks() {
  std::lock_guard guard(mutex_);
  return damaged_blocks_;
}

void SummaryNotice::sealed_again(const std::vector<int64_t>& last_ids) {
  std::lock_guard guard(mutex_);
  std::erase_if(damaged_blocks_, [&](int64_t id) {
    return std::find(last_ids.begin(), last_ids.end(), id) != last_ids.end();
  });
}

void SummaryNotice::note_damaged_tables() {
  {
    std::lock_guard guard(mutex_);
    damaged_tables_ = true;
    work_ = true;
  }
  noted_.notify_all();
}

bool SummaryNotice::take_damaged_tables() {
  std::lock_guard guard(mutex_);
  return std::exchange(damaged_tables_, false);
}

bool SummaryNotice::wait(std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock lock(mutex_);
  auto noted = [&] { return work_; };
  if (timeout) {
    noted_.wait_for(lock, *timeout, noted);
  } else {
    noted_.wait(lock, noted);
  }
  // The lock is still held, so a later notice stays for the next wait. After a timeout without
  // work this returns false.
  return std::exchange(work_, false);
}

}  // namespace velmora::storage
