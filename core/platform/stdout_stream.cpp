/*
 * Wraps fwrite on stdout in a callable that reports a short write as an error text.
 */
#include "core/platform/stdout_stream.h"

#include <cerrno>
#include <cstdio>

#include "core/platform/os_error.h"

namespace velmora::platform {

json::Stream stdout_stream() {
  return [](std::string_view bytes) -> std::expected<void, std::string> {
    // Cleared so that an older error is not reported; if fwrite sets none, EIO stands in.
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
      int err = errno != 0 ? errno : EIO;
      return std::unexpected(os_error_text(err));
    }
    return {};
  };
}

}  // namespace velmora::platform
