#pragma once
// ImageDetails: the inspection of one image, returned by inspect_image and kept as the whole
// content of an inspection cache file.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

struct ImageDetails {
  std::string preview;  // "data:image/png;base64,…"
  std::string format;   // "Png", "Jpeg", …; "Nieznany" when unknown
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string color;                                          // "Rgb8", "Rgba16", …
  std::vector<std::pair<std::string, std::string>> metadata;  // EXIF (name, value) in order

  friend bool operator==(const ImageDetails&, const ImageDetails&) = default;
};

// The bytes of one cache file: exactly one record (object or array form) with white space around
// it. Errors end with the position suffix.
std::expected<ImageDetails, std::string> read_image_details(std::string_view bytes);

// Appends the compact record: preview, format, width, height, color, metadata as [[name,value],…].
void write_image_details(const ImageDetails& details, std::string& out);

// The response body of inspect_image.
std::string write_inspect_image_response(ImageDetails details);

}  // namespace velmora
