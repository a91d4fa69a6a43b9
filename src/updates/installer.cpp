#include "src/updates/installer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/base/status_macros.h"
#include "core/platform/detached_process.h"
#include "core/platform/os_error.h"
#include "src/updates/messages.h"

namespace velmora::updates {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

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
  if (mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(cannot_create_update_folder(platform::os_error_text(errno)));
  }
  std::string folder = base + "/velmora-update-XXXXXX";
  if (!mkdtemp(folder.data()))
    return std::unexpected(cannot_create_update_folder(platform::os_error_text(errno)));
  const std::string path = folder + "/velmora-installer";
  // Until the installer runs, a failure takes the copy and its folder away again: every retry
  // would otherwise leave one more full package behind.
  auto fail = [&](std::string text) -> std::expected<std::string, std::string> {
    unlink(path.c_str());
    rmdir(folder.c_str());
    return std::unexpected(std::move(text));
  };
  {
    Fd file;
    file.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (file.fd < 0) return fail(cannot_create_installer_file(platform::os_error_text(errno)));
    if (fchmod(file.fd, 0700) != 0) return fail(cannot_create_installer_file(platform::os_error_text(errno)));
    size_t written = 0;
    while (written < package.size()) {
      ssize_t n = write(file.fd, package.data() + written, package.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(cannot_write_installer_file(platform::os_error_text(errno)));
      written += static_cast<size_t>(n);
    }
    if (fsync(file.fd) != 0) return fail(cannot_write_installer_file(platform::os_error_text(errno)));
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
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  if (args.empty()) args.push_back(self);
  if (platform::start_detached(self, args)) end_process();
}

}  // namespace velmora::updates
