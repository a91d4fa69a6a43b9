/*
 * Walks a folder with opendir and readdir, handing the caller one reused entry at a time, and
 * offers a bare attempt at opening as the check that a folder can be listed.
 */
#include "core/platform/dir_watch_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "core/platform/process_io.h"

namespace velmora::platform {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

bool list_dir_entries(const std::string& folder, const std::function<bool(const DirWatchEntry&)>& visit) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return false;
  const int fd = ::dirfd(dir.get());
  DirWatchEntry entry;
  while (const dirent* item = ::readdir(dir.get())) {
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    // Reset first, so that an entry whose status cannot be read does not keep the kind or size of
    // the one before.
    entry = DirWatchEntry{};
    entry.name = name;
    struct stat info {};
    // Looked up relative to the open folder, so the status still belongs to this folder if its
    // path is renamed meanwhile.
    if (::fstatat(fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.status_read = true;
      entry.is_link = S_ISLNK(info.st_mode);
      entry.is_directory = S_ISDIR(info.st_mode);
      entry.is_regular = S_ISREG(info.st_mode);
      entry.size = static_cast<std::uint64_t>(info.st_size);
      entry.mtime_seconds = info.st_mtim.tv_sec;
      entry.mtime_nanoseconds = info.st_mtim.tv_nsec;
    }
    if (!visit(entry)) break;
  }
  return true;
}

std::expected<void, std::string> check_listable(const std::string& folder) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return std::unexpected(os_error_text(errno));
  return {};
}

}  // namespace velmora::platform
