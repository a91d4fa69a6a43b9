/*
 * Draws the marker badge from shapes in pixel coordinates, without a font or an image file. Each
 * pixel is tested at its centre against an outline and its hole, then against rectangles by its
 * whole column and row.
 */
#include "core/engine/ops/badge.h"

namespace velmora::engine {

namespace {

constexpr BadgePoint kOutline[] = {{28, 60}, {44, 20}, {56, 20}, {72, 60},
                                   {60, 60}, {57, 51}, {42, 51}, {39, 60}};
constexpr BadgePoint kCounter[] = {{45, 41}, {54, 41}, {50, 29}};
// Rows 20 to 59 match the A: its lower edge at y = 60 leaves out row 60, whose centre is 60.5.
constexpr BadgeRect kLetterI[] = {{89, 20, 124, 29}, {101, 30, 112, 49}, {89, 50, 124, 59}};

// Counts the edges crossed by a ray to the right; an odd count means inside. The comparison of the
// y values skips horizontal edges, so the division is never by zero. The point (50.5, 40.5)
// crosses one edge of kOutline and one of kCounter, so it lies in the hole and becomes black.
bool inside(std::span<const BadgePoint> polygon, float px, float py) {
  bool in = false;
  const std::size_t n = polygon.size();
  for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
    const BadgePoint& a = polygon[i];
    const BadgePoint& b = polygon[j];
    if ((a.y > py) != (b.y > py) && px < ((py - a.y) * (b.x - a.x)) / (b.y - a.y) + a.x) in = !in;
  }
  return in;
}

}  // namespace

DecodedImage rasterise_badge(std::uint32_t width, std::uint32_t height, std::span<const BadgePoint> outline,
                             std::span<const BadgePoint> hole, std::span<const BadgeRect> rects) {
  DecodedImage image = make_image(width, height, PixelLayout::Rgba8);
  std::uint8_t* p = image.pixels.data();
  for (std::uint32_t r = 0; r < height; ++r) {
    for (std::uint32_t c = 0; c < width; ++c, p += 4) {
      const float px = static_cast<float>(c) + 0.5f;
      const float py = static_cast<float>(r) + 0.5f;
      bool white = !outline.empty() && inside(outline, px, py) && !(!hole.empty() && inside(hole, px, py));
      for (const BadgeRect& rect : rects) {
        white = white || (c >= rect.x0 && c <= rect.x1 && r >= rect.y0 && r <= rect.y1);
      }
      const std::uint8_t v = white ? 255 : 0;
      p[0] = v;
      p[1] = v;
      p[2] = v;
      p[3] = 255;
    }
  }
  return image;
}

DecodedImage draw_ai_badge() {
  return rasterise_badge(160, 80, kOutline, kCounter, kLetterI);
}

}  // namespace velmora::engine
