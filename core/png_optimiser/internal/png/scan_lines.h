#pragma once
// Scan-line geometry: the lines of a data buffer in plain or Adam7 order, and the size of the
// filtered image data that a header implies.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/png_optimiser/internal/png/image.h"

namespace velmora::png {

struct LineInfo {
  std::size_t length = 0;  // bytes, the filter-type byte included when the walk has them
  bool interlaced = false;
  uint8_t pass = 0;    // 1-7, meaningful only when interlaced
  uint32_t width = 0;  // pixels
};

// Origin and steps of one Adam7 pass.
struct Adam7Pass {
  uint32_t x0, y0, dx, dy;
};
inline constexpr std::array<Adam7Pass, 7> kAdam7 = {{
    {0, 0, 8, 8},
    {4, 0, 8, 8},
    {0, 4, 4, 8},
    {2, 0, 4, 4},
    {0, 2, 2, 4},
    {1, 0, 2, 2},
    {0, 1, 1, 2},
}};

// Pixels per row and rows of pass 1-7 of an image of the given size.
uint32_t pass_width(unsigned pass, uint32_t width);
uint32_t pass_height(unsigned pass, uint32_t height);

// Bytes of a line of `pixels` pixels at `bits_per_pixel`, without filter byte.
inline uint64_t line_bytes(uint64_t pixels, unsigned bits_per_pixel) {
  return (pixels * bits_per_pixel + 7) / 8;
}

// Iterates over the lines of a buffer of `data_length` bytes; the walk ends when the data runs out
// (or, interlaced, after the last row of pass 7).
class LineWalk {
 public:
  LineWalk(unsigned bits_per_pixel, std::size_t data_length, uint32_t width, uint32_t height, bool interlaced,
           bool filter_bytes);
  static LineWalk over(const ImageHeader& header, std::size_t data_length, bool filter_bytes) {
    return LineWalk(header.bits_per_pixel(), data_length, header.width, header.height, header.interlaced,
                    filter_bytes);
  }

  std::optional<LineInfo> next();

 private:
  unsigned bits_per_pixel_;
  std::size_t remaining_;
  uint32_t width_;
  uint32_t height_;
  bool interlaced_;
  bool filter_bytes_;
  unsigned pass_ = 1;
  uint64_t row_ = 0;
};

// Exact byte count of the filtered, uncompressed data of `header`; saturates at UINT64_MAX.
uint64_t inflated_size(const ImageHeader& header);

}  // namespace velmora::png
