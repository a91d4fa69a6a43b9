#pragma once
// Row filters: the filtered stream (filter-type byte plus filtered line, per line) of an image for
// one FilterStrategy, either a fixed PNG filter or a heuristic that picks one per line.

#include <cstdint>
#include <span>
#include <vector>

#include "core/png_optimiser/internal/png/image.h"
#include "core/png_optimiser/options.h"

namespace velmora::png {

// With `alpha_cleanup`, the colour bytes of fully transparent pixels may be rewritten so that they
// filter well; what the image shows stays the same.
std::vector<uint8_t> apply_row_filters(const UnfilteredImage& image, FilterStrategy strategy,
                                       bool alpha_cleanup);

// Clears `out`, then writes the filter byte and `line` filtered by `filter` (0-4) against
// `previous`. With `alpha_bytes` > 0 and a filter other than 0, the colour bytes of fully
// transparent pixels of `line` are rewritten first. `line` holds at least `unit` bytes and
// `previous` has its length.
void apply_line_filter(uint8_t filter, unsigned unit, std::span<uint8_t> line,
                       std::span<const uint8_t> previous, unsigned alpha_bytes, std::vector<uint8_t>& out);

}  // namespace velmora::png
