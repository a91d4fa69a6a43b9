#include "core/platform/current_process.h"

#include <unistd.h>

namespace velmora::platform {

int current_process_id() {
  return static_cast<int>(::getpid());
}

std::uint32_t current_user_id() {
  return ::geteuid();
}

}  // namespace velmora::platform
