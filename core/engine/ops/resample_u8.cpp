/*
 * Computes weighted sums of 8-bit samples in fixed point, down columns (sum_u8_rows) and along
 * rows of pixels (sum_u8_pixels), with the same result at each instruction set level. Both read
 * the level from one process-wide atomic, set on first use from the CPU and the environment. The
 * column kernels hand what fills no whole register to the next narrower one, ending in the scalar
 * loop. The row pass needs its taps prepared by split_u8_taps and a prior yes from sums_u8_pixels.
 * Weights are split into 16-bit halves, summed separately and joined at the end.
 */
#include "core/engine/ops/resample_u8.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace velmora::engine {

namespace {

// Half of one output step, added once per sum so that the truncating shift in to_sample rounds to
// nearest: a sum worth 100.5 becomes 101, one worth 100.4 stays 100.
constexpr std::int32_t kRounding = std::int32_t{1} << (kU8WeightBits - 1);

// Clamps after the shift, since negative filter weights can push a sum below 0 or above 255. The
// shift keeps the sign, so a sum worth -3 arrives as -3 and becomes 0.
std::uint8_t to_sample(std::int32_t v) {
  v >>= kU8WeightBits;
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The sums of samples [begin, n) one at a time, in their own order.
void sum_scalar(const std::uint8_t* rows, std::size_t stride, const std::int32_t* w, std::uint32_t taps,
                std::size_t begin, std::size_t n, std::int32_t* acc, bool fresh, std::uint8_t* dst) {
  // Starting at `begin` lets a vector version pass its own pointers unchanged and have just the
  // tail finished here.
  for (std::size_t i = begin; i < n; ++i) {
    // acc is read only when not fresh and written only without dst, so a call that is fresh and
    // has a dst may pass a null acc.
    std::int32_t a = fresh ? kRounding : acc[i];
    for (std::uint32_t k = 0; k < taps; ++k) a += rows[k * stride + i] * w[k];
    if (dst) {
      dst[i] = to_sample(a);
    } else {
      acc[i] = a;
    }
  }
}

// Two taps' weights as the 16-bit pairs a multiply-add takes: w = high · 2^8 + low, low in 0..255,
// so that high stays within 16 bits; a missing second tap weighs 0.
struct PairWeights {
  // Each field holds two 16-bit weights, the first tap's in the lower half, to be repeated across
  // a register.
  std::int32_t high, low;
};

// Works in unsigned so that shifting a negative weight is well defined; the mask keeps the sign
// bits of a negative `first` out of the half that belongs to `second`.
std::int32_t pair16(std::int32_t first, std::int32_t second) {
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(second) << 16) |
                                   (static_cast<std::uint32_t>(first) & 0xffffu));
}

// The shift rounds down, which keeps the low part non-negative for negative weights too: -300
// gives high -2 and low 212, and -2 · 256 + 212 = -300. With |w| < 2^23 the high part lies in
// -32768..32767; a larger weight would be cut off in pair16.
PairWeights pair_weights(const std::int32_t* w, std::uint32_t k, std::uint32_t taps) {
  const std::int32_t second = k + 1 < taps ? w[k + 1] : 0;
  return {pair16(w[k] >> 8, second >> 8), pair16(w[k] & 0xff, second & 0xff)};
}

// The pairs of a call's taps, split once: on the stack for up to this many pairs.
constexpr std::uint32_t kHeldPairs = 128;

// `pairs` points either into this object's own array or into its vector, so keep the object where
// it was built: a copy would still point at the storage of the first.
struct Pairs {
  PairWeights held[kHeldPairs];
  std::vector<PairWeights> spilled;
  const PairWeights* pairs;

  Pairs(const std::int32_t* w, std::uint32_t taps) {
    PairWeights* p = held;
    // An odd tap count rounds up to one more pair. 256 taps make 128 pairs and stay in `held`; 300
    // make 150 and go to the vector.
    if ((taps + 1) / 2 > kHeldPairs) {
      spilled.resize((taps + 1) / 2);
      p = spilled.data();
    }
    for (std::uint32_t k = 0; k < taps; k += 2) p[k / 2] = pair_weights(w, k, taps);
    pairs = p;
  }
  // Takes the number of a pair's first tap, not of the pair: k = 6 gives entry 3.
  PairWeights operator[](std::uint32_t k) const { return pairs[k / 2]; }
};

