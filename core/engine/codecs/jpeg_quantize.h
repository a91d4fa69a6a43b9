#pragma once
// Internal: the JPEG encoder's own DCT and quantization of one block: the orthonormal DCT in
// floating point, then each AC coefficient rounded with a dead zone, towards zero where the
// nearest step is only a little nearer, since the bits a larger value costs are worth more than
// the error it saves (rate-distortion rounding, measured against butteraugli and SSIM).

#include <array>
#include <cstddef>
#include <cstdint>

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

// Deringing of the block at column `x` of `rows` whose quantized coefficients are `out`, when some
// of its samples, not all, are 0 or 255: the decoder clamps what it decodes there, so those samples
// may as well take the overshoot that the coded block gives them (up to 32 beyond), which the
// block then costs no bits to keep and rings less around; twice, each time transformed and
// quantized again.
void jpeg_dering_block(const JpegQuantizer& quantizer, const std::uint8_t* const* rows, std::size_t x,
                       std::int16_t* out);

}  // namespace velmora::engine::detail
