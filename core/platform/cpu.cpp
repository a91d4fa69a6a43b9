/*
 * Asks sysconf for the online processors and answers 1 when it gives no positive count.
 */
#include "core/platform/cpu.h"

#include <unistd.h>

namespace velmora::platform {

std::uint32_t logical_processor_count() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::uint32_t>(n) : 1;
}

}  // namespace velmora::platform
