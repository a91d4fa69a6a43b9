/*
 * Checks an ICC profile against a pixel layout by one header field alone; the rest goes
 * unvalidated.
 */
#include "core/engine/codecs/icc_profile.h"

#include <cstring>

namespace velmora::engine {

bool icc_profile_fits(std::span<const std::uint8_t> profile, PixelLayout layout) {
  constexpr std::size_t kColourSpaceAt = 16;
  // Keeps memcmp inside the span: under 20 bytes, even empty, means no fit.
  if (profile.size() < kColourSpaceAt + 4) return false;
  // Signatures are four bytes, hence the space after RGB.
  const char* wanted = channel_count(layout) <= 2 ? "GRAY" : "RGB ";
  return std::memcmp(profile.data() + kColourSpaceAt, wanted, 4) == 0;
}

}  // namespace velmora::engine
