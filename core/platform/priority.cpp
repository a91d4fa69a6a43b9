#include "core/platform/priority.h"

#include <errno.h>
#include <sys/resource.h>

#include "core/platform/os_error.h"
#include "core/platform/process_io.h"

namespace velmora::platform {

std::expected<void, std::string> apply_worker_priority(std::string_view value) {
  int nice_value;
  if (value == "low") {
    nice_value = 19;
  } else if (value == "high") {
    nice_value = -5;
  } else {
    return {};
  }
  if (::setpriority(PRIO_PROCESS, 0, nice_value) == 0) return {};
  int err = errno;
  // Raising the priority needs a privilege most users lack; that is no failure.
  if (nice_value < 0 && (err == EACCES || err == EPERM)) return {};
  return std::unexpected(os_error_text(err));
}

int current_nice() {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, 0);
}

void lower_this_thread_priority(int value) {
  // On Linux each thread has a nice value of its own: this one changes the calling thread only.
  if (current_nice() < value) (void)::setpriority(PRIO_PROCESS, 0, value);
}

}  // namespace velmora::platform
