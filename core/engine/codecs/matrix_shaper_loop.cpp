/*
 * Takes each pixel through three lookups in the curves, a matrix and a lookup in the encoding
 * table, all owned by the caller. run_matrix_shaper picks the loop, and run_sse repeats the
 * arithmetic of one_pixel. A change to the order of sums, the clamp or the rounding in one belongs
 * in the other too, or their bytes can differ.
 */
#include "core/engine/codecs/matrix_shaper_loop.h"

#include <emmintrin.h>

#include <algorithm>

namespace velmora::engine::detail {

namespace {

inline void one_pixel(const MatrixShaperTables& t, const std::uint8_t* src, std::uint8_t* dst) {
  // All three samples are read before any is written, since src and dst may be the same pixel.
  const float r = t.linear[0][src[0]], g = t.linear[1][src[1]], b = t.linear[2][src[2]];
  if (t.channels == 4) dst[3] = src[3];
  const float scale = static_cast<float>(t.steps);
  for (int c = 0; c < 3; ++c) {
    const float l = t.matrix[c][0] * r + t.matrix[c][1] * g + t.matrix[c][2] * b;
    // The clamp keeps the index within 0 to steps, and adding 0.5 before the cut to int rounds it.
    // With steps 16383, l = 0.5 gives 8192, and l = 1 gives 16383.5, cut to 16383, the last entry.
    dst[c] = t.encoded[static_cast<int>(std::clamp(l, 0.0f, 1.0f) * scale + 0.5f)];
  }
}

// One pixel's three channels at once in SSE registers (every x86-64 has them): the same products
// and sums, rounded one by one, as one_pixel; no table is gathered, which is slow on many CPUs.
void run_sse(const MatrixShaperTables& t, const std::uint8_t* in, std::uint8_t* out, std::uint32_t pixels) {
  const int n = t.channels;
  // Each register holds a matrix column, so one multiplication gives a channel's share of all
  // three outputs; the fourth lane is padding whose result is not read.
  const __m128 column[3] = {_mm_setr_ps(t.matrix[0][0], t.matrix[1][0], t.matrix[2][0], 0.0f),
                            _mm_setr_ps(t.matrix[0][1], t.matrix[1][1], t.matrix[2][1], 0.0f),
                            _mm_setr_ps(t.matrix[0][2], t.matrix[1][2], t.matrix[2][2], 0.0f)};
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  const __m128 scale = _mm_set1_ps(static_cast<float>(t.steps)), half = _mm_set1_ps(0.5f);
  for (std::uint32_t i = 0; i < pixels; ++i, in += n, out += n) {
    const __m128 r = _mm_set1_ps(t.linear[0][in[0]]), g = _mm_set1_ps(t.linear[1][in[1]]),
                 b = _mm_set1_ps(t.linear[2][in[2]]);
    __m128 l =
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(column[0], r), _mm_mul_ps(column[1], g)), _mm_mul_ps(column[2], b));
    l = _mm_min_ps(_mm_max_ps(l, zero), one);
    alignas(16) std::int32_t at[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(at), _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(l, scale), half)));
    if (n == 4) out[3] = in[3];
    out[0] = t.encoded[at[0]], out[1] = t.encoded[at[1]], out[2] = t.encoded[at[2]];
  }
}

}  // namespace

void run_matrix_shaper(const MatrixShaperTables& t, const std::uint8_t* in, std::uint8_t* out,
                       std::uint32_t pixels, bool plain) {
  if (!plain) {
    run_sse(t, in, out, pixels);
    return;
  }
  const int n = t.channels;
  // The index is widened first: with 4 channels a 32-bit product would wrap at 2^30 pixels.
  for (std::uint32_t i = 0; i < pixels; ++i) one_pixel(t, in + std::size_t{i} * n, out + std::size_t{i} * n);
}

}  // namespace velmora::engine::detail
