#pragma once
// The status of a file (its type, size, permissions, owner, identity and times), read by name or
// on a descriptor, and the parts of it a program may change.

#include <cstdint>
#include <expected>
#include <string>

#include "core/platform/file_time.h"

namespace velmora::platform {

enum class FileType { kRegular, kDirectory, kLink, kFifo, kSocket, kCharacterDevice, kBlockDevice, kOther };

// Which file a name or descriptor leads to: equal for two names of one file (hard links).
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  auto operator<=>(const FileId&) const = default;
};

struct FileStatus {
  FileType type = FileType::kOther;
  std::uint64_t size = 0;
  unsigned permissions = 0;  // the mode's permission bits (07777)
  std::uint32_t owner = 0;   // user id
  FileId id;
  FileTime accessed;
  FileTime modified;

  bool is_regular() const { return type == FileType::kRegular; }
  bool is_directory() const { return type == FileType::kDirectory; }
  bool is_link() const { return type == FileType::kLink; }
};

// The status of what `path` leads to, following symbolic links; or the error number.
std::expected<FileStatus, int> file_status(const std::string& path);

// The status of `path` itself: a symbolic link is reported as one, not followed.
std::expected<FileStatus, int> link_status(const std::string& path);

// The status of the file open on `fd`.
std::expected<FileStatus, int> descriptor_status(int fd);

// Sets the permission bits of the file open on `fd`.
std::expected<void, int> set_permissions(int fd, unsigned permissions);

// Sets the access and modification times of the file open on `fd`.
std::expected<void, int> set_file_times(int fd, FileTime accessed, FileTime modified);

}  // namespace velmora::platform
