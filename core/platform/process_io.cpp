/*
 * Moves bytes and lines over raw descriptors and returns failures as the system's text. Writes
 * loop until nothing is left, and reads loop until the input ends, a limit is reached or a line is
 * complete. LineReader keeps its unread bytes between begin_ and end_: read_line uses up that
 * range before it reads again, and line_ready looks at the same range without consuming it.
 */
#include "core/platform/process_io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/platform/file_io.h"
#include "core/platform/os_error.h"

namespace velmora::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // `other` gives up its descriptor before the old one here is closed, so one object owns the
  // number afterwards.
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, std::string> read_to_end(int fd, std::size_t limit) {
  std::string bytes;
  char buffer[16384];
  while (bytes.size() < limit) {
    // The request shrinks near the limit: with a limit of 20000 and 16384 bytes in, at most 3616
    // are asked for.
    auto n = read_some(fd, buffer, std::min(sizeof buffer, limit - bytes.size()));
    if (!n) return std::unexpected(os_error_text(n.error()));
    if (*n == 0) break;
    bytes.append(buffer, *n);
  }
  return bytes;
}

// A size of 0 becomes 1, since a read into no space returns 0 and would look like the end.
LineReader::LineReader(UniqueFd fd, std::size_t buffer_size)
    : fd_(std::move(fd)), buffer_(buffer_size == 0 ? 1 : buffer_size) {}

std::expected<bool, std::string> LineReader::read_line(std::string& line) {
  line.clear();
  bool any = false;
  for (;;) {
    if (begin_ < end_) {
      any = true;
      const char* start = buffer_.data() + begin_;
      const void* nl = std::memchr(start, '\n', end_ - begin_);
      if (nl != nullptr) {
        std::size_t n = static_cast<const char*>(nl) - start;
        line.append(start, n);
        begin_ += n + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      line.append(start, end_ - begin_);
      // The partial line is already in `line`, so the next read can fill the whole buffer; this is
      // how a line outgrows it.
      begin_ = end_ = 0;
    }
    if (eof_) break;
    ssize_t n = ::read(fd_.get(), buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) {
      eof_ = true;
      break;
    }
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
  return any;  // a last line without "\n" keeps a "\r" it ends with
}

bool LineReader::line_ready() const {
  if (eof_ || std::memchr(buffer_.data() + begin_, '\n', end_ - begin_) != nullptr) return true;
  pollfd ready{fd_.get(), POLLIN, 0};
  for (;;) {
    const int n = ::poll(&ready, 1, 0);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return true;  // read_line reports the failure
  }
}

}  // namespace velmora::platform
