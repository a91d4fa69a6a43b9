/*
 * Thin wrappers over getpid and geteuid, neither of which can fail.
 */
#include "core/platform/current_process.h"

#include <unistd.h>

namespace velmora::platform {

ProcessId current_process_id() {
  return ::getpid();
}

std::uint32_t current_user_id() {
  return ::geteuid();
}

}  // namespace velmora::platform