// The row of a pair's second tap: the first one again, weighed 0, when the taps are odd.
inline std::size_t second_row(std::uint32_t k, std::uint32_t taps, std::size_t stride) {
  // Repeating the row keeps the load inside the caller's rows; the row after the last tap need not
  // exist.
  return (k + 1 < taps ? k + 1 : k) * stride;
}

void sum_sse2(const std::uint8_t* rows, std::size_t stride, const std::int32_t* w, std::uint32_t taps,
              std::size_t n, std::int32_t* acc, bool fresh, std::uint8_t* dst) {
  constexpr std::size_t kStep = 16;
  // The samples covered by whole registers: for n = 100 this is 96, and the last 4 are left to
  // sum_scalar. Loading a further full register could read past the row.
  const std::size_t whole = n / kStep * kStep;
  const Pairs pairs(w, taps);
  const __m128i zero = _mm_setzero_si128();
  for (std::size_t i = 0; i < whole; i += kStep) {
    // Four registers of four 32-bit sums, one set per weight half, together covering the 16
    // samples of this step.
    __m128i high[4] = {zero, zero, zero, zero}, low[4] = {zero, zero, zero, zero};
    for (std::uint32_t k = 0; k < taps; k += 2) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + k * stride + i));
      const __m128i b =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + second_row(k, taps, stride) + i));
      const PairWeights p = pairs[k];
      const __m128i wh = _mm_set1_epi32(p.high), wl = _mm_set1_epi32(p.low);
      // Interleaving puts each sample of row k next to the one below it, so that one multiply-add
      // yields a · w[k] + b · w[k + 1] for a column.
      const __m128i ab[2] = {_mm_unpacklo_epi8(a, b), _mm_unpackhi_epi8(a, b)};
      for (int j = 0; j < 4; ++j) {
        // Widens to 16 bits with zeros, as the samples are unsigned. j = 0..3 yields samples 0-3,
        // 4-7, 8-11 and 12-15, so here acc ends up in plain sample order.
        const __m128i s = j & 1 ? _mm_unpackhi_epi8(ab[j / 2], zero) : _mm_unpacklo_epi8(ab[j / 2], zero);
        high[j] = _mm_add_epi32(high[j], _mm_madd_epi16(s, wh));
        low[j] = _mm_add_epi32(low[j], _mm_madd_epi16(s, wl));
      }
    }
    __m128i v[4];
    for (int j = 0; j < 4; ++j) {
      const __m128i start = fresh ? _mm_set1_epi32(kRounding)
                                  : _mm_loadu_si128(reinterpret_cast<const __m128i*>(acc + i + 4 * j));
      // Joins the halves as high · 256 + low. These additions wrap modulo 2^32, so a partial
      // result may overflow without harm as long as the complete sum fits in 32 bits. With no taps
      // at all, the start value passes through unchanged.
      v[j] = _mm_add_epi32(start, _mm_add_epi32(_mm_slli_epi32(high[j], 8), low[j]));
    }
    if (dst) {
      for (__m128i& x : v) x = _mm_srai_epi32(x, kU8WeightBits);
      // The two saturating packs do the clamping of to_sample: after the shift a value fits 16
      // bits signed, and the second pack turns 300 into 255 and -5 into 0.
      const __m128i out = _mm_packus_epi16(_mm_packs_epi32(v[0], v[1]), _mm_packs_epi32(v[2], v[3]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), out);
    } else {
      for (int j = 0; j < 4; ++j) _mm_storeu_si128(reinterpret_cast<__m128i*>(acc + i + 4 * j), v[j]);
    }
  }
  // Continues acc and dst at index `whole`; when n is a multiple of 16 the loop there does not
  // run.
  sum_scalar(rows, stride, w, taps, whole, n, acc, fresh, dst);
}

