/*
 * Walks a folder's entries and hands each to a visitor, with its status where that can be read.
 * The listing function is a visitor that collects copies, and the check only opens the folder.
 * Failures come back as text.
 */
#include "core/platform/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "core/platform/file_calls.h"
#include "core/platform/os_error.h"

namespace velmora::platform {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

std::expected<Dir, std::string> open_dir(const std::string& folder) {
  auto fd = file_calls().open_folder(folder);
  if (!fd) return std::unexpected(os_error_text(fd.error()));
  Dir dir(::fdopendir(fd->get()));
  if (!dir) return std::unexpected(os_error_text(errno));
  // Until fdopendir succeeds the descriptor stays with its first owner, which covers the failure
  // return above; keeping both owners would close it twice.
  fd->release();  // the stream owns it now
  return dir;
}

}  // namespace

std::expected<void, std::string> visit_folder(const std::string& folder,
                                              const std::function<bool(const FolderEntry&)>& visit) {
  auto dir = open_dir(folder);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const int fd = ::dirfd(dir->get());
  std::string prefix = folder;
  // "/a" gives "/a/x" and "/" gives "/x"; an empty folder name adds no slash.
  if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
  FolderEntry entry;
  for (;;) {
    // readdir returns null both at the end and on error, and only errno tells them apart. It is
    // cleared every round because the calls below may set it.
    errno = 0;
    const dirent* item = ::readdir(dir->get());
    if (item == nullptr) {
      if (errno != 0) return std::unexpected(os_error_text(errno));
      return {};
    }
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    entry = FolderEntry{};
    entry.name = name;
    entry.path = prefix + entry.name;
    struct stat info {};
    // Relative to the open folder, so renaming that folder midway does no harm. An entry that
    // cannot be read, perhaps just removed, is still visited, with status_read left unset.
    if (::fstatat(fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.status_read = true;
      entry.is_link = S_ISLNK(info.st_mode);
      entry.is_directory = S_ISDIR(info.st_mode);
      entry.is_regular = S_ISREG(info.st_mode);
      entry.size = static_cast<std::uint64_t>(info.st_size);
      entry.modified = {info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
    }
    // A visitor that stops early is a success, not an error.
    if (!visit(entry)) return {};
  }
}

std::expected<std::vector<FolderEntry>, std::string> list_folder(const std::string& folder) {
  std::vector<FolderEntry> entries;
  auto listed = visit_folder(folder, [&](const FolderEntry& entry) {
    entries.push_back(entry);
    return true;
  });
  // Entries gathered before a read error are dropped, so a partial list is never returned.
  if (!listed) return std::unexpected(std::move(listed.error()));
  return entries;
}

std::expected<void, std::string> check_listable(const std::string& folder) {
  auto dir = open_dir(folder);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return {};
}

}  // namespace velmora::platform
