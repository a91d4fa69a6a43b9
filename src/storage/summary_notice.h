#pragma once
// What the users of a history tell the upkeep of its summary blocks: that there may be jobs to
// seal (a job ended, rows of sealed jobs changed, a reader met jobs no block covers), and which
// blocks or tables a reader found damaged. The upkeep waits for it instead of looking again
// every few seconds.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora::storage {

class SummaryNotice {
 public:
  // Wakes the waiter, or makes its next wait return at once.
  void note_work();

  // A reader found the block with this last id damaged: the readers take its jobs from the rows
  // until it is sealed again. Also notes work.
  void note_damaged_block(int64_t last_id);
  std::vector<int64_t> damaged_blocks();
  // The blocks that were sealed again.
  void sealed_again(const std::vector<int64_t>& last_ids);

  // A table of the summaries beside the blocks failed its check: they are all sealed anew.
  void note_damaged_tables();
  bool take_damaged_tables();

  // Waits until work is noted, or `timeout` has passed when given; takes the notice. True when
  // work was noted. A new notice starts noted: what an opening finds is sealed first.
  bool wait(std::optional<std::chrono::milliseconds> timeout);

 private:
  std::mutex mutex_;
  std::condition_variable noted_;
  bool work_ = true;  // guarded by mutex_, like the two below
  std::vector<int64_t> damaged_blocks_;
  bool damaged_tables_ = false;
};

}  // namespace velmora::storage
