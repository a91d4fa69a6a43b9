#pragma once
// The built-in marker badge: 160 × 80 pixels of opaque white letters "AI" on opaque black.

#include <cstdint>
#include <span>

#include "core/engine/image.h"

namespace velmora::engine {

struct BadgePoint {
  float x;
  float y;
};

// Columns x0..x1 and rows y0..y1, both ends included.
struct BadgeRect {
  std::uint32_t x0, y0, x1, y1;
};

// 8-bit RGBA pixels of width × height: white where a sample point (c + 0.5, r + 0.5) lies inside
// `outline` but not inside `hole` (even-odd rule), or inside one of `rects`; black elsewhere.
DecodedImage rasterise_badge(std::uint32_t width, std::uint32_t height, std::span<const BadgePoint> outline,
                             std::span<const BadgePoint> hole, std::span<const BadgeRect> rects);

// The badge with the letter shapes built in.
DecodedImage draw_ai_badge();

}  // namespace velmora::engine
