#pragma once
// The values of RuntimeOptions that the engine accepts.

#include <expected>
#include <string>

#include "core/model/runtime_options.h"

namespace velmora::engine {

// Tests processingMode, cpuLimit, memoryMb, retries, cpuThreads, collision, priority, metadata,
// notificationPolicy, watchId (UTF-8 bytes) and counterOffset in this order; any failure is
// "Invalid runtime settings".
std::expected<void, std::string> validate_runtime_options(const RuntimeOptions& options);

}  // namespace velmora::engine
