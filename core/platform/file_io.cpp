/*
 * Thin wrappers that turn system call results into a value or errno; the two reads retry when a
 * signal interrupts them.
 */
#include "core/platform/file_io.h"

#include <unistd.h>

#include <cerrno>

namespace velmora::platform {

std::expected<std::size_t, int> read_some(int fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    // May be fewer bytes than asked for, so callers that need more must loop.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<std::size_t, int> read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<void, int> seek_to(int fd, std::uint64_t offset) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> close_file(UniqueFd fd) {
  // Released first, so the destructor does not close the number a second time.
  if (::close(fd.release()) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace velmora::platform
