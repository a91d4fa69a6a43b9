#pragma once
// Internal: the JPEG encoder's quantization tables at a quality. Their steps grow smoothly with the
// frequency, chroma's from a finer start than the standard tables' (measured for the bytes at equal
// butteraugli on photos and equal SSIM on screenshots), and they are scaled so that each quality
// up to 89 keeps the look (butteraugli) that libjpeg's standard tables gave it, and that from there
// each quality's photo grows by at most 1.15 times over the quality below.

#include <array>
#include <cstdint>

namespace velmora::engine::detail {

// The luma and the chroma table at `quality` (1 to 100), natural order, steps 1 to 255.
std::array<std::array<std::uint16_t, 64>, 2> jpeg_quality_tables(int quality);

// The quality on libjpeg's scale at which the tables are made for `quality` up to 89: libjpeg's
// scaling of its standard tables applied to ours at this quality gives about the same butteraugli
// distance. Above 89 the tables are those of 89 brought, step by step, towards finer tops.
double jpeg_table_quality(int quality);

}  // namespace velmora::engine::detail
