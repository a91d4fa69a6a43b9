#pragma once
// Placing one image on another: scaled to a fraction of the base's width, its alpha scaled by an
// opacity, positioned by fractions of the free space, composited non-premultiplied source-over.

#include <cstdint>

#include "core/engine/image.h"

namespace velmora::engine {

// The result is 8-bit RGBA; cannot fail.
DecodedImage overlay_image(const DecodedImage& base, const DecodedImage& overlay, float x, float y,
                           float scale, float opacity);

// Blends the 8-bit RGBA `top` over the 8-bit RGBA `bottom` with top's corner at (left, top_y);
// pixels outside `bottom` are ignored.
void composite_over(DecodedImage& bottom, const DecodedImage& top, std::int64_t left, std::int64_t top_y);

// round (half away from zero) of a single-precision value, then into 0..4,294,967,295.
std::uint32_t sat_round(float v);

}  // namespace velmora::engine
