#pragma once
// Internal: the per-pixel loop of an 8-bit matrix-shaper conversion (each channel through its curve
// to linear light, a 3 × 3 matrix, and an encoding table), in plain code and with a pixel's three
// channels in one SSE register (every x86-64 has SSE2), by the same floating-point steps, so both
// give the same bytes.

#include <cstdint>

namespace velmora::engine::detail {

struct MatrixShaperTables {
  const float (*linear)[256];   // [3][256]
  const float (*matrix)[3];     // [3][3]
  const std::uint8_t* encoded;  // steps + 1 entries
  int steps;
  int channels;  // 3, or 4 with alpha copied
};

// `pixels` pixels from `in` to `out` (which may be the same buffer), by the SSE loop or, with
// `plain`, the plain one.
void run_matrix_shaper(const MatrixShaperTables& t, const std::uint8_t* in, std::uint8_t* out,
                       std::uint32_t pixels, bool plain = false);

}  // namespace velmora::engine::detail
