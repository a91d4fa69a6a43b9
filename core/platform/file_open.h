#pragma once
// Opening files by name. Every opening goes through file_calls() (so a test can make it fail),
// is close-on-exec, and fails with the error number for the caller to word.

#include <cstdint>
#include <expected>
#include <string>

#include "core/platform/file_status.h"
#include "core/platform/process_io.h"

namespace velmora::platform {

// How open_file opens; the defaults are read-only, following links, blocking.
struct OpenOptions {
  bool write = false;                    // write-only instead of read-only
  bool create = false;                   // make the file when missing, with `mode`
  bool exclusive = false;                // with `create`: fail with EEXIST when the name exists
  bool truncate = false;                 // empty an existing file
  bool append = false;                   // every write goes to the end
  bool follow_links = true;              // false: a symbolic link at the name fails with ELOOP
  bool non_blocking = false;             // opening a FIFO or device does not wait
  bool no_controlling_terminal = false;  // a terminal opened never becomes ours
  bool folder = false;                   // fail with ENOTDIR unless the name is a folder
  unsigned mode = 0666;                  // permission bits of a created file, before the umask
};

// A descriptor for `path`, or the error number.
std::expected<UniqueFd, int> open_file(const std::string& path, const OpenOptions& options);

// Read-only, refusing a symbolic link at `path` (ELOOP).
std::expected<UniqueFd, int> open_no_follow(const std::string& path);

// A new file at `path` open for writing with permission bits `mode` (before the umask). Fails with
// EEXIST when anything, a symbolic link included, already has the name.
std::expected<UniqueFd, int> create_exclusive(const std::string& path, unsigned mode);

// A regular file open for reading, with its status read on the descriptor.
struct OpenedFile {
  UniqueFd fd;
  FileStatus status;
};

// Opens `path` (following links) for reading only if it is a regular file: a FIFO, socket or
// device could block a reader for ever or change state when opened. The status is checked before
// the open (a device is never opened) and again on the descriptor (the name may have been
// replaced meanwhile); the open itself cannot block. A folder fails with EISDIR, any other
// non-regular file with EACCES.
std::expected<OpenedFile, int> open_regular_file(const std::string& path);

}  // namespace velmora::platform
