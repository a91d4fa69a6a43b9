#pragma once
// Internal: one quantized DCT block as the JPEG scans look at it: its coefficients in zigzag order
// and bit masks over the zigzag positions, made with SSE2 where there is SSE2.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::engine::detail {

// Zigzag position → natural (row-major) index, and the reverse.
inline constexpr std::array<std::uint8_t, 64> kJpegNaturalOrder = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
inline constexpr std::array<std::uint8_t, 64> kJpegZigzagOf = [] {
  std::array<std::uint8_t, 64> z{};
  for (int k = 0; k < 64; ++k) z[kJpegNaturalOrder[k]] = static_cast<std::uint8_t>(k);
  return z;
}();

inline unsigned bit_width(unsigned v) {
  return static_cast<unsigned>(std::bit_width(v));
}

inline unsigned magnitude(int v) {
  return static_cast<unsigned>(v < 0 ? -v : v);
}

// Zigzag positions below k (k ≤ 63).
inline std::uint64_t below(int k) {
  return (1ull << k) - 1;
}

// Bit k stands for zigzag position k (1 to 63; bit 0, the DC, is never set).
struct JpegBlockBits {
  std::uint64_t nonzero = 0;
  std::uint64_t ge2 = 0;  // magnitude at least 2
  std::uint64_t ge4 = 0;  // at least 4
  // What the refinement scans send for each position they code: a correction bit (bit 1 of the
  // magnitude where it is at least 4, for the refinement of bit 1; bit 0 where it is at least 2,
  // for the refinement of bit 0) or, where the coefficient first shows, its sign (1: positive).
  std::uint64_t refine1 = 0;
  std::uint64_t refine0 = 0;
};

// Bit n set where coefficient n (natural order) is not zero.
[[gnu::always_inline]] inline std::uint64_t jpeg_natural_nonzero(const std::int16_t* c) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  std::uint64_t zeros = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 16 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 16 * i + 8));
    const __m128i packed = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    zeros |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(packed))) << (16 * i);
  }
  return ~zeros;
#else
  std::uint64_t bits = 0;
  for (int n = 0; n < 64; ++n) bits |= static_cast<std::uint64_t>(c[n] != 0) << n;
  return bits;
#endif
}

// Takes a block in natural order apart: `zigzag` gets its coefficients in zigzag order.
[[gnu::always_inline]] inline JpegBlockBits jpeg_block_bits(const std::int16_t* natural,
                                                            std::int16_t* zigzag) {
  std::memset(zigzag, 0, 64 * sizeof(std::int16_t));
  std::uint64_t nonzero = 0;
  for (std::uint64_t bits = jpeg_natural_nonzero(natural) & ~1ull; bits; bits &= bits - 1) {
    const int n = std::countr_zero(bits);
    const int k = kJpegZigzagOf[n];
    zigzag[k] = natural[n];
    nonzero |= 1ull << k;
  }
  std::uint64_t positive = 0, ge2 = 0, ge4 = 0, odd = 0, bit1 = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1), three = _mm_set1_epi16(3);
  auto movemask = [](__m128i a, __m128i b) {
    return static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b))));
  };
  // Sixteen positions at a time, those with a coefficient only.
  for (int i = 0; i < 64; i += 16) {
    if ((nonzero >> i & 0xFFFF) == 0) continue;
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(zigzag + i));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(zigzag + i + 8));
    const __m128i a0 = _mm_max_epi16(v0, _mm_sub_epi16(zero, v0));
    const __m128i a1 = _mm_max_epi16(v1, _mm_sub_epi16(zero, v1));
    positive |= movemask(_mm_cmpgt_epi16(v0, zero), _mm_cmpgt_epi16(v1, zero)) << i;
    ge2 |= movemask(_mm_cmpgt_epi16(a0, one), _mm_cmpgt_epi16(a1, one)) << i;
    ge4 |= movemask(_mm_cmpgt_epi16(a0, three), _mm_cmpgt_epi16(a1, three)) << i;
    // The bit asked for moved into the sign, which the saturating pack keeps.
    odd |= movemask(_mm_slli_epi16(a0, 15), _mm_slli_epi16(a1, 15)) << i;
    bit1 |= movemask(_mm_slli_epi16(a0, 14), _mm_slli_epi16(a1, 14)) << i;
  }
#else
  for (std::uint64_t bits = nonzero; bits; bits &= bits - 1) {
    const int k = std::countr_zero(bits);
    const int v = zigzag[k];
    const unsigned a = static_cast<unsigned>(v < 0 ? -v : v);
    const std::uint64_t bit = 1ull << k;
    positive |= v > 0 ? bit : 0;
    ge2 |= a >= 2 ? bit : 0;
    ge4 |= a >= 4 ? bit : 0;
    odd |= a & 1 ? bit : 0;
    bit1 |= a & 2 ? bit : 0;
  }
#endif
  JpegBlockBits b;
  b.nonzero = nonzero;
  b.ge2 = ge2;
  b.ge4 = ge4;
  b.refine1 = (bit1 & ge4) | (positive & ge2 & ~ge4);
  b.refine0 = (odd & ge2) | (positive & nonzero & ~ge2);
  return b;
}

}  // namespace velmora::engine::detail
