#pragma once
// Pipes and the byte and line I/O over them: an owned descriptor, the standard streams, a
// close-on-exec pipe, whole writes, reads to the end and a buffered line reader.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::platform {

// One owned file descriptor, closed when dropped; -1 is "none".
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The running process's standard input and output.
inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Both ends close-on-exec, so no other child inherits them.
std::expected<Pipe, std::string> make_pipe();

// Writes every byte (short writes and EINTR resumed); the system's text on failure.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// Reads until the end of the input or until `limit` bytes are in (EINTR resumed): the bytes,
// or the system's text. Stopping at `limit` never waits for more input, so a caller that asks for
// one byte past its own limit learns of an oversized input without reading it all.
std::expected<std::string, std::string> read_to_end(int fd, std::size_t limit = SIZE_MAX);

// Reads lines from a descriptor through a buffer of `buffer_size` bytes (no limit on the length
// of a line). A line ends at "\n"; the "\n" and one "\r" before it are removed; a last line
// without "\n" still counts.
class LineReader {
 public:
  explicit LineReader(UniqueFd fd, std::size_t buffer_size = 8192);

  // True with the next line in `line`, false at the end of the input, or the system's text.
  std::expected<bool, std::string> read_line(std::string& line);
  // Whether read_line would return without waiting: a whole line is buffered, the input has
  // bytes to read now, or it has ended (a line that is only partly written may still wait).
  bool line_ready() const;

  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace velmora::platform
