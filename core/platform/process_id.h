#pragma once
// ProcessId: the system's number for a process.

#include <sys/types.h>

namespace velmora::platform {

using ProcessId = pid_t;

}  // namespace velmora::platform
