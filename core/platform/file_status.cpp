/*
 * Reads a file's status by path, by link or by descriptor, and converts the system's structure
 * into the platform's own through one shared path. The two setters work on descriptors only, so a
 * renamed or replaced name cannot redirect them.
 */
#include "core/platform/file_status.h"

#include <sys/stat.h>

#include <cerrno>

namespace velmora::platform {
namespace {

FileType type_of(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kLink;
  if (S_ISFIFO(mode)) return FileType::kFifo;
  if (S_ISSOCK(mode)) return FileType::kSocket;
  if (S_ISCHR(mode)) return FileType::kCharacterDevice;
  if (S_ISBLK(mode)) return FileType::kBlockDevice;
  return FileType::kOther;
}

FileStatus status_of(const struct stat& info) {
  FileStatus status;
  status.type = type_of(info.st_mode);
  status.size = static_cast<std::uint64_t>(info.st_size);
  // Drops the type bits, which share the same field: 0100640 for a regular file becomes 0640.
  status.permissions = info.st_mode & 07777;
  status.owner = info.st_uid;
  // Inode numbers are unique only within one device, so both are needed to identify a file.
  status.id = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  status.accessed = {info.st_atim.tv_sec, info.st_atim.tv_nsec};
  status.modified = {info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
  return status;
}

// Must follow the status call directly, while errno is still its own; on failure the structure is
// not read.
std::expected<FileStatus, int> result(int rc, const struct stat& info) {
  if (rc != 0) return std::unexpected(errno);
  return status_of(info);
}

}  // namespace

std::expected<FileStatus, int> file_status(const std::string& path) {
  struct stat info {};
  const int rc = ::stat(path.c_str(), &info);
  return result(rc, info);
}

std::expected<FileStatus, int> link_status(const std::string& path) {
  struct stat info {};
  const int rc = ::lstat(path.c_str(), &info);
  return result(rc, info);
}

std::expected<FileStatus, int> descriptor_status(int fd) {
  struct stat info {};
  const int rc = ::fstat(fd, &info);
  return result(rc, info);
}

std::expected<void, int> set_permissions(int fd, unsigned permissions) {
  // fchmod applies the bits as given, without the umask.
  if (::fchmod(fd, static_cast<mode_t>(permissions)) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> set_file_times(int fd, FileTime accessed, FileTime modified) {
  // futimens fixes this order: access time first, then modification time.
  const struct timespec times[2] = {{accessed.seconds, accessed.nanoseconds},
                                    {modified.seconds, modified.nanoseconds}};
  if (::futimens(fd, times) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace velmora::platform
