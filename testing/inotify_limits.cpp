/*
 * Gives a forked child its own inotify limits by entering a user namespace first and then writing
 * the limits through /proc. The same preparation serves the probe, which runs an empty body, and
 * the real runs. InotifyHog adds a second process that uses up what the limits leave and reports
 * its count over a pipe.
 */
#include "testing/inotify_limits.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "testing/forked_child.h"
#include "testing/user_namespace.h"

namespace velmora::testing {
namespace {

std::string error_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Always a new user namespace: written in the first one, the limits would be the machine's.
std::string enter_own_limits(InotifyLimits limits) {
  if (std::string refused = enter_user_namespace(); !refused.empty()) return refused;
  return set_inotify_limits(limits);
}

}  // namespace

// Tries the whole preparation with small limits and an empty body, so an error here is the one a
// real run would meet.
std::optional<std::string> inotify_limits_unavailable() {
  auto probed = run_in_forked_child(
      10, [] { return enter_own_limits({.instances = 8, .watches = 64}); }, [] { return std::string(); });
  if (!probed) return probed.error();
  return std::nullopt;
}

std::expected<std::string, std::string> run_with_inotify_limits(unsigned seconds, InotifyLimits limits,
                                                                const std::function<std::string()>& body) {
  return run_in_forked_child(
      seconds, [limits] { return enter_own_limits(limits); }, body);
}

std::string set_inotify_limits(InotifyLimits limits) {
  if (!write_proc_file("/proc/sys/user/max_inotify_instances", std::to_string(limits.instances)))
    return error_text("max_inotify_instances");
  if (!write_proc_file("/proc/sys/user/max_inotify_watches", std::to_string(limits.watches)))
    return error_text("max_inotify_watches");
  return {};
}

InotifyHog::InotifyHog() {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Takes instances until the system refuses one, tells how many, and keeps them.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int n = 0;
    while (::inotify_init1(0) >= 0) ++n;
    (void)!::write(ready[1], &n, sizeof n);
    // The instances last as long as this process holds them, so it sleeps until the destructor
    // kills it or, through the death signal, its parent ends.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  // Blocks until the child has taken all it can, so the limit is already used up when the
  // constructor returns.
  if (pid_ > 0 && ::read(ready[0], &held_, sizeof held_) != sizeof held_) held_ = -1;
  ::close(ready[0]);
}

// Waits for the killed child as well, so that no zombie is left behind.
InotifyHog::~InotifyHog() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace velmora::testing