// As sum_sse2, 32 samples a step. The unpacks work within each 128-bit half, so the sums of
// samples 0-3 and 16-19 share a register (and so on), which the packs at the end undo.
__attribute__((target("avx2"))) void sum_avx2(const std::uint8_t* rows, std::size_t stride,
                                              const std::int32_t* w, std::uint32_t taps, std::size_t n,
                                              std::int32_t* acc, bool fresh, std::uint8_t* dst) {
  constexpr std::size_t kStep = 32;
  const std::size_t whole = n / kStep * kStep;
  const Pairs pairs(w, taps);
  const __m256i zero = _mm256_setzero_si256();
  for (std::size_t i = 0; i < whole; i += kStep) {
    __m256i high[4] = {zero, zero, zero, zero}, low[4] = {zero, zero, zero, zero};
    for (std::uint32_t k = 0; k < taps; k += 2) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + k * stride + i));
      const __m256i b =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + second_row(k, taps, stride) + i));
      const PairWeights p = pairs[k];
      const __m256i wh = _mm256_set1_epi32(p.high), wl = _mm256_set1_epi32(p.low);
      const __m256i ab[2] = {_mm256_unpacklo_epi8(a, b), _mm256_unpackhi_epi8(a, b)};
      for (int j = 0; j < 4; ++j) {
        const __m256i s =
            j & 1 ? _mm256_unpackhi_epi8(ab[j / 2], zero) : _mm256_unpacklo_epi8(ab[j / 2], zero);
        // The high and low sums stay apart until all taps are in, since a multiply-add takes only
        // 16-bit weights.
        high[j] = _mm256_add_epi32(high[j], _mm256_madd_epi16(s, wh));
        low[j] = _mm256_add_epi32(low[j], _mm256_madd_epi16(s, wl));
      }
    }
    __m256i v[4];
    for (int j = 0; j < 4; ++j) {
      const __m256i start = fresh ? _mm256_set1_epi32(kRounding)
                                  : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + i + 8 * j));
      v[j] = _mm256_add_epi32(start, _mm256_add_epi32(_mm256_slli_epi32(high[j], 8), low[j]));
    }
    if (dst) {
      for (__m256i& x : v) x = _mm256_srai_epi32(x, kU8WeightBits);
      const __m256i out = _mm256_packus_epi16(_mm256_packs_epi32(v[0], v[1]), _mm256_packs_epi32(v[2], v[3]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), out);
    } else {
      // Stored in register order, not sample order: acc[4..7] hold the sums of samples 16-19. The
      // next call over the same n loads them into the same lanes, so nothing needs reordering in
      // between.
      for (int j = 0; j < 4; ++j) _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + i + 8 * j), v[j]);
    }
  }
  // Moving `rows` by `whole` shifts the start of each row, so the stride stays as it is. A null
  // acc or dst is passed on as null, because the callee tests dst to decide where the sums go.
  if (whole < n)
    sum_sse2(rows + whole, stride, w, taps, n - whole, acc ? acc + whole : acc, fresh,
             dst ? dst + whole : dst);
}

// The features the compiler may use in sum_avx512 alone. The AVX-512 ones must also be tested in
// widest_isa, or the function could be chosen on a CPU that lacks one of them.
#define VELMORA_AVX512 "avx512f,avx512bw,avx512vl,avx512vnni,avx2"

