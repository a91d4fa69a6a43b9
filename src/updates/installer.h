#pragma once
// Installing on Linux: the verified package is an executable installer that is written to a
// private, exclusively created file and started detached; then the program ends.

#include <expected>
#include <string>
#include <vector>

#include "src/updates/update_context.h"

namespace velmora::updates {

// The per-user base of private update folders: $XDG_CACHE_HOME, else $HOME/.cache.
std::expected<std::string, std::string> update_folder_base();

// Writes `package` to a new file (mode 0700) in a new private folder (mode 0700) under `base`
// and starts it detached. Answers the file's path.
std::expected<std::string, std::string> launch_installer(const std::vector<uint8_t>& package,
                                                         const std::string& base);

// launch_installer under update_folder_base(), then the process ends with exit code 0.
Installer system_installer();

// Starts this program again with its arguments, then ends the process with exit code 0.
void system_restart();

}  // namespace velmora::updates
