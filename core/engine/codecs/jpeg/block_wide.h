#pragma once
// Internal: jpeg_block_bits with AVX-512 for the CPUs that have it (see jpeg_wide_blocks): the
// block reordered in registers instead of through memory, every mask one compare, and with them
// the nonzero values packed, the baseline scan's symbols and the refinements' correction bits.

#include <array>
#include <bit>
#include <cstdint>

#include "core/engine/codecs/jpeg/block.h"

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
  unsigned count = 0;      // nonzero AC coefficients
  unsigned zero_runs = 0;  // the ZRL symbols of the baseline scan
};

#if defined(VELMORA_JPEG_WIDE)

// Whether this CPU runs jpeg_wide_block_bits.
inline bool jpeg_wide_blocks() {
  static const bool wide = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512cd") &&
                           __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2");
  return wide;
}

#define VELMORA_JPEG_WIDE_TARGET \
  __attribute__((target("avx512f,avx512bw,avx512vl,avx512cd,avx512vbmi2,bmi,bmi2,popcnt,lzcnt")))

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
// The lane numbers, and each lane's number less one.
alignas(64) inline constexpr std::array<std::array<std::int16_t, 32>, 3> kJpegWideLanes = [] {
  std::array<std::array<std::int16_t, 32>, 3> lanes{};
  for (int i = 0; i < 32; ++i) {
    lanes[0][i] = static_cast<std::int16_t>(i);
    lanes[1][i] = static_cast<std::int16_t>(32 + i);
    lanes[2][i] = static_cast<std::int16_t>(i == 0 ? 0 : i - 1);
  }
  return lanes;
}();

// The bit widths of the 16-bit lanes' magnitudes: 16 less their leading zeros, counted per half of
// each 32-bit lane.
VELMORA_JPEG_WIDE_TARGET inline __m512i jpeg_wide_widths(__m512i v) {
  const __m512i a = _mm512_abs_epi16(v);
  const __m512i low_ones = _mm512_set1_epi32(0xFFFF);
  const __m512i high = _mm512_lzcnt_epi32(_mm512_or_si512(a, low_ones));
  const __m512i low = _mm512_lzcnt_epi32(_mm512_or_si512(_mm512_maskz_slli_epi32(0xFFFF, a, 16), low_ones));
  return _mm512_sub_epi16(_mm512_set1_epi16(16),
                          _mm512_or_si512(_mm512_maskz_slli_epi32(0xFFFF, high, 16), low));
}

