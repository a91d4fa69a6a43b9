#pragma once
// Whether a process of a given number still exists, as the files it owns need to know.

#include "core/platform/process_id.h"

namespace velmora::platform {

// True unless the system says no process has the number `pid` (one of another user counts), or
// shows it ended and waiting for its parent to collect it (a zombie runs no more).
bool process_exists(ProcessId pid);

}  // namespace velmora::platform
