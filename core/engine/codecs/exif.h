#pragma once
// The EXIF orientation entry (tag 274 of IFD0) of a TIFF-structured EXIF block: read it, or reset it
// to 1 in place in the block's own byte order. Blocks that start with "Exif\0\0" are accepted too.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmora::engine {

// The orientation 1 to 8, or nothing when the block has no valid entry or cannot be parsed.
std::optional<std::uint16_t> exif_orientation(std::span<const std::uint8_t> block);

// Sets the orientation entry to 1. Returns false (block unchanged) when there is no such entry or the
// block cannot be parsed.
bool reset_exif_orientation(std::vector<std::uint8_t>& block);

}  // namespace velmora::engine
