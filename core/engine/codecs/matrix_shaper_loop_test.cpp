// The SSE matrix-shaper loop gives the bytes of the plain one: every sample value, both pixel
// sizes, in place or not.

#include "core/engine/codecs/matrix_shaper_loop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace velmora::engine::detail {
namespace {

TEST(MatrixShaperLoopTest, TheSseLoopGivesThePlainLoopsBytes) {
  constexpr int kSteps = 16383;
  float linear[3][256];
  for (int k = 0; k < 3; ++k)
    for (int v = 0; v < 256; ++v) linear[k][v] = std::pow(v / 255.0f, 2.2f + 0.1f * k);
  // A wide gamut's matrix into sRGB: negative entries, and sums past 1, which are clamped.
  const float matrix[3][3] = {
      {1.2249f, -0.2247f, 0.0f}, {-0.0420f, 1.0419f, 0.0f}, {-0.0197f, -0.0786f, 1.0979f}};
  std::vector<std::uint8_t> encoded(kSteps + 1);
  for (int i = 0; i <= kSteps; ++i) {
    const double l = static_cast<double>(i) / kSteps;
    const double e = l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055;
    encoded[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(std::lround(e * 255.0));
  }
  std::mt19937 random(7);
  for (int channels : {3, 4}) {
    const MatrixShaperTables tables{linear, matrix, encoded.data(), kSteps, channels};
    for (std::uint32_t pixels : {1u, 256u * 3, 1001u}) {
      SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(pixels) + " pixels");
      std::vector<std::uint8_t> in(std::size_t{pixels} * channels);
      for (std::size_t i = 0; i < in.size(); ++i)
        in[i] =
            i < 256 * 3 * 4 ? static_cast<std::uint8_t>(i / channels) : static_cast<std::uint8_t>(random());
      std::vector<std::uint8_t> plain(in.size()), sse(in.size());
      run_matrix_shaper(tables, in.data(), plain.data(), pixels, true);
      run_matrix_shaper(tables, in.data(), sse.data(), pixels);
      EXPECT_EQ(sse, plain);
      std::vector<std::uint8_t> in_place = in;
      run_matrix_shaper(tables, in_place.data(), in_place.data(), pixels);
      EXPECT_EQ(in_place, plain);
    }
  }
}

}  // namespace
}  // namespace velmora::engine::detail
