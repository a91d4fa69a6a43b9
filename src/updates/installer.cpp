/*
 * Picks the cache base for update folders, starts a downloaded package as a detached process, and
 * restarts the running program. system_installer wraps launch_installer and ends the process once
 * the start succeeds; system_restart ends it the same way. A failed start leaves the current
 * process running in both cases.
 */
#include "src/updates/installer.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/base/status_macros.h"
#include "core/platform/detached_process.h"
#include "core/platform/file_names.h"
#include "core/platform/process.h"
#include "src/updates/messages.h"

namespace velmora::updates {
namespace {

// _Exit skips atexit handlers and static destructors and need not flush stdio, so open C streams
// are flushed first.
[[noreturn]] void end_process() {
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

std::expected<std::string, std::string> update_folder_base() {
  // An empty or relative value counts as unset: "relative" with HOME=/home/u gives /home/u/.cache.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return std::unexpected(std::string(kNoPrivateUpdateFolder));
  return std::string(home) + "/.cache";
}

std::expected<void, std::string> launch_installer(PackageFile package) {
  VELMORA_RETURN_IF_ERROR(package.check_in_place());
  // Copied before remove(), since the path is still needed as the new process's first argument.
  const std::string name = package.path();
  // The copy goes before the installer starts, which runs from the descriptor it was verified
  // from: nothing is left behind in the cache, and no other file can be started in its place.
  package.remove();
  // The descriptor keeps the unlinked file alive until `package` is destroyed on return. If the
  // start fails, the file is already gone, so a retry needs a new package.
  auto started = platform::start_detached_file(package.descriptor(), {name});
  if (!started) return std::unexpected(cannot_start_installer(started.error()));
  return {};
}

Installer system_installer() {
  return [](PackageFile package, const UpdateRelease&) -> std::expected<void, std::string> {
    // Returns to the caller only on failure; success goes on to end_process().
    VELMORA_RETURN_IF_ERROR(launch_installer(std::move(package)));
    end_process();
  };
}

void system_restart() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // Arguments are NUL-terminated, and empty ones are kept: "app\0\0-v\0" gives "app", "" and "-v".
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  auto self = platform::read_link(std::string(platform::kRunningExecutable));
  if (!self || self->empty()) return;
  // An unreadable or empty command line still yields a first argument, the executable's own path.
  if (args.empty()) args.push_back(*self);
  if (platform::start_detached(*self, args)) end_process();
}

}  // namespace velmora::updates
