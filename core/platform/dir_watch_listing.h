#pragma once
// Folder listings for directory watching: each entry with its link status, kind, size and
// modification time read once without following links, handed over one at a time so that a
// walk over a huge folder can stop early.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace velmora::platform {

struct DirWatchEntry {
  std::string name;           // the entry's name as the file system gives it
  bool status_read = false;   // false: its status could not be read; the fields below are zero
  bool is_link = false;       // a symbolic link, whatever it points to
  bool is_directory = false;  // a directory itself, not a link to one
  bool is_regular = false;    // a plain file: not a FIFO, socket, device, directory or link
  std::uint64_t size = 0;
  std::int64_t mtime_seconds = 0;  // last write, seconds since 1970 (negative before)
  std::int64_t mtime_nanoseconds = 0;
};

// Calls `visit` for every entry of `folder` ("." and ".." left out) in the order of the listing,
// until it returns false. False when the folder cannot be opened for listing; an error while
// reading ends the listing quietly with what was seen.
bool list_dir_entries(const std::string& folder, const std::function<bool(const DirWatchEntry&)>& visit);

// Nothing when `folder` can be opened for listing, else the system's error text.
std::expected<void, std::string> check_listable(const std::string& folder);

}  // namespace velmora::platform
