#pragma once
// Recognising the standard sRGB ICC profiles by identity: their profile ID, or for those written
// without one, their CRC-32 and length.

#include <cstdint>
#include <span>

namespace velmora::png {

// True when `profile` is one of the known standard sRGB profiles.
bool is_standard_srgb_profile(std::span<const uint8_t> profile);

}  // namespace velmora::png
