/*
 * Reorders samples between plain rows and the seven Adam7 passes. Both directions share
 * pass_offsets, which says where each pass starts, and walk pass by pass: y steps through image
 * rows while k counts the lines within the pass. Whole-byte pixels are copied with memcpy, smaller
 * ones moved bit by bit into a zeroed buffer.
 */
#include "core/png_optimiser/internal/interlace.h"

#include <cstring>

#include "core/png_optimiser/internal/png/scan_lines.h"

namespace velmora::png {
namespace {

// Works for 1, 2 or 4 bits, where no pixel crosses a byte. Pixel 5 at 2 bits starts at bit 10:
// byte 1, shift 8-2-2 = 4.
inline unsigned get_bits(const uint8_t* line, uint64_t pixel, unsigned n) {
  const uint64_t bit = pixel * n;
  const unsigned shift = 8 - n - static_cast<unsigned>(bit & 7);
  return (line[bit >> 3] >> shift) & ((1u << n) - 1);
}

// The value is ORed in, so the target bits must still be zero and each pixel may be written only
// once.
inline void put_bits(uint8_t* line, uint64_t pixel, unsigned n, unsigned value) {
  const uint64_t bit = pixel * n;
  const unsigned shift = 8 - n - static_cast<unsigned>(bit & 7);
  line[bit >> 3] = static_cast<uint8_t>(line[bit >> 3] | (value << shift));
}

// Byte offset of each pass's data in the interlaced layout.
std::array<uint64_t, 8> pass_offsets(const ImageHeader& h) {
  // Pass p starts at offsets[p - 1], and offsets[7] is the total. A 3x3 image of one-byte pixels
  // gives 0 1 1 1 2 4 6 9.
  std::array<uint64_t, 8> offsets{};
  const unsigned n = h.bits_per_pixel();
  for (unsigned p = 1; p <= 7; ++p) {
    const uint32_t w = pass_width(p, h.width);
    const uint64_t rows = w == 0 ? 0 : pass_height(p, h.height);
    offsets[p] = offsets[p - 1] + rows * line_bytes(w, n);
  }
  return offsets;
}

}  // namespace

UnfilteredImage adam7_interlace(const UnfilteredImage& image) {
  const ImageHeader& h = image.header;
  const unsigned n = h.bits_per_pixel();
  const uint64_t row_bytes = line_bytes(h.width, n);
  const auto offsets = pass_offsets(h);
  UnfilteredImage out{h, std::vector<uint8_t>(offsets[7], 0)};
  out.header.interlaced = true;
  // Counts only complete rows, so short input is never read past its end and the pixels it lacks
  // stay zero.
  const uint64_t rows = row_bytes == 0 ? 0 : std::min<uint64_t>(h.height, image.samples.size() / row_bytes);
  for (unsigned p = 1; p <= 7; ++p) {
    const Adam7Pass& g = kAdam7[p - 1];
    const uint32_t w = pass_width(p, h.width);
    if (w == 0) continue;
    const uint64_t pass_line = line_bytes(w, n);
    uint64_t k = 0;
    for (uint64_t y = g.y0; y < rows; y += g.dy, ++k) {
      const uint8_t* src = image.samples.data() + y * row_bytes;
      uint8_t* dst = out.samples.data() + offsets[p - 1] + k * pass_line;
      if (n % 8 == 0) {
        const unsigned bpp = n / 8;
        for (uint64_t m = 0; m < w; ++m) std::memcpy(dst + m * bpp, src + (g.x0 + m * g.dx) * bpp, bpp);
      } else {
        for (uint64_t m = 0; m < w; ++m) put_bits(dst, m, n, get_bits(src, g.x0 + m * g.dx, n));
      }
    }
  }
  return out;
}

UnfilteredImage adam7_deinterlace(const UnfilteredImage& image) {
  const ImageHeader& h = image.header;
  const unsigned n = h.bits_per_pixel();
  const uint64_t row_bytes = line_bytes(h.width, n);
  const auto offsets = pass_offsets(h);
  UnfilteredImage out{h, std::vector<uint8_t>(row_bytes * h.height, 0)};
  out.header.interlaced = false;
  for (unsigned p = 1; p <= 7; ++p) {
    const Adam7Pass& g = kAdam7[p - 1];
    const uint32_t w = pass_width(p, h.width);
    if (w == 0) continue;
    const uint64_t pass_line = line_bytes(w, n);
    uint64_t k = 0;
    for (uint64_t y = g.y0; y < h.height; y += g.dy, ++k) {
      // Stops this pass at the first line that is not fully present; its remaining pixels stay
      // zero.
      if (offsets[p - 1] + (k + 1) * pass_line > image.samples.size()) break;
      const uint8_t* src = image.samples.data() + offsets[p - 1] + k * pass_line;
      uint8_t* dst = out.samples.data() + y * row_bytes;
      if (n % 8 == 0) {
        const unsigned bpp = n / 8;
        for (uint64_t m = 0; m < w; ++m) std::memcpy(dst + (g.x0 + m * g.dx) * bpp, src + m * bpp, bpp);
      } else {
        for (uint64_t m = 0; m < w; ++m) put_bits(dst, g.x0 + m * g.dx, n, get_bits(src, m, n));
      }
    }
  }
  return out;
}

}  // namespace velmora::png
