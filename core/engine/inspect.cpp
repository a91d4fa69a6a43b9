#include "core/engine/inspect.h"

#include <libexif/exif-data.h>
#include <libexif/exif-tag.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/engine/codecs/decoder.h"
#include "core/engine/naming.h"
#include "core/engine/preview.h"
#include "core/engine/thumbnail.h"
#include "core/json/utf8.h"

namespace velmora::engine {

namespace {

constexpr std::uint32_t kInspectMaxSide = 30000;
constexpr std::uint64_t kInspectMaxAlloc = 268435456;
constexpr std::uint64_t kMaxExifBlock = 64 << 20;

struct ExifDataFree {
  void operator()(ExifData* data) const { exif_data_unref(data); }
};

// The first `limit` characters of UTF-8 text.
std::string first_chars(std::string text, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < limit && at < text.size(); ++n) {
    std::uint32_t cp;
    const std::size_t len = json::decode_utf8(std::string_view(text).substr(at), cp);
    at += len == 0 ? 1 : len;
  }
  text.resize(std::min(at, text.size()));
  return text;
}

std::string tag_name(ExifTag tag, ExifIfd ifd) {
  if (const char* name = exif_tag_get_name_in_ifd(tag, ifd)) return name;
  char generic[32];
  std::snprintf(generic, sizeof generic, "Tag 0x%04X", static_cast<unsigned>(tag));
  return generic;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> exif_fields(std::span<const std::uint8_t> block) {
  std::vector<std::pair<std::string, std::string>> fields;
  if (block.size() > kMaxExifBlock) return fields;
  static constexpr std::uint8_t kHeader[] = {'E', 'x', 'i', 'f', 0, 0};
  std::vector<std::uint8_t> data;
  if (block.size() < 6 || std::memcmp(block.data(), kHeader, 6) != 0) data.assign(kHeader, kHeader + 6);
  data.insert(data.end(), block.begin(), block.end());

  std::unique_ptr<ExifData, ExifDataFree> exif(exif_data_new());
  if (!exif) return fields;
  // Unknown tags are listed too, and nothing is added that the file does not hold.
  exif_data_unset_option(exif.get(), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  exif_data_unset_option(exif.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(exif.get(), data.data(), static_cast<unsigned int>(data.size()));

  // The main image's directories first, then the thumbnail's.
  static constexpr ExifIfd kOrder[] = {EXIF_IFD_0, EXIF_IFD_EXIF, EXIF_IFD_GPS, EXIF_IFD_INTEROPERABILITY,
                                       EXIF_IFD_1};
  std::vector<char> value(kMaxExifValueChars * 4 + 1);
  for (ExifIfd ifd : kOrder) {
    const ExifContent* content = exif->ifd[ifd];
    if (!content) continue;
    const char* in = ifd == EXIF_IFD_1 ? " (In(1))" : " (In(0))";
    for (unsigned int i = 0; i < content->count && fields.size() < kMaxExifFields; ++i) {
      ExifEntry* entry = content->entries[i];
      if (!entry) continue;
      value[0] = '\0';
      exif_entry_get_value(entry, value.data(), static_cast<unsigned int>(value.size()));
      fields.emplace_back(path_text(tag_name(entry->tag, ifd)) + in,
                          first_chars(path_text(value.data()), kMaxExifValueChars));
    }
  }
  return fields;
}

std::expected<ImageDetails, std::string> inspect_image_file(const std::string& path, std::uint32_t maxEdge) {
  auto input = open_image_file(path);
  if (!input) return std::unexpected(input.error());
  if (auto ok = detect_format(*input); !ok) return std::unexpected(ok.error());
  auto decoder =
      Decoder::create(std::move(*input), DecodeLimits{kInspectMaxSide, kInspectMaxSide, kInspectMaxAlloc});
  if (!decoder) return std::unexpected(decoder.error());
  auto image = decoder->decode();
  if (!image) return std::unexpected(image.error());

  ImageDetails details;
  details.format = std::string(format_name(decoder->format()));
  details.width = image->width;
  details.height = image->height;
  details.color = std::string(layout_name(image->layout));
  if (maxEdge > 128) {
    if (decoder->format() == ImageFormat::Tiff) {
      // A TIFF file is itself the EXIF structure.
      if (auto whole = ByteSource::open_file(path); whole && whole->size() <= kMaxExifBlock) {
        if (auto bytes = whole->read_all()) details.metadata = exif_fields(*bytes);
      }
    } else if (auto meta = decoder->metadata(); meta && meta->exif) {
      details.metadata = exif_fields(*meta->exif);
    }
  }
  const std::uint32_t edge = std::min<std::uint32_t>(std::max<std::uint32_t>(maxEdge, 32), 1600);
  auto preview = png_data_url(thumbnail_to_fit(*image, edge));
  if (!preview) return std::unexpected(preview.error());
  details.preview = std::move(*preview);
  return details;
}

}  // namespace velmora::engine
