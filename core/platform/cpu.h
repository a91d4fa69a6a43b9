#pragma once
// The number of logical processors the system reports.

#include <cstdint>

namespace velmora::platform {

// Online logical processors; at least 1.
std::uint32_t logical_processor_count();

}  // namespace velmora::platform
