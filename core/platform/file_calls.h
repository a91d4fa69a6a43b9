#pragma once
// FileCalls: the calls through which this layer opens, syncs and names files and folders and
// watches folders. They are the system's unless a test puts its own in place, to make one call
// fail with a chosen error (EMFILE, EACCES, ENOSPC) without exhausting the process's descriptors or
// the user's watches, or relying on permissions, or to see the order in which a job makes its
// files durable.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "core/platform/process_io.h"

namespace velmora::platform {

struct FileCalls {
  // Opens `folder` for listing: a descriptor, or the error number.
  std::function<std::expected<UniqueFd, int>(const std::string& folder)> open_folder;

  // As open(2) with `flags` and `mode` (O_CLOEXEC always added): a descriptor, or the error number.
  std::function<std::expected<UniqueFd, int>(const std::string& path, int flags, unsigned mode)> open_file;

  // As inotify_add_watch(2) on the instance `inotify`: a watch descriptor, or the error number.
  std::function<std::expected<int, int>(int inotify, const std::string& folder, std::uint32_t mask)>
      add_watch;

  // As fsync(2) on `fd`: nothing, or the error number.
  std::function<std::expected<void, int>(int fd)> sync;
  // As link(2), rename(2), unlink(2) and mkdir(2): nothing, or the error number.
  std::function<std::expected<void, int>(const std::string& existing, const std::string& new_name)> link;
  std::function<std::expected<void, int>(const std::string& from, const std::string& to)> rename;
  // As renameat2(2) with RENAME_NOREPLACE: EEXIST when `to` is taken.
  std::function<std::expected<void, int>(const std::string& from, const std::string& to)> rename_new;
  std::function<std::expected<void, int>(const std::string& path)> remove;
  std::function<std::expected<void, int>(const std::string& path, unsigned mode)> make_folder;
};

// The calls in force. Replacing them is for tests, before the code under test runs.
const FileCalls& file_calls();

// The system's own calls.
FileCalls system_file_calls();

// Puts `calls` in force for its lifetime; members left empty keep the system's.
class ScopedFileCalls {
 public:
  explicit ScopedFileCalls(FileCalls calls);
  ~ScopedFileCalls();
  ScopedFileCalls(const ScopedFileCalls&) = delete;
  ScopedFileCalls& operator=(const ScopedFileCalls&) = delete;

 private:
  FileCalls saved_;
};

}  // namespace velmora::platform
