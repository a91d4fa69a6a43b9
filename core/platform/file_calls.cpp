#include "core/platform/file_calls.h"

#include <fcntl.h>
#include <sys/inotify.h>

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
  calls.add_watch = [](int inotify, const std::string& folder,
                       std::uint32_t mask) -> std::expected<int, int> {
    const int wd = ::inotify_add_watch(inotify, folder.c_str(), mask);
    if (wd < 0) return std::unexpected(errno);
    return wd;
  };
  return calls;
}

const FileCalls& file_calls() {
  return current();
}

ScopedFileCalls::ScopedFileCalls(FileCalls calls) : saved_(current()) {
  if (calls.open_folder) current().open_folder = std::move(calls.open_folder);
  if (calls.open_file) current().open_file = std::move(calls.open_file);
  if (calls.add_watch) current().add_watch = std::move(calls.add_watch);
}

ScopedFileCalls::~ScopedFileCalls() {
  current() = std::move(saved_);
}

}  // namespace velmora::platform