// As sum_avx2, 64 samples a step, each multiply-add summed in the same instruction.
__attribute__((target(VELMORA_AVX512))) void sum_avx512(const std::uint8_t* rows, std::size_t stride,
                                                        const std::int32_t* w, std::uint32_t taps,
                                                        std::size_t n, std::int32_t* acc, bool fresh,
                                                        std::uint8_t* dst) {
  constexpr std::size_t kStep = 64;
  const std::size_t whole = n / kStep * kStep;
  const Pairs pairs(w, taps);
  const __m512i zero = _mm512_setzero_si512();
  for (std::size_t i = 0; i < whole; i += kStep) {
    __m512i high[4] = {zero, zero, zero, zero}, low[4] = {zero, zero, zero, zero};
    for (std::uint32_t k = 0; k < taps; k += 2) {
      const __m512i a = _mm512_loadu_si512(rows + k * stride + i);
      const __m512i b = _mm512_loadu_si512(rows + second_row(k, taps, stride) + i);
      const PairWeights p = pairs[k];
      const __m512i wh = _mm512_set1_epi32(p.high), wl = _mm512_set1_epi32(p.low);
      const __m512i ab[2] = {_mm512_unpacklo_epi8(a, b), _mm512_unpackhi_epi8(a, b)};
      for (int j = 0; j < 4; ++j) {
        const __m512i s =
            j & 1 ? _mm512_unpackhi_epi8(ab[j / 2], zero) : _mm512_unpacklo_epi8(ab[j / 2], zero);
        // Adds both products of a pair to the 32-bit sum without saturating, so it equals the
        // separate multiply-add and add of the narrower versions.
        high[j] = _mm512_dpwssd_epi32(high[j], s, wh);
        low[j] = _mm512_dpwssd_epi32(low[j], s, wl);
      }
    }
    __m512i v[4];
    for (int j = 0; j < 4; ++j) {
      const __m512i start = fresh ? _mm512_set1_epi32(kRounding) : _mm512_loadu_si512(acc + i + 16 * j);
      // The mask 0xffff selects all 16 lanes, which makes this a plain shift.
      v[j] = _mm512_add_epi32(start, _mm512_add_epi32(_mm512_maskz_slli_epi32(0xffff, high[j], 8), low[j]));
    }
    if (dst) {
      for (__m512i& x : v) x = _mm512_maskz_srai_epi32(0xffff, x, kU8WeightBits);
      const __m512i out = _mm512_packus_epi16(_mm512_packs_epi32(v[0], v[1]), _mm512_packs_epi32(v[2], v[3]));
      _mm512_storeu_si512(dst + i, out);
    } else {
      for (int j = 0; j < 4; ++j) _mm512_storeu_si512(acc + i + 16 * j, v[j]);
    }
  }
  // The tail cascades: for n = 100, 64 samples are summed here, 32 in sum_avx2, none in sum_sse2,
  // and 4 in sum_scalar. The layout of acc therefore depends on n as well as on the version.
  if (whole < n)
    sum_avx2(rows + whole, stride, w, taps, n - whole, acc ? acc + whole : acc, fresh,
             dst ? dst + whole : dst);
}

// Pixels of C samples filtered along a row, four taps a step: the 16 bytes from a group's first
// pixel go to both halves of a register, and one byte shuffle lays out taps 0 and 1 in the low half
// and taps 2 and 3 in the high half as 16-bit pairs of each channel, ready for the multiply-adds.
// One output pixel's sums from its four-tap groups in `sum`, brought to samples and stored.
template <int C>
__attribute__((target("avx2"))) inline void store_pixel(__m256i high, __m256i low, std::uint8_t* dst) {
  const __m256i sum = _mm256_add_epi32(_mm256_slli_epi32(high, 8), low);
  // The lower half holds the sums of taps 0 and 1 of each group, the upper half those of taps 2
  // and 3, with a channel in the same lane of both; adding them leaves one 32-bit sum per channel.
  __m128i v = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  v = _mm_srai_epi32(_mm_add_epi32(v, _mm_set1_epi32(kRounding)), kU8WeightBits);
  v = _mm_packus_epi16(_mm_packs_epi32(v, v), v);
  const std::uint32_t out = static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
  // Copies just C bytes, so that a 3-channel pixel leaves the byte after it alone, which for the
  // last pixel may lie beyond the row.
  std::memcpy(dst, &out, C);
}

// Reads exactly count[x] input pixels from the unsplit weights, with no padding to a group of
// four, so it can be used right up to the end of the buffer. Rounding and clamping match
// store_pixel, so it doesn't matter which of the two made a pixel.
template <int C>
void scalar_pixel(const std::uint8_t* row, const U8PixelTaps& taps, std::size_t x, std::uint8_t* dst) {
  const std::int32_t* w = &taps.weights[x * taps.stride];
  for (int c = 0; c < C; ++c) {
    std::int32_t a = kRounding;
    for (std::uint32_t k = 0; k < taps.count[x]; ++k) a += row[(taps.first[x] + k) * C + c] * w[k];
    dst[c] = to_sample(a);
  }
}

// The byte shuffle cannot cross 128-bit halves; with the same 16 bytes in both, the upper half can
// pick taps 2 and 3 too.
__attribute__((target("avx2"))) inline __m256i group(const std::uint8_t* src, __m256i order) {
  return _mm256_shuffle_epi8(
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src))), order);
}

