#include "core/engine/codecs/jpeg/chroma_detail.h"

#include <cstddef>
#include <cstdint>

namespace velmora::engine::detail {

bool jpeg_chroma_has_sharp_edges(const DecodedImage& image) {
  const std::size_t step = image.layout == PixelLayout::Rgba8 ? 4 : 3;
  const std::size_t row_bytes = image.row_bytes();
  const std::uint32_t cells_across = image.width / 2, cells_down = image.height / 2;
  // Cb and Cr as JPEG makes them from RGB, times 256 (the weights of each sum to zero).
  struct Chroma {
    std::int32_t cb, cr;
  };
  auto chroma = [](const std::uint8_t* p) {
    const std::int32_t r = p[0], g = p[1], b = p[2];
    return Chroma{-43 * r - 85 * g + 128 * b, 128 * r - 107 * g - 21 * b};
  };
  // A cell's error, in levels squared and averaged over its four samples, is the sum below over
  // 4 × 1024²: more than 16² and 4² levels.
  constexpr std::int64_t kSharp = std::int64_t{16 * 16} * 4 * 1024 * 1024;
  constexpr std::int64_t kVisible = std::int64_t{4 * 4} * 4 * 1024 * 1024;
  std::uint64_t sharp = 0, visible = 0;
  for (std::uint32_t y = 0; y < cells_down; ++y) {
    const std::uint8_t* top = image.pixels.data() + 2 * y * row_bytes;
    const std::uint8_t* bottom = top + row_bytes;
    for (std::uint32_t x = 0; x < cells_across; ++x) {
      const Chroma c[4] = {chroma(top + 2 * x * step), chroma(top + (2 * x + 1) * step),
                           chroma(bottom + 2 * x * step), chroma(bottom + (2 * x + 1) * step)};
      const std::int32_t cb = c[0].cb + c[1].cb + c[2].cb + c[3].cb;
      const std::int32_t cr = c[0].cr + c[1].cr + c[2].cr + c[3].cr;
      std::int64_t error = 0;
      for (const Chroma& s : c) {
        const std::int64_t dcb = 4 * s.cb - cb, dcr = 4 * s.cr - cr;
        error += dcb * dcb + dcr * dcr;
      }
      sharp += error > kSharp;
      visible += error > kVisible;
    }
  }
  const std::uint64_t cells = std::uint64_t{cells_across} * cells_down;
  return sharp > 0 && 100 * sharp >= cells && 2 * sharp >= visible;
}

}  // namespace velmora::engine::detail
