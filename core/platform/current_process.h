#pragma once
// Who the running process is: its process number and the user it acts as.

#include <cstdint>

#include "core/platform/process_id.h"

namespace velmora::platform {

// The running process's number, e.g. to make temporary names that no other process picks.
ProcessId current_process_id();

// The effective user id: the owner of the files this process creates.
std::uint32_t current_user_id();

}  // namespace velmora::platform
