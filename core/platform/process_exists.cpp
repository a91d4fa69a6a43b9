#include "core/platform/process_exists.h"

#include <signal.h>

#include <cerrno>

namespace velmora::platform {

bool process_exists(ProcessId pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace velmora::platform
