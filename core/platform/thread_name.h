#pragma once
// The name the system shows for a thread (/proc/<pid>/task/<tid>/comm, top, gdb).

#include <string_view>

namespace velmora::platform {

// Names the calling thread; the system keeps at most 15 bytes of it. Failures are ignored.
void name_this_thread(std::string_view name);

}  // namespace velmora::platform
