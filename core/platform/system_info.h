#pragma once
// Facts about the machine that reports show: the processors this process may run on.

#include <cstdint>
#include <optional>

namespace velmora::platform {

// The logical processors in the process's affinity mask, else the online ones; nothing when the
// system cannot tell.
std::optional<std::uint32_t> available_processor_count();

}  // namespace velmora::platform
