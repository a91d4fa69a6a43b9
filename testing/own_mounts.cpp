#include "testing/own_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "testing/forked_child.h"

namespace velmora::testing {
namespace {

std::string error_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Enters mount and, when needed, user namespaces of its own; the error text, empty on success.
std::string enter_own_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return error_text("unshare");
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return error_text("user namespace maps");
    }
  }
  // Mounts made here must not reach the namespace the test started in.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return error_text("private mounts");
  return {};
}

}  // namespace

std::optional<std::string> own_mounts_unavailable() {
  auto probed = run_in_forked_child(10, enter_own_mounts, [] { return std::string(); });
  if (!probed) return probed.error();
  return std::nullopt;
}

std::expected<std::string, std::string> run_with_own_mounts(unsigned seconds,
                                                            const std::function<std::string()>& body) {
  return run_in_forked_child(seconds, enter_own_mounts, body);
}

std::string bind_folder(const std::string& folder, const std::string& at) {
  if (::mount(folder.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return error_text("mount --bind");
  return {};
}

std::string mount_empty(const std::string& at) {
  if (::mount("velmora-test", at.c_str(), "tmpfs", 0, "size=4m") != 0) return error_text("mount tmpfs");
  return {};
}

std::string unmount(const std::string& at) {
  if (::umount2(at.c_str(), MNT_DETACH) != 0) return error_text("umount");
  return {};
}

}  // namespace velmora::testing
