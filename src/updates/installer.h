#pragma once
// Installing on Linux: the verified package is an executable installer, downloaded into a private,
// exclusively created file (package_file.h), which is started detached; then the program ends.

#include <expected>
#include <string>

#include "src/updates/update_context.h"

namespace velmora::updates {

// The per-user base of private update folders: $XDG_CACHE_HOME, else $HOME/.cache.
std::expected<std::string, std::string> update_folder_base();

// Starts the package detached, through the descriptor it was verified from, once its name is
// seen to lead to that file still; the file and its folder are removed before it starts.
std::expected<void, std::string> launch_installer(PackageFile package);

// launch_installer under update_folder_base(), then the process ends with exit code 0.
Installer system_installer();

// Starts this program again with its arguments, then ends the process with exit code 0.
void system_restart();

}  // namespace velmora::updates
