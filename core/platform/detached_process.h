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

}  // namespace velmora::platform
