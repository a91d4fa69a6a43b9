#pragma once
// Pictures for the page: an image as a PNG data URL fitted to 1,400 × 1,400, and the before/after
// comparison of one source under a pipeline with the size its output would have.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "core/engine/image.h"
#include "core/model/comparison_result.h"
#include "core/model/pipeline.h"

namespace velmora::engine {

inline constexpr std::uint32_t kPreviewBox = 1400;
inline constexpr std::uint64_t kCompareMaxPixels = 16000000;

// Standard base64 with padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// "data:image/png;base64," and the PNG of `image` (already scaled as the caller wants).
std::expected<std::string, std::string> png_data_url(const DecodedImage& image);

// The image fitted inside 1,400 × 1,400 (small images enlarged) as a PNG data URL.
std::expected<std::string, std::string> image_data_url(const DecodedImage& image);

// Before: the source as stored (no orientation); after: the export's output decoded again. Sources
// above 16 megapixels are refused from their header ("Podgląd porównania obsługuje zdjęcia do 16 MP").
std::expected<ComparisonResult, std::string> compare_image_preview(const std::string& source_path,
                                                                   const Pipeline& pipeline);

}  // namespace velmora::engine
