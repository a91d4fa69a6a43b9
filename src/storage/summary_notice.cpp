#include "src/storage/summary_notice.h"

#include <utility>

namespace velmora::storage {

void SummaryNotice::note_work() {
  {
    std::lock_guard guard(mutex_);
    work_ = true;
  }
  noted_.notify_all();
}

bool SummaryNotice::wait(std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock lock(mutex_);
  auto noted = [&] { return work_; };
  if (timeout) {
    noted_.wait_for(lock, *timeout, noted);
  } else {
    noted_.wait(lock, noted);
  }
  return std::exchange(work_, false);
}

}  // namespace velmora::storage
