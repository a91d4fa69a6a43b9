#pragma once
// The resampler's inner loop for wider samples on a CPU without fused multiply-adds: each product
// added to its float sum with one rounding, as the FMA instruction adds it, so that every x86-64
// gives the same samples.

#include <cstddef>
#include <cstdint>

namespace velmora::engine {

// For i < n, acc[i] with the products rows[k·stride + i] · w[k] added in the order of k < taps,
// each sum the exact value rounded once to the nearest float, ties to even: the bits of
// acc[i] = std::fma(rows[k·stride + i], w[k], acc[i]) tap by tap.
void add_fused_products(const std::uint16_t* rows, std::size_t stride, const float* w, std::uint32_t taps,
                        std::size_t n, float* acc);
void add_fused_products(const float* rows, std::size_t stride, const float* w, std::uint32_t taps,
                        std::size_t n, float* acc);

}  // namespace velmora::engine
