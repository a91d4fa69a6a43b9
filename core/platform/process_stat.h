#pragma once
// The fields the system shows of a process in /proc/<pid>/stat, after its name.

#include <optional>
#include <string>
#include <vector>

#include "core/platform/process_id.h"

namespace velmora::platform {

// The fields from the state on: the 3rd field of the line is [0], the start time (the 22nd) is
// [19]. Nothing when the process has ended or the system does not say.
std::optional<std::vector<std::string>> process_stat_fields(ProcessId pid);

}  // namespace velmora::platform
