#pragma once
// Inspection of one image for the page: format, size and pixel layout as stored, the EXIF fields
// (names and displayed values) for detail views, and a preview picture.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/model/image_details.h"

namespace velmora::engine {

inline constexpr std::size_t kMaxExifFields = 100;
inline constexpr std::size_t kMaxExifValueChars = 2048;

// Up to 100 fields of a TIFF-structured EXIF block (with or without the "Exif\0\0" header) as
// ["Name (In(n))", value with unit] pairs, n being 0 for the main image and 1 for the thumbnail;
// values cut after 2,048 characters. A block that cannot be read gives no fields.
std::vector<std::pair<std::string, std::string>> exif_fields(std::span<const std::uint8_t> block);

// Decodes under 30,000 × 30,000 and 256 MiB (no orientation applied). The EXIF list is read only
// when maxEdge exceeds 128; the preview fits inside E × E with E = maxEdge clamped to 32..1,600.
std::expected<ImageDetails, std::string> inspect_image_file(const std::string& path, std::uint32_t maxEdge);

}  // namespace velmora::engine
