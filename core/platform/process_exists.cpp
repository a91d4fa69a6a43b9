#include "core/platform/process_exists.h"

#include <signal.h>

#include <cerrno>

#include "core/platform/process_stat.h"

namespace velmora::platform {
namespace {

// Whether the system shows `pid` as ended but not yet collected by its parent (a zombie), which
// holds its number and answers signals but runs no more. A parent that is slow to collect (or an
// init that never does, in a container) would otherwise keep it "alive" for as long.
bool ended_uncollected(ProcessId pid) {
  const auto fields = process_stat_fields(pid);
  return fields && !fields->empty() && ((*fields)[0] == "Z" || (*fields)[0] == "X");
}

}  // namespace

bool process_exists(ProcessId pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  return !ended_uncollected(pid);
}

}  // namespace velmora::platform
