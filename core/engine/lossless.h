#pragma once
// Lossless mode: a PNG or JPEG source made smaller without changing a pixel, through the PNG
// optimiser or two lossless JPEG transcodes; never larger than the source unless metadata must go.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/pipeline.h"

namespace velmora::engine {

inline constexpr std::uint64_t kLosslessMaxFileBytes = 134217728;
// A PNG is optimised on its decoded pixels.
inline constexpr std::uint64_t kLosslessMaxPixels = 16000000;
// A JPEG is transcoded on its DCT coefficients (2 bytes each, every component at its own sampling):
// at most those of a 100-megapixel photo with full chroma.
inline constexpr std::uint64_t kLosslessMaxCoefficientBytes = 600000000;

// Refuses pixel-changing settings, files above 128 MiB, PNG images above 16 megapixels and JPEG
// images whose coefficients exceed their budget (both with the same text). The result is
// the smaller candidate when it is strictly shorter than the source; else the source bytes, except
// with stripMetadata on a source that carries metadata, which gives the stripped candidate.
std::expected<std::vector<std::uint8_t>, std::string> optimize_lossless(const std::string& source_path,
                                                                        const Pipeline& pipeline);

}  // namespace velmora::engine
