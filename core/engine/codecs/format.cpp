/*
 * Maps ImageFormat values to names, and finds a format by two independent routes that share no
 * state. A path is cut to its last component, then to its extension, which is looked up in a
 * table; leading bytes are compared with known signatures. Either route gives nothing when no
 * entry matches, and Tga can be found by extension only. A format found may still have no decoder,
 * so can_decode is a separate question.
 */
#include "core/engine/codecs/format.h"

#include <array>
#include <cstring>
#include <string>

namespace velmora::engine {

std::string_view format_name(ImageFormat format) {
  // Indexed by the enum's value, so the order must match ImageFormat: WebP is 3 and reads
  // kNames[3].
  static constexpr std::array<std::string_view, 15> kNames = {"Png",  "Jpeg",    "Gif",      "WebP", "Pnm",
                                                              "Tiff", "Tga",     "Dds",      "Bmp",  "Ico",
                                                              "Hdr",  "OpenExr", "Farbfeld", "Avif", "Qoi"};
  return kNames[static_cast<std::size_t>(format)];
}

std::optional<ImageFormat> format_from_extension(std::string_view extension) {
  std::string lower(extension);
  for (char& c : lower) {
    // Only ASCII letters change, whatever the locale; other bytes stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Entry {
    std::string_view ext;
    ImageFormat format;
  };
  static constexpr Entry kTable[] = {
      {"png", ImageFormat::Png},     {"apng", ImageFormat::Png},    {"jpg", ImageFormat::Jpeg},
      {"jpeg", ImageFormat::Jpeg},   {"jfif", ImageFormat::Jpeg},   {"gif", ImageFormat::Gif},
      {"webp", ImageFormat::WebP},   {"pbm", ImageFormat::Pnm},     {"pam", ImageFormat::Pnm},
      {"ppm", ImageFormat::Pnm},     {"pgm", ImageFormat::Pnm},     {"tif", ImageFormat::Tiff},
      {"tiff", ImageFormat::Tiff},   {"tga", ImageFormat::Tga},     {"dds", ImageFormat::Dds},
      {"bmp", ImageFormat::Bmp},     {"ico", ImageFormat::Ico},     {"hdr", ImageFormat::Hdr},
      {"exr", ImageFormat::OpenExr}, {"ff", ImageFormat::Farbfeld}, {"avif", ImageFormat::Avif},
      {"qoi", ImageFormat::Qoi},
  };
  for (const Entry& entry : kTable) {
    if (entry.ext == lower) return entry.format;
  }
  return std::nullopt;
}

std::optional<ImageFormat> format_from_path(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  // A leading dot marks a hidden file, so ".png" has no extension, while "a.b.PNG" gives "PNG".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return format_from_extension(name.substr(dot + 1));
}

std::optional<ImageFormat> format_from_content(std::span<const std::uint8_t> head) {
  auto starts = [&](std::size_t offset, std::string_view magic) {
    // The length test comes first, so a short head fails to match instead of being read past its
    // end.
    return head.size() >= offset + magic.size() &&
           std::memcmp(head.data() + offset, magic.data(), magic.size()) == 0;
  };
  using namespace std::string_view_literals;
  if (starts(0, "\x89PNG\r\n\x1a\n"sv)) return ImageFormat::Png;
  if (starts(0, "\xff\xd8\xff"sv)) return ImageFormat::Jpeg;
  if (starts(0, "GIF87a"sv) || starts(0, "GIF89a"sv)) return ImageFormat::Gif;
  if (starts(0, "RIFF"sv) && starts(8, "WEBP"sv)) return ImageFormat::WebP;
  // The sv suffix keeps the zero bytes: as a plain C string "MM\0*" would shrink to "MM".
  if (starts(0, "II*\0"sv) || starts(0, "MM\0*"sv) || starts(0, "II+\0"sv) || starts(0, "MM\0+"sv))
    return ImageFormat::Tiff;
  if (starts(0, "qoif"sv)) return ImageFormat::Qoi;
  if (starts(0, "farbfeld"sv)) return ImageFormat::Farbfeld;
  if (starts(0, "#?RADIANCE"sv)) return ImageFormat::Hdr;
  if (starts(0, "\x76\x2f\x31\x01"sv)) return ImageFormat::OpenExr;
  if (starts(0, "DDS "sv)) return ImageFormat::Dds;
  // The first four bytes hold the box's size, which varies, so the comparison starts after them.
  if (starts(4, "ftypavif"sv)) return ImageFormat::Avif;
  if (starts(0, "\0\0\1\0"sv)) return ImageFormat::Ico;
  if (starts(0, "BM"sv)) return ImageFormat::Bmp;
  if (head.size() >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7') return ImageFormat::Pnm;
  return std::nullopt;
}

bool can_decode(ImageFormat format) {
  return format == ImageFormat::Png || format == ImageFormat::Jpeg || format == ImageFormat::WebP ||
         format == ImageFormat::Tiff;
}

}  // namespace velmora::engine
