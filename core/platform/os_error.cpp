#include "core/platform/os_error.h"

#include <cstring>

#include "core/platform/messages.h"

namespace velmora::platform {

std::string os_error_message(int code) {
  char buffer[256];
  // The GNU strerror_r: the message may be a static text rather than the buffer.
  return strerror_r(code, buffer, sizeof buffer);
}

std::string os_error_text(int code) {
  return os_error_with_code(os_error_message(code), code);
}

}  // namespace velmora::platform
