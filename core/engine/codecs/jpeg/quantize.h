#pragma once
// Internal: the JPEG encoder's own DCT and quantization of one block: the orthonormal DCT in
// floating point, then each AC coefficient rounded with a dead zone, towards zero where the
// nearest step is only a little nearer, since the bits a larger value costs are worth more than
// the error it saves (rate-distortion rounding, measured against butteraugli and SSIM).

#include <array>
#include <cstddef>
#include <cstdint>

// Built for the CPUs with AVX2 and FMA (x86-64-v3) and for the rest, picked when the program loads.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VELMORA_JPEG_WIDE_MATH __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VELMORA_JPEG_WIDE_MATH
#endif

namespace velmora::engine::detail {

// Natural order: the reciprocals of a table's steps, and what is added to a magnitude in steps
// before it is cut to a whole number (1/2 for the DC, less for the AC coefficients).
struct JpegQuantizer {
  std::array<float, 64> steps{};
  std::array<float, 64> reciprocals{};
  std::array<float, 64> rounding{};
};

// The quantizer of a table of steps (natural order).
JpegQuantizer jpeg_quantizer(const std::uint16_t* steps);

// The DCT of the 8 × 8 block of samples at column `x` of `rows` (eight rows), level-shifted by 128,
// in natural order, scaled as JPEG's (the orthonormal transform).
void jpeg_forward_dct(const std::uint8_t* const* rows, std::size_t x, float* coefficients);

// `dct`: a block's DCT coefficients in natural order; `out` gets their quantized values: the DC
// rounded to its nearest step, each AC coefficient rounded up from 0.62 of a step.
void jpeg_quantize_block(const JpegQuantizer& quantizer, const float* dct, std::int16_t* out);

}  // namespace velmora::engine::detail
