#pragma once
// Bringing a rendered image into sRGB from the colour space of the source's ICC profile, for outputs
// that do not carry that profile.

#include <cstdint>
#include <memory>
#include <span>

#include "core/engine/codecs/colour_profile.h"
#include "core/engine/image.h"

namespace velmora::engine {

// The image's pixels, which `profile` (RGB or grey) describes, converted to sRGB in the same layout
// (grey to sRGB's grey). Unchanged when the profile describes sRGB already, cannot be read, or does
// not fit the pixels.
DecodedImage convert_to_srgb(DecodedImage image, std::span<const std::uint8_t> profile);
// The same through a profile the cache holds.
DecodedImage convert_to_srgb(DecodedImage image, const std::shared_ptr<CachedProfile>& profile);

}  // namespace velmora::engine
