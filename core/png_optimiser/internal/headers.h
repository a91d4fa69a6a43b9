#pragma once
// Header chunk rules: colour-space chunks and animation limit what the optimiser may change, and a
// changed colour mode or depth makes some ancillary chunks wrong.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "core/png_optimiser/error.h"
#include "core/png_optimiser/internal/png/parsed_png.h"
#include "core/png_optimiser/options.h"
#include "core/png_optimiser/srgb_profile.h"

namespace velmora::png {

// Before the trials: a standard sRGB profile becomes an sRGB chunk, an iCCP that conflicts with a
// kept sRGB chunk goes, other profiles are recompressed; grayscale reduction is turned off where
// colour-space chunks stay, and every reduction for an animated PNG.
void adjust_color_chunks(std::vector<KeptChunk>& chunks, PngOptions& options);

// After a better encoding was adopted: drops the chunks that no longer match it.
void chunks_after_mode_change(std::vector<KeptChunk>& chunks, const ImageHeader& final_header,
                              const ImageHeader& input_header);

void remove_stale_ancillary_chunks(std::vector<KeptChunk>& chunks);  // bKGD, sBIT, hIST
void remove_color_space_chunks(std::vector<KeptChunk>& chunks);      // iCCP, sRGB

// iCCP data "icc", NUL, method 0 and the profile compressed at `level` within `limit` bytes.
std::expected<std::vector<uint8_t>, OptimizeError> icc_chunk_from_profile(std::span<const uint8_t> profile,
                                                                          uint8_t level, uint64_t limit);

}  // namespace velmora::png
