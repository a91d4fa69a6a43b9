#pragma once
// Palette reductions and sorts of 8-bit Indexed images: dropping unused and equal entries, and
// renumbering the palette by brightness or by how often colours stand next to each other.

#include <cstdint>
#include <span>
#include <vector>

#include "core/png_optimiser/internal/png/image.h"

namespace velmora::png {

SharedImage compact_palette(const UnfilteredImage& image, bool alpha_cleanup);

// Transparent entries first, then brighter before darker; a unique most frequent line-edge colour
// goes first of all.
SharedImage sort_palette_luma(const UnfilteredImage& image);

// Orders built from adjacency counts; non-interlaced images of at least 3 entries only.
SharedImage sort_palette_battiato(const UnfilteredImage& image);
SharedImage sort_palette_mzeng(const UnfilteredImage& image);

// Symmetric n x n counts of horizontally and vertically neighbouring index values (row-major).
struct AdjacencyCounts {
  std::size_t n = 0;
  std::vector<uint32_t> cells;
  uint32_t at(std::size_t i, std::size_t j) const { return cells[i * n + j]; }
};
AdjacencyCounts palette_adjacency(std::size_t n, const UnfilteredImage& image);

// Pairs (j, i), j < i, heaviest first; equal weights keep the order of i, then j.
struct WeightedPair {
  uint16_t j, i;
  uint32_t weight;
};
std::vector<WeightedPair> weighted_pairs(const AdjacencyCounts& counts);

// Turns `order` so that an entry covering at least 15% of the pixels comes first.
std::vector<uint16_t> start_at_popular_entry(std::span<const uint8_t> data, std::vector<uint16_t> order);

// The image renumbered so that position p holds old entry order[p]; null for the identity.
SharedImage apply_palette_order(const UnfilteredImage& image, std::span<const uint16_t> order);

}  // namespace velmora::png