// As jpeg_block_bits, and the baseline scan's AC symbols: `values` (room for 63) gets the nonzero
// AC values in zigzag order, `symbols` (64 bytes) the symbol of each, zero runs of 16 left out.
VELMORA_JPEG_WIDE_TARGET inline JpegWideBlockBits jpeg_wide_block_bits(const std::int16_t* natural,
                                                                       std::int16_t* values,
                                                                       std::uint8_t* symbols) {
  const __m512i lo = _mm512_loadu_si512(natural);
  const __m512i hi = _mm512_loadu_si512(natural + 32);
  // The DC lane cleared: the masks are of the AC positions.
  const __m512i z0 =
      _mm512_maskz_permutex2var_epi16(0xFFFFFFFEu, lo, _mm512_load_si512(kJpegWideOrder[0].data()), hi);
  const __m512i z1 = _mm512_permutex2var_epi16(lo, _mm512_load_si512(kJpegWideOrder[1].data()), hi);
  const __m512i r0 = _mm512_permutex2var_epi16(lo, _mm512_load_si512(kJpegWideOrder[2].data()), hi);
  const __m512i r1 =
      _mm512_maskz_permutex2var_epi16(0x7FFFFFFFu, lo, _mm512_load_si512(kJpegWideOrder[3].data()), hi);

  // The nonzero values packed together with their positions; each one's run of zeros is the
  // distance to the position before it.
  const __mmask32 nz0 = _mm512_test_epi16_mask(z0, z0), nz1 = _mm512_test_epi16_mask(z1, z1);
  const unsigned n0 = static_cast<unsigned>(std::popcount(nz0));
  const unsigned n1 = static_cast<unsigned>(std::popcount(nz1));
  const __m512i v0 = _mm512_maskz_compress_epi16(nz0, z0), v1 = _mm512_maskz_compress_epi16(nz1, z1);
  const __m512i p0 = _mm512_maskz_compress_epi16(nz0, _mm512_load_si512(kJpegWideLanes[0].data()));
  const __m512i p1 = _mm512_maskz_compress_epi16(nz1, _mm512_load_si512(kJpegWideLanes[1].data()));
  const __m512i before = _mm512_load_si512(kJpegWideLanes[2].data());
  const auto last0 = static_cast<std::int16_t>(nz0 ? 31 - std::countl_zero(nz0) : 0);
  const __m512i q0 = _mm512_maskz_permutexvar_epi16(0xFFFFFFFEu, before, p0);
  const __m512i q1 = _mm512_mask_permutexvar_epi16(_mm512_set1_epi16(last0), 0xFFFFFFFEu, before, p1);
  const __m512i ones = _mm512_set1_epi16(1);
  const __m512i run0 = _mm512_sub_epi16(_mm512_sub_epi16(p0, q0), ones);
  const __m512i run1 = _mm512_sub_epi16(_mm512_sub_epi16(p1, q1), ones);
  const __m512i fifteen = _mm512_set1_epi16(15);
  const __m512i s0 =
      _mm512_or_si512(_mm512_maskz_slli_epi16(~0u, _mm512_and_si512(run0, fifteen), 4), jpeg_wide_widths(v0));
  const __m512i s1 =
      _mm512_or_si512(_mm512_maskz_slli_epi16(~0u, _mm512_and_si512(run1, fifteen), 4), jpeg_wide_widths(v1));
  _mm512_storeu_si512(values, v0);
  _mm512_storeu_si512(values + n0, v1);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(symbols), _mm512_maskz_cvtepi16_epi8(~0u, s0));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(symbols + n0), _mm512_maskz_cvtepi16_epi8(~0u, s1));
  const __mmask32 valid0 = _bzhi_u32(~0u, n0), valid1 = _bzhi_u32(~0u, n1);
  unsigned zero_runs = 0;
  if (_mm512_mask_cmpgt_epi16_mask(valid0, run0, fifteen) |
      _mm512_mask_cmpgt_epi16_mask(valid1, run1, fifteen)) {
    const __m512i zr =
        _mm512_add_epi16(_mm512_maskz_srli_epi16(valid0, run0, 4), _mm512_maskz_srli_epi16(valid1, run1, 4));
    alignas(64) std::int16_t counts[32];
    _mm512_store_si512(counts, zr);
    for (const std::int16_t c : counts) zero_runs += static_cast<unsigned>(c);
  }

  auto join = [](__mmask32 low, __mmask32 high) {
    return static_cast<std::uint64_t>(low) | static_cast<std::uint64_t>(high) << 32;
  };
  const __m512i zero = _mm512_setzero_si512();
  const __m512i two = _mm512_set1_epi16(2), three = _mm512_set1_epi16(3);
  const __m512i a0 = _mm512_abs_epi16(z0), a1 = _mm512_abs_epi16(z1);
  const __m512i b0 = _mm512_abs_epi16(r0), b1 = _mm512_abs_epi16(r1);

  const std::uint64_t nonzero = join(nz0, nz1);
  const std::uint64_t positive = join(_mm512_cmpgt_epi16_mask(z0, zero), _mm512_cmpgt_epi16_mask(z1, zero));
  const std::uint64_t ge2 = join(_mm512_cmpgt_epi16_mask(a0, ones), _mm512_cmpgt_epi16_mask(a1, ones));
  const std::uint64_t ge4 = join(_mm512_cmpgt_epi16_mask(a0, three), _mm512_cmpgt_epi16_mask(a1, three));
  const std::uint64_t odd = join(_mm512_test_epi16_mask(a0, ones), _mm512_test_epi16_mask(a1, ones));
  const std::uint64_t bit1 = join(_mm512_test_epi16_mask(a0, two), _mm512_test_epi16_mask(a1, two));
  // Reversed, position 63 first: pext then puts the lowest position's bit highest.
  const std::uint64_t ge2_r = join(_mm512_cmpgt_epi16_mask(b0, ones), _mm512_cmpgt_epi16_mask(b1, ones));
  const std::uint64_t ge4_r = join(_mm512_cmpgt_epi16_mask(b0, three), _mm512_cmpgt_epi16_mask(b1, three));
  const std::uint64_t odd_r = join(_mm512_test_epi16_mask(b0, ones), _mm512_test_epi16_mask(b1, ones));
  const std::uint64_t bit1_r = join(_mm512_test_epi16_mask(b0, two), _mm512_test_epi16_mask(b1, two));

  JpegWideBlockBits w;
  w.bits.nonzero = nonzero;
  w.bits.ge2 = ge2;
  w.bits.ge4 = ge4;
  w.bits.refine1 = (bit1 & ge4) | (positive & ge2 & ~ge4);
  w.bits.refine0 = (odd & ge2) | (positive & nonzero & ~ge2);
  w.packed1 = _pext_u64(bit1_r, ge4_r);
  w.packed0 = _pext_u64(odd_r, ge2_r);
  w.count = n0 + n1;
  w.zero_runs = zero_runs;
  return w;
}

#else

inline bool jpeg_wide_blocks() {
  return false;
}

#endif

}  // namespace velmora::engine::detail
