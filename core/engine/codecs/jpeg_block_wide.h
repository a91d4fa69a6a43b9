#pragma once
// Internal: jpeg_block_bits with AVX-512 for the CPUs that have it (see jpeg_wide_blocks): the
// block reordered in two registers instead of through memory, every mask one compare, and the
// refinements' correction bits packed as well.

#include <array>
#include <cstdint>

#include "core/engine/codecs/jpeg_block.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define VELMORA_JPEG_WIDE 1
#include <immintrin.h>
#endif

namespace velmora::engine::detail {

struct JpegWideBlockBits {
  JpegBlockBits bits;
  // The correction bits of the refinement of bit 1 (magnitudes ≥ 4) and of bit 0 (≥ 2), the
  // lowest position the highest.
  std::uint64_t packed1 = 0;
  std::uint64_t packed0 = 0;
};

#if defined(VELMORA_JPEG_WIDE)

// Whether this CPU runs jpeg_wide_block_bits.
inline bool jpeg_wide_blocks() {
  static const bool wide = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("bmi2");
  return wide;
}

#define VELMORA_JPEG_WIDE_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,bmi,bmi2,popcnt,lzcnt")))

// Zigzag position → natural index for the permutes: the positions 0-31 and 32-63, and the same
// from 63 down, so that the masks made from them come out with their bits reversed.
alignas(64) inline constexpr std::array<std::array<std::int16_t, 32>, 4> kJpegWideOrder = [] {
  std::array<std::array<std::int16_t, 32>, 4> order{};
  for (int i = 0; i < 64; ++i) {
    order[i / 32][i % 32] = kJpegNaturalOrder[i];
    order[2 + i / 32][i % 32] = kJpegNaturalOrder[63 - i];
  }
  return order;
}();

// As jpeg_block_bits: `zigzag` (64-byte aligned) gets the block in zigzag order, its DC zero.
VELMORA_JPEG_WIDE_TARGET inline JpegWideBlockBits jpeg_wide_block_bits(const std::int16_t* natural,
                                                                       std::int16_t* zigzag) {
  const __m512i lo = _mm512_loadu_si512(natural);
  const __m512i hi = _mm512_loadu_si512(natural + 32);
  // The DC lane cleared: the masks are of the AC positions.
  const __m512i z0 =
      _mm512_maskz_permutex2var_epi16(0xFFFFFFFEu, lo, _mm512_load_si512(kJpegWideOrder[0].data()), hi);
  const __m512i z1 = _mm512_permutex2var_epi16(lo, _mm512_load_si512(kJpegWideOrder[1].data()), hi);
  const __m512i r0 = _mm512_permutex2var_epi16(lo, _mm512_load_si512(kJpegWideOrder[2].data()), hi);
  const __m512i r1 =
      _mm512_maskz_permutex2var_epi16(0x7FFFFFFFu, lo, _mm512_load_si512(kJpegWideOrder[3].data()), hi);
  _mm512_store_si512(zigzag, z0);
  _mm512_store_si512(zigzag + 32, z1);

  auto join = [](__mmask32 low, __mmask32 high) {
    return static_cast<std::uint64_t>(low) | static_cast<std::uint64_t>(high) << 32;
  };
  const __m512i zero = _mm512_setzero_si512();
  const __m512i one = _mm512_set1_epi16(1), two = _mm512_set1_epi16(2), three = _mm512_set1_epi16(3);
  const __m512i a0 = _mm512_abs_epi16(z0), a1 = _mm512_abs_epi16(z1);
  const __m512i b0 = _mm512_abs_epi16(r0), b1 = _mm512_abs_epi16(r1);

  const std::uint64_t nonzero = join(_mm512_test_epi16_mask(z0, z0), _mm512_test_epi16_mask(z1, z1));
  const std::uint64_t positive = join(_mm512_cmpgt_epi16_mask(z0, zero), _mm512_cmpgt_epi16_mask(z1, zero));
  const std::uint64_t ge2 = join(_mm512_cmpgt_epi16_mask(a0, one), _mm512_cmpgt_epi16_mask(a1, one));
  const std::uint64_t ge4 = join(_mm512_cmpgt_epi16_mask(a0, three), _mm512_cmpgt_epi16_mask(a1, three));
  const std::uint64_t odd = join(_mm512_test_epi16_mask(a0, one), _mm512_test_epi16_mask(a1, one));
  const std::uint64_t bit1 = join(_mm512_test_epi16_mask(a0, two), _mm512_test_epi16_mask(a1, two));
  // Reversed, position 63 first: pext then puts the lowest position's bit highest.
  const std::uint64_t ge2_r = join(_mm512_cmpgt_epi16_mask(b0, one), _mm512_cmpgt_epi16_mask(b1, one));
  const std::uint64_t ge4_r = join(_mm512_cmpgt_epi16_mask(b0, three), _mm512_cmpgt_epi16_mask(b1, three));
  const std::uint64_t odd_r = join(_mm512_test_epi16_mask(b0, one), _mm512_test_epi16_mask(b1, one));
  const std::uint64_t bit1_r = join(_mm512_test_epi16_mask(b0, two), _mm512_test_epi16_mask(b1, two));

  JpegWideBlockBits w;
  w.bits.nonzero = nonzero;
  w.bits.ge2 = ge2;
  w.bits.ge4 = ge4;
  w.bits.refine1 = (bit1 & ge4) | (positive & ge2 & ~ge4);
  w.bits.refine0 = (odd & ge2) | (positive & nonzero & ~ge2);
  w.packed1 = _pext_u64(bit1_r, ge4_r);
  w.packed0 = _pext_u64(odd_r, ge2_r);
  return w;
}

#else

inline bool jpeg_wide_blocks() {
  return false;
}

#endif

}  // namespace velmora::engine::detail
