#pragma once
// Internal: an optimal length-limited Huffman code for one JPEG table, built from symbol counts as
// libjpeg's jpeg_gen_optimal_table builds it (the JPEG standard's Annex K.2), with its codes.

#include <array>
#include <cstdint>

namespace velmora::engine::detail {

struct HuffmanTable {
  std::array<std::uint8_t, 17> bits{};   // bits[n]: how many codes have n bits
  std::array<std::uint8_t, 256> values;  // the first `count` are the symbols
  int count = 0;
  // Of the symbols in `values` only: the rest are left unset.
  std::array<std::uint16_t, 256> code;
  std::array<std::uint8_t, 256> length;
};

// `counts[s]`: how often symbol s occurs; symbols that never occur get no code.
HuffmanTable optimal_huffman_table(const std::array<std::uint32_t, 256>& counts);

}  // namespace velmora::engine::detail
