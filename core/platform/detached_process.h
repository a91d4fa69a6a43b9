#pragma once
// Starting a program that outlives us: its own session, standard streams on /dev/null, default
// signal handling, and reaped in the background should we still be running when it ends.

#include <expected>
#include <string>
#include <vector>

namespace velmora::platform {

// Starts `path` with `args` (args[0] is the program name it sees) and the current environment.
// Fails with the system's error text.
std::expected<int, std::string> start_detached(const std::string& path, const std::vector<std::string>& args);

// The same for the program open at `fd` (read-only), which may already have no name: it is
// started through its descriptor, which the program keeps as descriptor 3, so that a script
// reaches its own text as "/proc/self/fd/3".
std::expected<int, std::string> start_detached_file(int fd, const std::vector<std::string>& args);

}  // namespace velmora::platform
