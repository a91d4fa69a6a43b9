#pragma once
// ImageFormat: the image formats the codecs know by name and extension, recognised from content.
// Only Png, Jpeg, WebP and Tiff have decoders and encoders here.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace velmora::engine {

// The order is fixed: OutputCodec values are positions in this list (Png 0, Jpeg 1, WebP 3, Tiff 5).
enum class ImageFormat : std::uint8_t {
  Png,
  Jpeg,
  Gif,
  WebP,
  Pnm,
  Tiff,
  Tga,
  Dds,
  Bmp,
  Ico,
  Hdr,
  OpenExr,
  Farbfeld,
  Avif,
  Qoi
};

// "Png", "Jpeg", "WebP", "Tiff", "Gif", ...
std::string_view format_name(ImageFormat format);

// The format a file-name extension names (without the dot, case-insensitive), if any.
std::optional<ImageFormat> format_from_extension(std::string_view extension);

// The format named by the extension of the last component of `path`.
std::optional<ImageFormat> format_from_path(std::string_view path);

// The format recognised from the leading bytes of a file (16 are enough), if any.
std::optional<ImageFormat> format_from_content(std::span<const std::uint8_t> head);

bool can_decode(ImageFormat format);

}  // namespace velmora::engine
