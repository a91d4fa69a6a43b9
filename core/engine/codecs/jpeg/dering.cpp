#include "core/engine/codecs/jpeg/dering.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velmora::engine::detail {

namespace {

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
