#pragma once
// When a file came to be under its name: its birth time where the file system records one, else
// the last change of its status (a link, a rename), which is no earlier.

#include <optional>
#include <string>

#include "core/platform/file_time.h"

namespace velmora::platform {

// Of what `path` itself names (a symbolic link is not followed); nothing when it cannot be read.
std::optional<FileTime> file_birth_time(const std::string& path);

}  // namespace velmora::platform
