#include "testing/trap_fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/platform/os_error.h"

namespace velmora::testing {

TrapFifo::TrapFifo(std::string path, std::chrono::milliseconds hold) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0644) != 0) {
    throw std::runtime_error("mkfifo " + path_ + ": " + platform::os_error_message(errno));
  }
  watcher_ = std::jthread([this, hold](std::stop_token stop) {
    // A write-only open without blocking succeeds only while a reader has the FIFO open or is
    // waiting in open() for a writer.
    while (!stop.stop_requested()) {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        opened_ = true;
        for (auto until = std::chrono::steady_clock::now() + hold;
             !stop.stop_requested() && std::chrono::steady_clock::now() < until;) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::close(fd);  // the reader sees end of file
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

TrapFifo::~TrapFifo() {
  watcher_.request_stop();
  watcher_.join();
  // A reader still waiting in open() is let go by a writer that comes and goes.
  const int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

}  // namespace velmora::testing
