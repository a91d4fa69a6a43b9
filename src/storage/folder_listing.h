#pragma once
// One-level folder listings with each item's attributes read once, without following links,
// plus the operating-system error text used by storage's file operations.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::storage {

// A point in time as seconds and nanoseconds since 1970 (UTC).
struct FileTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  auto operator<=>(const FileTime&) const = default;
};

// One entry of a listing. When `failed` is set its attributes could not be read and the other
// fields beyond path and name are zero.
struct FolderItem {
  std::string path;  // the folder joined with the entry name
  std::string name;  // the entry name as the file system gives it
  bool failed = false;
  bool is_directory = false;
  bool is_symlink = false;
  bool is_regular = false;  // a plain file: not a folder, link, pipe, socket or device
  uint64_t size = 0;
  FileTime modified;
};

// Entries of `folder` in the order the file system yields them, "." and ".." left out.
std::expected<std::vector<FolderItem>, std::string> list_folder(const std::string& folder);

// The system's message for `error` followed by " (os error N)".
std::string os_error_text(int error);

}  // namespace velmora::storage
