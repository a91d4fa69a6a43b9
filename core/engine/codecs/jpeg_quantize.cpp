#include "core/engine/codecs/jpeg_quantize.h"

#include <algorithm>
#include <cmath>
#include <numbers>

// Built for the CPUs with AVX2 and FMA (x86-64-v3) and for the rest, picked when the program loads.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VELMORA_JPEG_WIDE_MATH __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VELMORA_JPEG_WIDE_MATH
#endif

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

// Eight floats: a row of a block, one instruction each where the CPU has 256-bit vectors.
using Row = float __attribute__((vector_size(32)));

// w[x][u]: the weight of sample x in coefficient u of the 8-point transform, for the transforms
// that deringing makes by the matrix; wt its transpose; each also as rows of eight.
struct DctWeights {
  DctWeights() {
    for (int u = 0; u < 8; ++u) {
      for (int x = 0; x < 8; ++x) {
        const double c = u == 0 ? std::sqrt(0.5) : 1.0;
        w[x][u] = static_cast<float>(0.5 * c * std::cos((2 * x + 1) * u * std::numbers::pi / 16));
      }
    }
    for (int i = 0; i < 8; ++i) {
      for (int k = 0; k < 8; ++k) {
        wt[k][i] = w[i][k];
        w_rows[i][k] = w[i][k];
        wt_rows[k][i] = w[i][k];
      }
    }
  }
  float w[8][8], wt[8][8];
  Row w_rows[8], wt_rows[8];
};
const DctWeights kWeights;

// How far beyond 0 or 255 deringing lets a clamped sample go.
constexpr float kMaxOvershoot = 32;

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

// out[i] = sum over k of a[i][k] * b[k], the terms added in the order of k.
[[gnu::always_inline]] inline void rows_times(const float (&a)[8][8], const Row (&b)[8], Row (&out)[8]) {
  for (int i = 0; i < 8; ++i) {
    Row sum = a[i][0] * b[0];
    for (int k = 1; k < 8; ++k) sum += a[i][k] * b[k];
    out[i] = sum;
  }
}

// Each transform is a product of the block with the weights by rows of eight, so that it runs
// wide; every sum adds its terms in the order of the transform's index.
VELMORA_JPEG_WIDE_MATH void jpeg_dering_block(const JpegQuantizer& q, const std::uint8_t* const* rows,
                                              std::size_t x0, std::int16_t* out) {
  int clamped = 0;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) clamped += rows[y][x0 + x] == 0 || rows[y][x0 + x] == 255;
  if (clamped == 0 || clamped == 64) return;
  // Where each sample may go: a clamped one within its overshoot, the others nowhere.
  Row low[8], high[8];
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const std::uint8_t v = rows[y][x0 + x];
      const float sample = static_cast<float>(v) - 128.0f;
      low[y][x] = v == 255 ? 127.0f : v == 0 ? -128.0f - kMaxOvershoot : sample;
      high[y][x] = v == 255 ? 127.0f + kMaxOvershoot : v == 0 ? -128.0f : sample;
    }
  }
  const Row(&wt_rows)[8] = kWeights.wt_rows;
  for (int pass = 0; pass < 2; ++pass) {
    // What the decoder makes of the block as it stands (the inverse transform), each term
    // (weight × value) × step as the decoder's dequantization rounds it, clamped to where each
    // sample may go.
    Row columns[8], decoded[8];
    for (int v = 0; v < 8; ++v) {
      Row sum = wt_rows[0] * static_cast<float>(out[v * 8]) * q.steps[v * 8];
      for (int u = 1; u < 8; ++u) sum += wt_rows[u] * static_cast<float>(out[v * 8 + u]) * q.steps[v * 8 + u];
      columns[v] = sum;
    }
    rows_times(kWeights.w, columns, decoded);
    float samples[8][8];
    for (int y = 0; y < 8; ++y) {
      const Row s = decoded[y] < low[y] ? low[y] : decoded[y] > high[y] ? high[y] : decoded[y];
      for (int x = 0; x < 8; ++x) samples[y][x] = s[x];
    }
    // The adjusted samples transformed and quantized again.
    Row across[8], dct_rows[8];
    rows_times(samples, kWeights.w_rows, across);
    rows_times(kWeights.wt, across, dct_rows);
    float dct[64];
    for (int v = 0; v < 8; ++v)
      for (int u = 0; u < 8; ++u) dct[v * 8 + u] = dct_rows[v][u];
    std::int16_t before[64];
    std::copy_n(out, 64, before);
    jpeg_quantize_block(q, dct, out);
    // Coefficients that came back unchanged would come back so again.
    if (std::equal(before, before + 64, out)) break;
  }
}

}  // namespace velmora::engine::detail
