#pragma once
// When a process began, as a mark that no later process with the same number shares: the boot's
// id and the process's start time in clock ticks after that boot. A number alone is taken again
// by another process, above all after a restart, when numbers are handed out from the start.

#include <cstdint>
#include <optional>
#include <string>

#include "core/platform/process_id.h"

namespace velmora::platform {

// "<boot id> <start ticks>" of process `pid`; nothing when it has ended or the system does not say.
std::optional<std::string> process_start_mark(ProcessId pid);

// When process `pid` began, in Unix milliseconds (to within the second the system gives for its
// boot); nothing when it has ended or the system does not say.
std::optional<std::int64_t> process_start_unix_ms(ProcessId pid);

// The path of the program process `pid` runs, as the system names it (a program replaced since
// it started keeps its path); nothing when the system does not say, as for another user's process.
std::optional<std::string> process_program(ProcessId pid);

}  // namespace velmora::platform
