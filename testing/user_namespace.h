#pragma once
// Test helper: moves the calling process into a user namespace of its own, where it is root with
// the rights of its own user outside, and writes the small files of /proc that set such a process up.

#include <string>

namespace velmora::testing {

// Writes `text` to the existing file `path` (a file of /proc); false when it cannot.
bool write_proc_file(const char* path, const std::string& text);

// Enters a new user namespace mapping root in it to the caller's user and group; the error text,
// empty on success.
std::string enter_user_namespace();

}  // namespace velmora::testing
