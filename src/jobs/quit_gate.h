#pragma once
// QuitGate: the end of a job (its history row closed, with what its starter records beside it,
// such as the seen markers of an automatic job) and the end of the process exclude each other, so
// that a quit never falls between the two.

#include <condition_variable>
#include <functional>
#include <mutex>

namespace velmora::jobs {

class QuitGate {
 public:
  // Runs `end` unless the process is ending; once it is, blocks for good, so that nothing of
  // the end is recorded, as if the process had ended first.
  void pass(const std::function<void()>& end);

  // Waits until the end under way, if any, is recorded, then holds back every later one. Called
  // right before the process ends.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable never_;
  bool closed_ = false;
};

}  // namespace velmora::jobs
