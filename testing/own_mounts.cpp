/*
 * Runs a function in a forked child that first gets a mount namespace of its own, and wraps mount
 * and umount2 for use there. The probe and the real run pass the same set-up step to
 * run_in_forked_child, so the probe tries what a real run needs. The wrappers act on whichever
 * namespace the caller is in, so call them from the body.
 */
#include "testing/own_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "testing/forked_child.h"
#include "testing/user_namespace.h"

namespace velmora::testing {
namespace {

std::string error_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Enters mount and, when needed, user namespaces of its own; the error text, empty on success.
std::string enter_own_mounts() {
  // A caller with the right to do so keeps its user namespace; otherwise a new one supplies the
  // rights for the second unshare.
  if (::unshare(CLONE_NEWNS) != 0) {
    if (std::string refused = enter_user_namespace(); !refused.empty()) return refused;
    if (::unshare(CLONE_NEWNS) != 0) return error_text("unshare");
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

std::string make_read_only(const std::string& at) {
  // MS_BIND beside MS_REMOUNT limits the change to this mount, so the folder stays writable
  // through its original path.
  if (::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    return error_text("mount -o remount,bind,ro");
  return {};
}

std::string mount_empty(const std::string& at, const std::string& size) {
  const std::string options = "size=" + size;
  if (::mount("velmora-test", at.c_str(), "tmpfs", 0, options.c_str()) != 0) return error_text("mount tmpfs");
  return {};
}

std::string unmount(const std::string& at) {
  // MNT_DETACH takes the mount out of the tree at once, even while files in it are open.
  if (::umount2(at.c_str(), MNT_DETACH) != 0) return error_text("umount");
  return {};
}

}  // namespace velmora::testing
