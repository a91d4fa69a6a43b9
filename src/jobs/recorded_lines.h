#pragma once
// RecordedLines: how many of a worker's result lines its host has recorded, as the host's
// "recorded" words tell: a source goes, and an output stays when the host goes, only once the
// line that names it is on record, so that a history that cannot take the line keeps the source
// and no output is left without its row.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace velmora::jobs {

class RecordedLines {
 public:
  // One more line recorded (the host's lines come in the order the worker wrote them).
  void add();
  // No word comes any more: the end of the worker's input.
  void end();
  // Waits until result line `number` (from 1, in the order written) is recorded: true; false
  // when the input ends before.
  bool wait_for(std::uint64_t number);
  // How many are recorded so far.
  std::uint64_t count();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t recorded_ = 0;  // guarded by mutex_
  bool ended_ = false;          // guarded by mutex_
};

}  // namespace velmora::jobs
