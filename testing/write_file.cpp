/*
 * Writes a whole file through system calls and reports errors as non-fatal test failures, so the
 * calling test carries on afterwards.
 */
#include "testing/write_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velmora::testing {

void write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  auto fail = [&](const char* step) {
    ADD_FAILURE() << "cannot " << step << " " << path << ": " << std::generic_category().message(errno);
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("create");
  // A write may take fewer bytes than asked: if 3 of 10 go out, the next round starts at offset 3
  // with 7 left.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Reported before close, which could overwrite errno.
      fail("write");
      ::close(fd);
      return;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) fail("close");
}

void write_file(const std::string& path, std::string_view bytes) {
  write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace velmora::testing
