#include "core/platform/file_calls.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

namespace velmora::platform {
namespace {

FileCalls& current() {
  static FileCalls calls = system_file_calls();
  return calls;
}

}  // namespace

FileCalls system_file_calls() {
  FileCalls calls;
  calls.open_folder = [](const std::string& folder) -> std::expected<UniqueFd, int> {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(fd);
  };
  calls.open_file = [](const std::string& path, int flags, unsigned mode) -> std::expected<UniqueFd, int> {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(fd);
  };
  return calls;
}

const FileCalls& file_calls() {
  return current();
}

ScopedFileCalls::ScopedFileCalls(FileCalls calls) : saved_(current()) {
  if (calls.open_folder) current().open_folder = std::move(calls.open_folder);
  if (calls.open_file) current().open_file = std::move(calls.open_file);
}

ScopedFileCalls::~ScopedFileCalls() {
  current() = std::move(saved_);
}

}  // namespace velmora::platform
