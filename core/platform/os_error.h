#pragma once
// The text of an operating-system error number, safe to build from any thread.

#include <string>

namespace velmora::platform {

// The system's message for `code` alone, e.g. "Broken pipe".
std::string os_error_message(int code);

// The system's message for `code` followed by " (os error N)", e.g. "Broken pipe (os error 32)".
std::string os_error_text(int code);

}  // namespace velmora::platform
