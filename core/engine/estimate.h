#pragma once
// Size estimates: the total size in bytes that an export of one source would write, computed
// without writing anything.

#include <cstdint>
#include <expected>
#include <string>

#include "core/model/pipeline.h"

namespace velmora::engine {

// Sums the estimates of each entry of outputFormats (not validated here; the target size only for
// "jpeg"), or estimates the single format. The format must be exactly png, jpeg, webp or tiff.
std::expected<std::uint64_t, std::string> estimate_output_size(const std::string& source_path,
                                                               const Pipeline& pipeline);

}  // namespace velmora::engine
