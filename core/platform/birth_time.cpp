/*
 * Asks statx for both times in one call and returns the birth time if present, else the status
 * change time.
 */
#include "core/platform/birth_time.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace velmora::platform {

std::optional<FileTime> file_birth_time(const std::string& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &info) != 0)
    return std::nullopt;
  // The returned mask tells which times were filled in; a requested one may be absent.
  if ((info.stx_mask & STATX_BTIME) != 0) return FileTime{info.stx_btime.tv_sec, info.stx_btime.tv_nsec};
  if ((info.stx_mask & STATX_CTIME) != 0) return FileTime{info.stx_ctime.tv_sec, info.stx_ctime.tv_nsec};
  return std::nullopt;
}

}  // namespace velmora::platform
