#pragma once
// Leftover temporary outputs: the hidden files ".<name>-velmora-<pid>-<n>.tmp" that an export
// leaves when its process ends (a crash, a power cut) before it removes them.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/process_id.h"

namespace velmora::engine {

// The process whose temporary output `name` is, or nothing when the name is not one.
std::optional<platform::ProcessId> temp_file_process(std::string_view name);

// Removes from `folder` (not below it) the temporary outputs of processes that no longer exist;
// those of running processes, this one's included, are under way and stay. The first error text
// of a listing or a removal; the other leftovers are still removed.
std::expected<void, std::string> remove_leftover_temps(const std::string& folder);

}  // namespace velmora::engine
