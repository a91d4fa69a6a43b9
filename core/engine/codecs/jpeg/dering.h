#pragma once
// Internal: deringing of a JPEG luma block whose samples reach 0 or 255.

#include <cstddef>
#include <cstdint>

#include "core/engine/codecs/jpeg/quantize.h"

namespace velmora::engine::detail {

// Deringing of the block at column `x` of `rows` whose quantized coefficients are `out`, when some
// of its samples, not all, are 0 or 255: the decoder clamps what it decodes there, so those samples
// may as well take the overshoot that the coded block gives them (up to 32 beyond), which the
// block then costs no bits to keep and rings less around; twice, each time transformed and
// quantized again.
void jpeg_dering_block(const JpegQuantizer& quantizer, const std::uint8_t* const* rows, std::size_t x,
                       std::int16_t* out);

}  // namespace velmora::engine::detail
