#include "core/platform/os_error.h"

#include <cstring>

namespace velmora::platform {

std::string os_error_message(int code) {
  char buffer[256];
  // The GNU strerror_r: the message may be a static text rather than the buffer.
  return strerror_r(code, buffer, sizeof buffer);
}

std::string os_error_text(int code) {
  return os_error_message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace velmora::platform
