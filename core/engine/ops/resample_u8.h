#pragma once
// The resampler's inner loop for 8-bit samples: weighted sums of rows in 16-bit multiply-adds, two
// taps an instruction, in one version per instruction set, chosen by what the CPU has.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmora::engine {

// Fraction bits of the fixed-point weights of 8-bit samples.
inline constexpr int kU8WeightBits = 22;

// acc[i] + Σ_k rows[k·stride + i] · w[k] for i < n, starting from the rounding term instead of acc
// when `fresh`; stored to `dst` as samples (shifted down, clamped to 0..255) when it is given, else
// kept in acc. The sums are exact in 32 bits (each weight is taken as two 16-bit halves), so every
// version gives the same samples; acc holds them in an order of the version's own, to be read back
// only by the same version with the same n. |w| < 2^23.
void sum_u8_rows(const std::uint8_t* rows, std::size_t stride, const std::int32_t* w, std::uint32_t taps,
                 std::size_t n, std::int32_t* acc, bool fresh, std::uint8_t* dst);

// The taps of a pass along rows of 8-bit pixels, in groups of four for sum_u8_pixels: for each
// output pixel its first input pixel, its tap count, its weights, and per group their 16-bit halves
// laid out as the multiply-adds take them (the high halves of taps 0 and 1 four times, of 2 and 3
// four times, then the low halves so), zero past its last tap.
struct U8PixelTaps {
  std::vector<std::uint32_t> first, count, groups;
  std::size_t stride = 0;        // of `weights`, a pixel's
  std::size_t group_stride = 0;  // groups a pixel in `packed`, 16 values each
  std::vector<std::int32_t> weights;
  std::vector<std::int32_t> packed;
};
U8PixelTaps split_u8_taps(std::span<const std::uint32_t> first, std::span<const std::uint32_t> count,
                          const std::int32_t* weights, std::size_t stride);

// Whether sum_u8_pixels runs on pixels of `channels` samples in the version chosen now.
bool sums_u8_pixels(int channels);

// n rows of `channels`-sample pixels, in_row bytes apart, filtered along their length into rows
// out_row bytes apart: output pixel x of a row is Σ_k row[first + k] · w[k] as sum_u8_rows sums it,
// exactly. Reads nothing past the n rows.
void sum_u8_pixels(int channels, const std::uint8_t* rows, std::size_t in_row, std::uint32_t n,
                   const U8PixelTaps& taps, std::uint8_t* dst, std::size_t out_row);

// SSSE3 adds the byte shuffles of the pass along rows; AVX-512 is taken with VNNI.
enum class ResampleIsa : std::uint8_t { Scalar, Sse2, Ssse3, Avx2, Avx512 };

// The version sum_u8_rows runs: the widest the CPU has, at most the one that the environment
// variable VELMORA_RESAMPLE_ISA names (scalar, sse2, ssse3, avx2 or avx512), or the one set for a test.
ResampleIsa resample_isa();

// Sets the version to run, capped by what the CPU has; returns the one now in use.
ResampleIsa set_resample_isa(ResampleIsa isa);

}  // namespace velmora::engine
