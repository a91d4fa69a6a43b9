#include "core/engine/ops/fused_products.h"

#include <emmintrin.h>

#include <bit>
#include <cmath>

namespace velmora::engine {

namespace {

// Two floats' product is exact in a double, and their sum rounded to a double and then to a float
// is the sum rounded once, except where the double lies exactly halfway between two floats (or in
// the floats' subnormal range) while the sum itself is not exact: there the double is rounded to
// odd first (its last bit set when it is inexact, towards zero), after which rounding to a float
// is exact rounding (53 bits hold the float's 24 and two more).
float fused(double x, double w, float acc) {
  const double p = x * w;
  const double a = acc;
  const double s = p + a;
  // The error of the sum, exactly (two-sum).
  const double back = s - p;
  const double e = (p - (s - back)) + (a - back);
  if (e == 0.0 || !std::isfinite(s)) return static_cast<float>(s);
  auto bits = std::bit_cast<std::uint64_t>(s);
  if ((e < 0.0) != (s < 0.0)) --bits;  // the sum lies between s and zero
  return static_cast<float>(std::bit_cast<double>(bits | 1));
}

// Whether any of four sums (as doubles, two in lo, two in hi) needs fused() to be rounded once:
// its low 29 bits put it halfway between two floats, or (where `kTiny`) it is nonzero below 2^-125.
template <bool kTiny>
inline bool any_doubtful(__m128d lo, __m128d hi) {
  const __m128 l = _mm_castpd_ps(lo), h = _mm_castpd_ps(hi);
  const __m128i low = _mm_castps_si128(_mm_shuffle_ps(l, h, _MM_SHUFFLE(2, 0, 2, 0)));
  __m128i doubtful = _mm_cmpeq_epi32(_mm_slli_epi32(low, 3), _mm_set1_epi32(INT32_MIN));
  if constexpr (kTiny) {
    const __m128i high = _mm_and_si128(_mm_castps_si128(_mm_shuffle_ps(l, h, _MM_SHUFFLE(3, 1, 3, 1))),
                                       _mm_set1_epi32(0x7fffffff));
    const __m128i zero = _mm_cmpeq_epi32(_mm_or_si128(high, low), _mm_setzero_si128());
    // Exponent field below 1023 - 125.
    const __m128i tiny = _mm_andnot_si128(zero, _mm_cmplt_epi32(high, _mm_set1_epi32(898 << 20)));
    doubtful = _mm_or_si128(doubtful, tiny);
  }
  return _mm_movemask_epi8(doubtful) != 0;
}

// Four samples from i on as doubles: the first two in lo, the last two in hi.
inline void load_four(const std::uint16_t* src, __m128d& lo, __m128d& hi) {
  const __m128i x =
      _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src)), _mm_setzero_si128());
  lo = _mm_cvtepi32_pd(x);
  hi = _mm_cvtepi32_pd(_mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
}

inline void load_four(const float* src, __m128d& lo, __m128d& hi) {
  const __m128 x = _mm_loadu_ps(src);
  lo = _mm_cvtps_pd(x);
  hi = _mm_cvtps_pd(_mm_movehl_ps(x, x));
}

// Tap by tap over the whole run, so that the sums of one tap do not wait for each other.
template <bool kTiny, typename T>
void add_products(const T* rows, std::size_t stride, const float* w, std::uint32_t taps, std::size_t n,
                  float* acc) {
  for (std::uint32_t k = 0; k < taps; ++k) {
    const T* src = rows + k * stride;
    const __m128d wk = _mm_set1_pd(w[k]);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      const __m128 a = _mm_loadu_ps(acc + i);
      __m128d x_lo, x_hi;
      load_four(src + i, x_lo, x_hi);
      const __m128d s_lo = _mm_add_pd(_mm_mul_pd(x_lo, wk), _mm_cvtps_pd(a));
      const __m128d s_hi = _mm_add_pd(_mm_mul_pd(x_hi, wk), _mm_cvtps_pd(_mm_movehl_ps(a, a)));
      if (any_doubtful<kTiny>(s_lo, s_hi)) [[unlikely]] {
        for (std::size_t j = i; j < i + 4; ++j) acc[j] = fused(src[j], w[k], acc[j]);
        continue;
      }
      _mm_storeu_ps(acc + i, _mm_movelh_ps(_mm_cvtpd_ps(s_lo), _mm_cvtpd_ps(s_hi)));
    }
    for (; i < n; ++i) acc[i] = fused(src[i], w[k], acc[i]);
  }
}

// With weights of 0 or at least 2^-100, a product of a whole 16-bit sample is 0 (the sum is the
// float it adds to, exactly) or a multiple of 2^-123 of at least 2^-100, whose sum with any float is
// 0, above 2^-101 or a multiple of 2^-124: never nonzero below 2^-125.
bool whole_sums_stay_normal(const float* w, std::uint32_t taps) {
  for (std::uint32_t k = 0; k < taps; ++k)
    if (w[k] != 0.0f && std::fabs(w[k]) < 0x1p-100f) return false;
  return true;
}

}  // namespace

void add_fused_products(const std::uint16_t* rows, std::size_t stride, const float* w, std::uint32_t taps,
                        std::size_t n, float* acc) {
  if (whole_sums_stay_normal(w, taps)) {
    add_products<false>(rows, stride, w, taps, n, acc);
  } else {
    add_products<true>(rows, stride, w, taps, n, acc);
  }
}

void add_fused_products(const float* rows, std::size_t stride, const float* w, std::uint32_t taps,
                        std::size_t n, float* acc) {
  add_products<true>(rows, stride, w, taps, n, acc);
}

}  // namespace velmora::engine
