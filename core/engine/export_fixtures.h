#pragma once
// Test fixtures of the export tests: small generated source files, EXIF blocks and folder listings.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/image.h"
#include "core/model/pipeline.h"

namespace velmora::engine::testing {

using Bytes = std::vector<std::uint8_t>;

// A pipeline that converts to `format` at quality 80 into `output`, boxes of 4096, one worker.
Pipeline export_pipeline(const std::string& output, const std::string& format = "png");

// Encoded pattern images (RGB unless said otherwise).
Bytes jpeg_bytes(std::uint32_t width, std::uint32_t height, std::uint8_t quality = 90,
                 const std::optional<Bytes>& exif = std::nullopt,
                 const std::optional<Bytes>& icc = std::nullopt);
Bytes png_bytes(std::uint32_t width, std::uint32_t height, PixelLayout layout = PixelLayout::Rgb8);
// Random RGB noise, which compresses badly.
Bytes noise_png(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 1);
Bytes webp_bytes(std::uint32_t width, std::uint32_t height);
Bytes tiff_bytes(std::uint32_t width, std::uint32_t height);
// Two frames, through libwebp's animation encoder.
Bytes animated_webp_bytes(std::uint32_t width, std::uint32_t height);
// tiff_bytes cut just before its first directory, which libtiff writes after the pixels.
Bytes tiff_without_directory(std::uint32_t width, std::uint32_t height);

// A PNG whose header claims width × height 8-bit RGBA and whose image data is missing.
Bytes png_header_only(std::uint32_t width, std::uint32_t height);

// The JPEG with the sizes of its frame header replaced (the data no longer matches them).
Bytes with_jpeg_size(Bytes jpeg, std::uint16_t width, std::uint16_t height);

// One entry of IFD0: an ASCII text (type 2) or one SHORT (type 3).
struct ExifField {
  std::uint16_t tag;
  std::optional<std::string> text;
  std::uint16_t value = 0;
};
// A little-endian TIFF-structured EXIF block with these IFD0 entries (kept in the given order).
Bytes exif_block(const std::vector<ExifField>& fields);

// Names in `folder`, sorted.
std::vector<std::string> folder_entries(const std::string& folder);
Bytes read_file(const std::string& path);
bool has_temporary_file(const std::string& folder);

}  // namespace velmora::engine::testing
