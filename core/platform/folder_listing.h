#pragma once
// One-level folder listings: each entry with its link status, kind, size and modification time
// read once without following links.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "core/platform/file_time.h"

namespace velmora::platform {

// One entry of a listing. When `status_read` is false its status could not be read and the
// fields after it are zero.
struct FolderEntry {
  std::string path;  // the folder joined with the entry name
  std::string name;  // the entry name as the file system gives it
  bool status_read = false;
  bool is_link = false;       // a symbolic link, whatever it points to
  bool is_directory = false;  // a directory itself, not a link to one
  bool is_regular = false;    // a plain file: not a FIFO, socket, device, directory or link
  std::uint64_t size = 0;
  FileTime modified;
};

// Calls `visit` for every entry of `folder` ("." and ".." left out) in the order the file system
// yields them, until it returns false. The system's error text when the folder cannot be opened
// for listing or reading it fails (the entries seen before were visited).
std::expected<void, std::string> visit_folder(const std::string& folder,
                                              const std::function<bool(const FolderEntry&)>& visit);

// All entries of `folder`, as visit_folder yields them.
std::expected<std::vector<FolderEntry>, std::string> list_folder(const std::string& folder);

// Nothing when `folder` can be opened for listing, else the system's error text.
std::expected<void, std::string> check_listable(const std::string& folder);

}  // namespace velmora::platform
