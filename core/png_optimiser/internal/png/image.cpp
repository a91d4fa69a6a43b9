/*
 * Answers small questions about a colour mode and depth: samples per pixel, display text, whether
 * a transparent value is in range, and what the palette and transparency chunks cost in bytes. The
 * answers depend only on the arguments.
 */
#include "core/png_optimiser/internal/png/image.h"

namespace velmora::png {

unsigned channels(ColorKind kind) {
  switch (kind) {
    case ColorKind::Grayscale: return 1;
    case ColorKind::RGB: return 3;
    case ColorKind::Indexed: return 1;
    case ColorKind::GrayscaleAlpha: return 2;
    case ColorKind::RGBA: return 4;
  }
  return 1;
}

bool has_alpha_channel(ColorKind kind) {
  return kind == ColorKind::GrayscaleAlpha || kind == ColorKind::RGBA;
}

std::string color_mode_text(const ColorMode& mode) {
  switch (mode.kind) {
    case ColorKind::Grayscale: return "Grayscale";
    case ColorKind::RGB: return "RGB";
    case ColorKind::Indexed: return "Indexed (" + std::to_string(mode.palette.size()) + " colors)";
    case ColorKind::GrayscaleAlpha: return "Grayscale + Alpha";
    case ColorKind::RGBA: return "RGB + Alpha";
  }
  return "";
}

bool transparency_fits_depth(const ImageHeader& header) {
  const unsigned bits = depth_bits(header.depth);
  if (bits >= 16) return true;
  // Four bits give a maximum of 15. The return above has already taken 16-bit images, whose
  // uint16_t values cannot be out of range.
  const unsigned max = (1u << bits) - 1;
  const ColorMode& mode = header.color_mode;
  if (mode.kind == ColorKind::Grayscale && mode.transparent_shade) return *mode.transparent_shade <= max;
  if (mode.kind == ColorKind::RGB && mode.transparent_color) {
    for (uint16_t v : *mode.transparent_color) {
      if (v > max) return false;
    }
  }
  return true;
}

}  // namespace velmora::png

namespace velmora::png {

uint64_t chunk_overhead(const ColorMode& mode) {
  switch (mode.kind) {
    // 12 bytes of framing plus one 2-byte sample; RGB below has three.
    case ColorKind::Grayscale: return mode.transparent_shade ? 14 : 0;
    case ColorKind::RGB: return mode.transparent_color ? 18 : 0;
    case ColorKind::Indexed: {
      const uint64_t n = mode.palette.size();
      std::optional<uint64_t> last;
      for (uint64_t i = 0; i < n; ++i) {
        if (mode.palette[i].a != 255) last = i;
      }
      // tRNS ends at the last entry that is not opaque, so it costs 12 + last + 1 bytes. Four
      // colours with last = 1 give 24 for PLTE plus 14, or 38.
      return last ? 3 * n + 25 + *last : 3 * n + 12;
    }
    case ColorKind::GrayscaleAlpha:
    case ColorKind::RGBA: return 0;
  }
  return 0;
}

}  // namespace velmora::png
