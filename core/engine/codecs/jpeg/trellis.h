#pragma once
// Internal: trellis quantization of a JPEG block: its AC coefficients chosen together, by dynamic
// programming over the zigzag positions, for the least distortion (squared error in steps, so
// weighted as the table weighs each frequency, and more in a busy block) plus λ times the bits
// that the run-length symbols and their extra bits cost, the bits those of a Huffman code fitted
// to the blocks so far.

#include <array>
#include <cstdint>

#include "core/engine/codecs/jpeg/quantize.h"

namespace velmora::engine::detail {

// The cost model of one table's blocks, which learns the code from the symbols it chose.
struct JpegTrellis {
  // Squared steps of distortion worth one bit.
  float lambda = 0;
  // λ × (code length + extra bits) of each AC symbol (run << 4 | size), EOB and ZRL among them.
  std::array<float, 256> cost{};
  // The symbols chosen so far, and the blocks they came in.
  std::array<std::uint32_t, 256> counts{};
  int blocks = 0;
};

// A model starting from the code of `bits` (bits[n]: how many codes of n bits, n 1 to 16) and
// `values` (the symbols by code), as a DHT segment lists them.
JpegTrellis jpeg_trellis(const std::uint8_t* bits, const std::uint8_t* values, float lambda);

// `dct`: a block's DCT coefficients in natural order; `out` gets them quantized: the DC rounded to
// its nearest step, the AC coefficients each at its nearest step, one step nearer zero where that
// shortens its extra bits, or zero, whichever set costs least. Counts the symbols chosen into
// `model`, and fits its code to them now and then.
void jpeg_trellis_block(const JpegQuantizer& quantizer, JpegTrellis& model, const float* dct,
                        std::int16_t* out);

}  // namespace velmora::engine::detail