// Pixels of C samples filtered along rows, four taps a step and two rows at once, which share the
// weights: the 16 bytes from a group's first pixel go to both halves of a register, and one byte
// shuffle lays out taps 0 and 1 in the low half and taps 2 and 3 in the high half as 16-bit pairs
// of each channel, ready for the multiply-adds.
template <int C>
__attribute__((target("avx2"))) void pixels_avx2(const std::uint8_t* rows, std::size_t in_row,
                                                 std::uint32_t n, const U8PixelTaps& taps, std::uint8_t* dst,
                                                 std::size_t out_row) {
  static_assert(C == 3 || C == 4);
  // A shuffle index with its top bit set writes a zero byte, which widens each sample to 16 bits
  // in the same step.
  constexpr char z = -1;
  // For C = 4, indices 0 and 4 are channel 0 of taps 0 and 1. For C = 3 the pixels start at bytes
  // 0, 3, 6 and 9, and the fourth lane is all zero.
  const __m256i order = C == 4 ? _mm256_setr_epi8(0, z, 4, z, 1, z, 5, z, 2, z, 6, z, 3, z, 7, z, 8, z, 12, z,
                                                  9, z, 13, z, 10, z, 14, z, 11, z, 15, z)
                               : _mm256_setr_epi8(0, z, 3, z, 1, z, 4, z, 2, z, 5, z, z, z, z, z, 6, z, 9, z,
                                                  7, z, 10, z, 8, z, 11, z, z, z, z, z);

  const std::size_t width = taps.first.size();
  for (std::uint32_t r = 0; r < n; r += 2) {
    const std::uint8_t* row = rows + r * in_row;
    std::uint8_t* out = dst + r * out_row;
    // With an odd n the last row is filtered alone.
    const bool pair = r + 1 < n;
    // Bytes from the row on that may be read: the rows after it too.
    const std::size_t readable = (n - r - (pair ? 1 : 0)) * in_row;
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint32_t first = taps.first[x], groups = taps.groups[x];
      // The last group starts 4 · C bytes before the end of the groups but loads 16, hence the
      // extra 16 - 4 · C. With C = 3, first = 10 and two groups, the loads start at bytes 30 and
      // 42 and end at 58, which is (10 + 8) · 3 + 4.
      if ((first + 4 * std::size_t{groups}) * C + (16 - 4 * C) > readable) {
        // The last pixels of the last row, where four whole taps would read past the rows.
        scalar_pixel<C>(row, taps, x, out + x * C);
        if (pair) scalar_pixel<C>(row + in_row, taps, x, out + out_row + x * C);
        continue;
      }
      const std::uint8_t* src = row + std::size_t{first} * C;
      // Each pixel owns group_stride groups of 16 values, even if it uses fewer.
      const std::int32_t* packed = &taps.packed[x * taps.group_stride * 16];
      const __m256i zero = _mm256_setzero_si256();
      __m256i high = zero, low = zero, high2 = zero, low2 = zero;
      for (std::uint32_t g = 0; g < groups; ++g, src += 4 * C, packed += 16) {
        const __m256i wh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(packed));
        // The low halves follow the eight values of high halves, in the same tap order.
        const __m256i wl = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(packed + 8));
        const __m256i s = group(src, order);
        high = _mm256_add_epi32(high, _mm256_madd_epi16(s, wh));
        low = _mm256_add_epi32(low, _mm256_madd_epi16(s, wl));
        if (pair) {
          const __m256i s2 = group(src + in_row, order);
          high2 = _mm256_add_epi32(high2, _mm256_madd_epi16(s2, wh));
          low2 = _mm256_add_epi32(low2, _mm256_madd_epi16(s2, wl));
        }
      }
      store_pixel<C>(high, low, out + x * C);
      if (pair) store_pixel<C>(high2, low2, out + out_row + x * C);
    }
  }
}

