/*
 * Counts usable processors with two system queries, the second serving when the first fails or
 * finds none.
 */
#include "core/platform/system_info.h"

#include <sched.h>
#include <unistd.h>

namespace velmora::platform {

std::optional<std::uint32_t> available_processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the caller; the call fails if the kernel's mask is larger than cpu_set_t.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::uint32_t>(n);
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n > 0) return static_cast<std::uint32_t>(n);
  return std::nullopt;
}

}  // namespace velmora::platform
