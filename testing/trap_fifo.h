#pragma once
// A test fixture: a FIFO named like an image, which code under test must never open for reading.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace velmora::testing {

// Makes a FIFO at `path` and watches it from a thread of its own. A reader that opens it is
// noted and, after `hold`, let go (it reads end of file), so a program that would block on it
// for ever ends instead and the test can fail on `opened()` rather than hang.
class TrapFifo {
 public:
  explicit TrapFifo(std::string path, std::chrono::milliseconds hold = std::chrono::seconds(3));
  ~TrapFifo();
  TrapFifo(const TrapFifo&) = delete;
  TrapFifo& operator=(const TrapFifo&) = delete;

  const std::string& path() const { return path_; }
  // Whether anything has opened the FIFO for reading so far.
  bool opened() const { return opened_.load(); }

 private:
  std::string path_;
  std::atomic<bool> opened_{false};
  std::jthread watcher_;
};

}  // namespace velmora::testing
