#pragma once
// A source file's mark: what tells whether the file under a name is still the one a job read,
// from its size, its modification time and, where the file system keeps it across mounts, its
// inode. A file written again, or another file put under the name, gets another mark.

#include <optional>
#include <string>

namespace velmora::platform {

// "<size> <mtime seconds>.<nanoseconds> <inode>" (the inode 0 where the file system does not keep
// one); nothing when `path` leads to no regular file.
std::optional<std::string> source_mark(const std::string& path);

}  // namespace velmora::platform
