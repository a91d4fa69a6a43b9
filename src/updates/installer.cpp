#include "src/updates/installer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/base/status_macros.h"
#include "core/platform/detached_process.h"
#include "core/platform/file_names.h"
#include "core/platform/file_open.h"
#include "core/platform/file_status.h"
#include "core/platform/file_sync.h"
#include "core/platform/os_error.h"
#include "core/platform/process.h"
#include "src/updates/messages.h"

namespace velmora::updates {
namespace {

[[noreturn]] void end_process() {
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

std::expected<std::string, std::string> update_folder_base() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return std::unexpected(std::string(kNoPrivateUpdateFolder));
  return std::string(home) + "/.cache";
}

std::expected<std::string, std::string> launch_installer(const std::vector<uint8_t>& package,
                                                         const std::string& base) {
  if (auto made = platform::make_folder(base, 0700); !made && made.error() != EEXIST) {
    return std::unexpected(cannot_create_update_folder(platform::os_error_text(made.error())));
  }
  auto made = platform::make_unique_folder(base + "/velmora-update-XXXXXX");
  if (!made) return std::unexpected(cannot_create_update_folder(platform::os_error_text(made.error())));
  const std::string folder = std::move(*made);
  const std::string path = folder + "/velmora-installer";
  // Until the installer runs, a failure takes the copy and its folder away again: every retry
  // would otherwise leave one more full package behind.
  auto fail = [&](std::string text) -> std::expected<std::string, std::string> {
    platform::remove_file(path);
    platform::remove_folder(folder);
    return std::unexpected(std::move(text));
  };
  {
    auto file = platform::create_exclusive(path, 0700);
    if (!file) return fail(cannot_create_installer_file(platform::os_error_text(file.error())));
    if (auto set = platform::set_permissions(file->get(), 0700); !set)
      return fail(cannot_create_installer_file(platform::os_error_text(set.error())));
    const std::string_view bytes(reinterpret_cast<const char*>(package.data()), package.size());
    if (auto written = platform::write_all(file->get(), bytes); !written)
      return fail(cannot_write_installer_file(written.error()));
    if (auto synced = platform::sync_file(file->get()); !synced)
      return fail(cannot_write_installer_file(platform::os_error_text(synced.error())));
  }
  auto started = platform::start_detached(path, {path});
  if (!started) return fail(cannot_start_installer(started.error()));
  return path;
}

Installer system_installer() {
  return [](const std::vector<uint8_t>& package, const UpdateRelease&) -> std::expected<void, std::string> {
    VELMORA_TRY(auto base, update_folder_base());
    VELMORA_RETURN_IF_ERROR(launch_installer(package, base));
    end_process();
  };
}

void system_restart() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  auto self = platform::read_link(std::string(platform::kRunningExecutable));
  if (!self || self->empty()) return;
  if (args.empty()) args.push_back(*self);
  if (platform::start_detached(*self, args)) end_process();
}

}  // namespace velmora::updates
