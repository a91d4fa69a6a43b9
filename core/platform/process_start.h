#pragma once
// When a process began, as a mark that no later process with the same number shares: the boot's
// id and the process's start time in clock ticks after that boot. A number alone is taken again
// by another process, above all after a restart, when numbers are handed out from the start.

#include <optional>
#include <string>

#include "core/platform/process_id.h"

namespace velmora::platform {

// "<boot id> <start ticks>" of process `pid`; nothing when it has ended or the system does not say.
std::optional<std::string> process_start_mark(ProcessId pid);

}  // namespace velmora::platform