// As pixels_avx2 in 128-bit registers, each group of four taps in two steps of two.
template <int C>
__attribute__((target("ssse3"))) void pixels_ssse3(const std::uint8_t* rows, std::size_t in_row,
                                                   std::uint32_t n, const U8PixelTaps& taps,
                                                   std::uint8_t* dst, std::size_t out_row) {
  static_assert(C == 3 || C == 4);
  constexpr char z = -1;
  // The two halves of the order in pixels_avx2: the first picks taps 0 and 1, the second taps 2
  // and 3.
  const __m128i order[2] = {C == 4 ? _mm_setr_epi8(0, z, 4, z, 1, z, 5, z, 2, z, 6, z, 3, z, 7, z)
                                   : _mm_setr_epi8(0, z, 3, z, 1, z, 4, z, 2, z, 5, z, z, z, z, z),
                            C == 4 ? _mm_setr_epi8(8, z, 12, z, 9, z, 13, z, 10, z, 14, z, 11, z, 15, z)
                                   : _mm_setr_epi8(6, z, 9, z, 7, z, 10, z, 8, z, 11, z, z, z, z, z)};
  const std::size_t width = taps.first.size();
  for (std::uint32_t r = 0; r < n; ++r) {
    const std::uint8_t* row = rows + r * in_row;
    std::uint8_t* out = dst + r * out_row;
    // Rows are taken singly here, so all the rows from this one on count as readable.
    const std::size_t readable = (n - r) * in_row;
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint32_t first = taps.first[x], groups = taps.groups[x];
      if ((first + 4 * std::size_t{groups}) * C + (16 - 4 * C) > readable) {
        scalar_pixel<C>(row, taps, x, out + x * C);
        continue;
      }
      const std::uint8_t* src = row + std::size_t{first} * C;
      const std::int32_t* packed = &taps.packed[x * taps.group_stride * 16];
      __m128i high = _mm_setzero_si128(), low = _mm_setzero_si128();
      for (std::uint32_t g = 0; g < groups; ++g, src += 4 * C, packed += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        for (int half = 0; half < 2; ++half) {
          const __m128i s = _mm_shuffle_epi8(bytes, order[half]);
          // Within a group, values 0-3 are the high halves of taps 0 and 1 and 4-7 those of taps 2
          // and 3; the low halves sit 8 further on.
          const __m128i wh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(packed + 4 * half));
          const __m128i wl = _mm_loadu_si128(reinterpret_cast<const __m128i*>(packed + 8 + 4 * half));
          high = _mm_add_epi32(high, _mm_madd_epi16(s, wh));
          low = _mm_add_epi32(low, _mm_madd_epi16(s, wl));
        }
      }
      // Both tap pairs were added into the same register, so each lane is already a whole channel
      // and no halves remain to be added, unlike in store_pixel.
      __m128i v = _mm_add_epi32(_mm_slli_epi32(high, 8), low);
      v = _mm_srai_epi32(_mm_add_epi32(v, _mm_set1_epi32(kRounding)), kU8WeightBits);
      v = _mm_packus_epi16(_mm_packs_epi32(v, v), v);
      const std::uint32_t bytes = static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
      std::memcpy(out + x * C, &bytes, C);
    }
  }
}

// Tests from the widest down. SSE2 is the fallback and is not tested for.
ResampleIsa widest_isa() {
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni"))
    return ResampleIsa::Avx512;
  if (__builtin_cpu_supports("avx2")) return ResampleIsa::Avx2;
  return __builtin_cpu_supports("ssse3") ? ResampleIsa::Ssse3 : ResampleIsa::Sse2;
}

// A named version is capped at the widest: "avx2" on a CPU that stops at SSSE3 gives Ssse3. An
// unset variable, "avx512" or an unknown name gives the widest. The cap relies on the enumerators
// of ResampleIsa being in ascending order.
ResampleIsa isa_from_environment() {
  const ResampleIsa widest = widest_isa();
  const char* named = std::getenv("VELMORA_RESAMPLE_ISA");
  if (!named) return widest;
  const std::string_view name(named);
  if (name == "scalar") return ResampleIsa::Scalar;
  if (name == "sse2") return ResampleIsa::Sse2;
  if (name == "ssse3") return std::min(widest, ResampleIsa::Ssse3);
  if (name == "avx2") return std::min(widest, ResampleIsa::Avx2);
  return widest;
}

// The static is initialised once, on first use and safely across threads, so later changes to the
// environment variable have no effect.
std::atomic<ResampleIsa>& chosen() {
  static std::atomic<ResampleIsa> isa{isa_from_environment()};
  return isa;
}

}  // namespace

ResampleIsa resample_isa() {
  // Relaxed order is enough, as the value stands alone and publishes no other data.
  return chosen().load(std::memory_order_relaxed);
}

