#pragma once
// Test helper: runs a function in a forked child inside a user namespace of its own, whose inotify
// limits per user (instances, watches) the child sets low, so that a test can use them up for real
// without touching the machine's limits or the tests that run beside it.

#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace velmora::testing {

struct InotifyLimits {
  int instances = 0;  // inotify instances a user may hold at once
  int watches = 0;    // watches a user may hold at once, over all its instances
};

// Why no user namespace with limits of its own can be had here (for a skip note); nothing when it can.
std::optional<std::string> inotify_limits_unavailable();

// The text `body` returned in such a child, limited to `seconds` of run time; or a description of
// how the child ended otherwise.
std::expected<std::string, std::string> run_with_inotify_limits(unsigned seconds, InotifyLimits limits,
                                                                const std::function<std::string()>& body);

// Inside such a child: sets its limits anew (a raised limit lets waiting watchers start); the
// system's error text, empty on success.
std::string set_inotify_limits(InotifyLimits limits);

// Inside such a child: another process of the same user that holds every inotify instance left
// until it is destroyed.
class InotifyHog {
 public:
  InotifyHog();
  ~InotifyHog();
  InotifyHog(const InotifyHog&) = delete;
  InotifyHog& operator=(const InotifyHog&) = delete;

  // Instances it holds; -1 when it could not be started.
  int held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int held_ = -1;
};

}  // namespace velmora::testing
