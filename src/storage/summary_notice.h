#pragma once
// What the users of a history tell the upkeep of its summary blocks: that there may be jobs to
// seal (a job ended, rows of sealed jobs changed, a reader met jobs no block covers). The upkeep
// waits for it instead of looking again every few seconds.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace velmora::storage {

class SummaryNotice {
 public:
  // Wakes the waiter, or makes its next wait return at once.
  void note_work();

  // Waits until work is noted, or `timeout` has passed when given; takes the notice. True when
  // work was noted. A new notice starts noted: what an opening finds is sealed first.
  bool wait(std::optional<std::chrono::milliseconds> timeout);

 private:
  std::mutex mutex_;
  std::condition_variable noted_;
  bool work_ = true;  // guarded by mutex_
};

}  // namespace velmora::storage
