/*
 * Lists one folder without descending into it, and words system errors for storage. Failing to
 * open or read the folder fails the whole listing, while an entry whose attributes cannot be read
 * stays in it, marked as failed.
 */
#include "src/storage/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace velmora::storage {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

std::string os_error_text(int error) {
  char buffer[256];
  // The GNU strerror_r may return a text of its own and leave the buffer unused, so only the
  // returned pointer counts.
  const char* message = strerror_r(error, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(error) + ")";
}

std::expected<std::vector<FolderItem>, std::string> list_folder(const std::string& folder) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) return std::unexpected(os_error_text(errno));
  int fd = dirfd(dir.get());
  std::string prefix = folder;
  if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
  std::vector<FolderItem> items;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart; a
    // failed fstatat in an earlier round may have left it set.
    errno = 0;
    dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(os_error_text(errno));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    FolderItem item;
    item.name = name;
    item.path = prefix + item.name;
    struct stat info;
    if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      item.failed = true;
    } else {
      item.is_directory = S_ISDIR(info.st_mode);
      item.is_symlink = S_ISLNK(info.st_mode);
      item.is_regular = S_ISREG(info.st_mode);
      item.size = static_cast<uint64_t>(info.st_size);
      item.modified = {info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace velmora::storage
