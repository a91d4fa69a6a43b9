#include "core/engine/codecs/jpeg/quantize.h"

#include <cmath>
#include <numbers>

namespace velmora::engine::detail {

namespace {

// What an AC coefficient's fraction of a step must reach to round up: measured on photos and
// screenshots for the bytes at equal butteraugli and SSIM, the visual quality at each quality
// within 2% of plain rounding's.
constexpr float kRoundUp = 0.62f;

// The AAN factorization of the 8-point DCT leaves coefficient (u, v) scaled by 8 s(u) s(v),
// s(0) = 1, s(k) = cos(k pi / 16) sqrt(2); this undoes that, natural order.
struct DctScale {
  DctScale() {
    double f[8];
    for (int k = 0; k < 8; ++k) f[k] = k == 0 ? 1.0 : std::cos(k * std::numbers::pi / 16) * std::sqrt(2.0);
    for (int v = 0; v < 8; ++v)
      for (int u = 0; u < 8; ++u) scale[v * 8 + u] = static_cast<float>(1.0 / (8.0 * f[u] * f[v]));
  }
  float scale[64];
};
const DctScale kDctScale;

// The AAN 8-point DCT along the first index of d, for each of the eight lanes of the second.
[[gnu::always_inline]] inline void dct_lanes(float (&d)[8][8]) {
  for (int j = 0; j < 8; ++j) {
    const float t0 = d[0][j] + d[7][j], t7 = d[0][j] - d[7][j];
    const float t1 = d[1][j] + d[6][j], t6 = d[1][j] - d[6][j];
    const float t2 = d[2][j] + d[5][j], t5 = d[2][j] - d[5][j];
    const float t3 = d[3][j] + d[4][j], t4 = d[3][j] - d[4][j];
    const float e10 = t0 + t3, e13 = t0 - t3, e11 = t1 + t2, e12 = t1 - t2;
    d[0][j] = e10 + e11;
    d[4][j] = e10 - e11;
    const float z1 = (e12 + e13) * 0.707106781f;
    d[2][j] = e13 + z1;
    d[6][j] = e13 - z1;
    const float o10 = t4 + t5, o11 = t5 + t6, o12 = t6 + t7;
    const float z5 = (o10 - o12) * 0.382683433f;
    const float z2 = 0.541196100f * o10 + z5;
    const float z4 = 1.306562965f * o12 + z5;
    const float z3 = o11 * 0.707106781f;
    const float z11 = t7 + z3, z13 = t7 - z3;
    d[5][j] = z13 + z2;
    d[3][j] = z13 - z2;
    d[1][j] = z11 + z4;
    d[7][j] = z11 - z4;
  }
}

}  // namespace

VELMORA_JPEG_WIDE_MATH void jpeg_forward_dct(const std::uint8_t* const* rows, std::size_t x0,
                                             float* coefficients) {
  // Across the rows (the samples laid in by column), then down the columns: each pass works on
  // eight lanes at once.
  float d[8][8];
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) d[x][y] = static_cast<float>(rows[y][x0 + x]) - 128.0f;
  dct_lanes(d);
  float t[8][8];
  for (int u = 0; u < 8; ++u)
    for (int y = 0; y < 8; ++y) t[y][u] = d[u][y];
  dct_lanes(t);
  for (int v = 0; v < 8; ++v)
    for (int u = 0; u < 8; ++u) coefficients[v * 8 + u] = t[v][u] * kDctScale.scale[v * 8 + u];
}

JpegQuantizer jpeg_quantizer(const std::uint16_t* steps) {
  JpegQuantizer q;
  for (int n = 0; n < 64; ++n) {
    q.steps[n] = static_cast<float>(steps[n]);
    q.reciprocals[n] = 1.0f / static_cast<float>(steps[n]);
    q.rounding[n] = n == 0 ? 0.5f : 1.0f - kRoundUp;
  }
  return q;
}

VELMORA_JPEG_WIDE_MATH void jpeg_quantize_block(const JpegQuantizer& q, const float* dct,
                                                std::int16_t* coefficients) {
  // Without branches, so that it is made wide: the signs are as good as random.
  for (int n = 0; n < 64; ++n) {
    const float c = dct[n];
    const int v = static_cast<int>(std::fabs(c) * q.reciprocals[n] + q.rounding[n]);
    const int sign = c < 0 ? -1 : 0;
    coefficients[n] = static_cast<std::int16_t>((v ^ sign) - sign);
  }
}

}  // namespace velmora::engine::detail