// A result other than the requested version means that the CPU lacks it. Do not switch between
// calls that share an acc: sum_u8_rows looks up the version on each call, and the next one may
// expect another order of the sums.
ResampleIsa set_resample_isa(ResampleIsa isa) {
  isa = std::min(isa, widest_isa());
  chosen().store(isa, std::memory_order_relaxed);
  return isa;
}

// `first` and `count` need one entry per output pixel and `weights` needs `stride` values for
// each. No count may exceed stride, or a pixel's groups would run into those of the next.
U8PixelTaps split_u8_taps(std::span<const std::uint32_t> first, std::span<const std::uint32_t> count,
                          const std::int32_t* weights, std::size_t stride) {
  U8PixelTaps taps;
  const std::size_t width = first.size();
  taps.first.assign(first.begin(), first.end());
  taps.count.assign(count.begin(), count.end());
  taps.stride = stride;
  taps.weights.assign(weights, weights + width * stride);
  // Rounded up: a stride of 6 takes 2 groups, or 32 packed values a pixel.
  taps.group_stride = (stride + 3) / 4;
  taps.groups.resize(width);
  taps.packed.assign(width * taps.group_stride * 16, 0);
  for (std::size_t x = 0; x < width; ++x) {
    const std::int32_t* w = weights + x * stride;
    const std::uint32_t n = count[x];
    taps.groups[x] = (n + 3) / 4;
    std::int32_t* p = &taps.packed[x * taps.group_stride * 16];
    for (std::uint32_t k = 0; k < n; k += 4, p += 16) {
      // Passing the pixel's own count, not the stride, makes a missing second tap weigh 0. With n
      // = 5 the second group has w[4] paired with 0 here, and b is all zero.
      const PairWeights a = pair_weights(w, k, n);
      const PairWeights b = k + 2 < n ? pair_weights(w, k + 2, n) : PairWeights{0, 0};
      // Four copies, one for each channel lane, since all channels of a pixel share its weights.
      std::fill(p, p + 4, a.high);
      std::fill(p + 4, p + 8, b.high);
      std::fill(p + 8, p + 12, a.low);
      std::fill(p + 12, p + 16, b.low);
    }
  }
  return taps;
}

// Ask this before sum_u8_pixels, which does not check again: it runs the SSSE3 code for anything
// below AVX2 and treats any channel count but 4 as 3.
bool sums_u8_pixels(int channels) {
  return (channels == 3 || channels == 4) && resample_isa() >= ResampleIsa::Ssse3;
}

void sum_u8_pixels(int channels, const std::uint8_t* rows, std::size_t in_row, std::uint32_t n,
                   const U8PixelTaps& taps, std::uint8_t* dst, std::size_t out_row) {
  // AVX-512 also takes the AVX2 version here, as the pass along rows has none wider.
  const bool avx2 = resample_isa() >= ResampleIsa::Avx2;
  if (channels == 4) {
    (avx2 ? pixels_avx2<4> : pixels_ssse3<4>)(rows, in_row, n, taps, dst, out_row);
  } else {
    (avx2 ? pixels_avx2<3> : pixels_ssse3<3>)(rows, in_row, n, taps, dst, out_row);
  }
}

void sum_u8_rows(const std::uint8_t* rows, std::size_t stride, const std::int32_t* w, std::uint32_t taps,
                 std::size_t n, std::int32_t* acc, bool fresh, std::uint8_t* dst) {
  // Ssse3 shares the SSE2 version because sums down columns need no byte shuffle. To split the
  // taps over several calls, make the first one fresh without dst, the following ones not fresh,
  // and give dst only to the last.
  switch (resample_isa()) {
    case ResampleIsa::Avx512: return sum_avx512(rows, stride, w, taps, n, acc, fresh, dst);
    case ResampleIsa::Avx2: return sum_avx2(rows, stride, w, taps, n, acc, fresh, dst);
    case ResampleIsa::Ssse3:
    case ResampleIsa::Sse2: return sum_sse2(rows, stride, w, taps, n, acc, fresh, dst);
    case ResampleIsa::Scalar: return sum_scalar(rows, stride, w, taps, 0, n, acc, fresh, dst);
  }
}

}  // namespace velmora::engine
