#pragma once
// Whether an ICC profile can describe an image's pixels: its colour space, which the profile's header
// names in bytes 16 to 19, is RGB for colour pixels and GRAY for grey ones.

#include <cstdint>
#include <span>

#include "core/engine/image.h"

namespace velmora::engine {

bool icc_profile_fits(std::span<const std::uint8_t> profile, PixelLayout layout);

}  // namespace velmora::engine
