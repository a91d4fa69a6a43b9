/*
 * Works out how many pixels and bytes the scan lines of a PNG image take. LineWalk hands out one
 * line per call and keeps the bytes left, the pass and the row between calls, while inflated_size
 * sums the same geometry from the header alone. Both build on the pass size functions, which take
 * pass numbers 1 to 7.
 */
#include "core/png_optimiser/internal/png/scan_lines.h"

#include <limits>

namespace velmora::png {

uint32_t pass_width(unsigned pass, uint32_t width) {
  const Adam7Pass& p = kAdam7[pass - 1];
  // Rounds up, as a started step still holds a pixel: width 5 in pass 2 gives (5 - 4 + 7) / 8 = 1.
  // The test keeps the unsigned subtraction from wrapping.
  return width > p.x0 ? (width - p.x0 + p.dx - 1) / p.dx : 0;
}

uint32_t pass_height(unsigned pass, uint32_t height) {
  const Adam7Pass& p = kAdam7[pass - 1];
  return height > p.y0 ? (height - p.y0 + p.dy - 1) / p.dy : 0;
}

LineWalk::LineWalk(unsigned bits_per_pixel, std::size_t data_length, uint32_t width, uint32_t height,
                   bool interlaced, bool filter_bytes)
    : bits_per_pixel_(bits_per_pixel),
      remaining_(data_length),
      width_(width),
      height_(height),
      interlaced_(interlaced),
      filter_bytes_(filter_bytes) {}

std::optional<LineInfo> LineWalk::next() {
  if (remaining_ == 0) return std::nullopt;
  uint32_t pixels = width_;
  if (interlaced_) {
    // Passes without pixels hold no lines.
    while (pass_ <= 7 && (pass_width(pass_, width_) == 0 || row_ >= height_)) {
      ++pass_;
      // row_ is a row of the full image, so a pass starts at its y0 and advances by dy.
      if (pass_ <= 7) row_ = kAdam7[pass_ - 1].y0;
    }
    if (pass_ > 7) return std::nullopt;
    pixels = pass_width(pass_, width_);
  }
  const uint64_t length = line_bytes(pixels, bits_per_pixel_) + (filter_bytes_ ? 1 : 0);
  // A partial line is not handed out and remaining_ stays unchanged, so further calls end as well.
  if (remaining_ < length) return std::nullopt;
  remaining_ -= length;
  LineInfo info{static_cast<std::size_t>(length), interlaced_, static_cast<uint8_t>(pass_), pixels};
  if (interlaced_) row_ += kAdam7[pass_ - 1].dy;
  return info;
}

namespace {

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

uint64_t inflated_size(const ImageHeader& header) {
  const unsigned n = header.bits_per_pixel();
  if (!header.interlaced) return saturating_mul(header.height, line_bytes(header.width, n) + 1);
  uint64_t total = 0;
  for (unsigned pass = 1; pass <= 7; ++pass) {
    const uint32_t w = pass_width(pass, header.width);
    // Without this, rows of a pass without columns would add filter bytes: at 1x1, pass 2 has one
    // row but no pixel.
    if (w == 0) continue;
    total = saturating_add(total, saturating_mul(pass_height(pass, header.height), line_bytes(w, n) + 1));
  }
  return total;
}

}  // namespace velmora::png
