/*
 * Reads one image file for display: its size and layout, a preview as a PNG data URL and, for
 * larger requests, its EXIF fields as text. The header is read first because its size decides how
 * far a JPEG can be reduced while decoding; the preview is then scaled from that decoded image.
 * EXIF comes from the decoder's metadata, or from the whole file for a TIFF, and libexif parses it
 * into entries that become trimmed, length-limited strings. A failure to open or decode ends the
 * inspection, while unreadable metadata only leaves the list empty.
 */
#include "core/engine/inspect.h"

#include <libexif/exif-data.h>
#include <libexif/exif-tag.h>
#include <libexif/exif-utils.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/base/status_macros.h"
#include "core/engine/codecs/decoder.h"
#include "core/engine/exif_options.h"
#include "core/engine/naming.h"
#include "core/engine/ops/resample.h"
#include "core/engine/preview.h"
#include "core/engine/thumbnail.h"
#include "core/json/utf8.h"

namespace velmora::engine {

namespace {

constexpr std::uint32_t kInspectMaxSide = 30000;
constexpr std::uint64_t kInspectMaxAlloc = 268435456;
// Checked before a block is copied and before a TIFF file is read whole; it also keeps the length
// within the unsigned int that libexif takes.
constexpr std::uint64_t kMaxExifBlock = 64 << 20;

struct ExifDataFree {
  void operator()(ExifData* data) const { exif_data_unref(data); }
};

// The first `limit` characters of UTF-8 text.
std::string first_chars(std::string text, std::size_t limit) {
  // Counts characters but advances in bytes, so a cut never splits a sequence that decodes: a
  // limit of 2 on "é1x" stops at byte 3. An undecodable byte counts as one character, which keeps
  // the loop moving.
  std::size_t at = 0;
  for (std::size_t n = 0; n < limit && at < text.size(); ++n) {
    std::uint32_t cp;
    const std::size_t len = json::decode_utf8(std::string_view(text).substr(at), cp);
    at += len == 0 ? 1 : len;
  }
  text.resize(std::min(at, text.size()));
  return text;
}

// The directory is needed because numbers are reused: tag 1 is a latitude reference among the GPS
// tags and an index among the interoperability tags. Unnamed tags show their number, as in "Tag
// 0xC4A5".
std::string tag_name(ExifTag tag, ExifIfd ifd) {
  if (const char* name = exif_tag_get_name_in_ifd(tag, ifd)) return name;
  char generic[32];
  std::snprintf(generic, sizeof generic, "Tag 0x%04X", static_cast<unsigned>(tag));
  return generic;
}

// Valid values that the EXIF library does not name (it lists them as an internal error) or names
// wrongly (its planar configuration names are one value off).
struct ValueText {
  ExifTag tag;
  std::uint16_t value;
  const char* text;
};
constexpr ValueText kValueTexts[] = {
    {EXIF_TAG_RESOLUTION_UNIT, 1, "None"},
    {EXIF_TAG_FOCAL_PLANE_RESOLUTION_UNIT, 1, "None"},
    {EXIF_TAG_PLANAR_CONFIGURATION, 1, "Chunky format"},
    {EXIF_TAG_PLANAR_CONFIGURATION, 2, "Planar format"},
    {EXIF_TAG_LIGHT_SOURCE, 23, "D50"},
    {EXIF_TAG_COMPRESSION, 2, "CCITT modified Huffman RLE compression"},
    {EXIF_TAG_COMPRESSION, 3, "CCITT Group 3 fax compression"},
    {EXIF_TAG_COMPRESSION, 4, "CCITT Group 4 fax compression"},
};

const char* value_text(const ExifEntry& entry, ExifByteOrder order) {
  // The table holds single 16-bit values only, and the size check covers the two bytes read below.
  // Null sends the caller to the library's own text.
  if (entry.format != EXIF_FORMAT_SHORT || entry.components != 1 || entry.size < 2 || !entry.data)
    return nullptr;
  const std::uint16_t value = exif_get_short(entry.data, order);
  for (const ValueText& known : kValueTexts) {
    if (known.tag == entry.tag && known.value == value) return known.text;
  }
  return nullptr;
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kBlank);
  // Blank text must return here, as the length below is computed from positions that would not
  // exist.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// The library pads the numbers of rationals with blanks (" 1", " 1,  1,  1"): each part is trimmed.
std::string value_display(const ExifEntry& entry, const char* rendered) {
  const std::string_view text = trimmed(rendered);
  if (entry.format != EXIF_FORMAT_RATIONAL && entry.format != EXIF_FORMAT_SRATIONAL) return std::string(text);
  constexpr std::string_view kSeparator = ", ";
  std::string out;
  // "1,  1,  1" splits at each separator into "1", " 1" and " 1", and comes out as "1, 1, 1". The
  // min turns "not found" into the end of the text, so the last part, or an empty text, ends the
  // loop.
  for (std::size_t at = 0;;) {
    const std::size_t next = std::min(text.find(kSeparator, at), text.size());
    out += trimmed(text.substr(at, next - at));
    if (next == text.size()) return out;
    out += kSeparator;
    at = next + kSeparator.size();
  }
}

// The largest DCT reduction (8, 4 or 2) that leaves at least the picture's own pixels on each
// axis; the scaling in the DCT low-passes each block as the picture's own averaging would.
unsigned preview_reduction(const ImageHeader& whole, FitSize fit) {
  // Largest first, so the first fit wins. For 4000 × 3000 and a fit of 1400 × 1050, 8 gives 500
  // columns and 4 gives 1000, both too few; 2 gives 2000 × 1500 and is chosen. Sizes round up, as
  // a partly filled last block still yields a pixel.
  for (unsigned r : {8u, 4u, 2u}) {
    if ((whole.width + r - 1) / r >= fit.width && (whole.height + r - 1) / r >= fit.height) return r;
  }
  return 1;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> exif_fields(std::span<const std::uint8_t> block) {
  std::vector<std::pair<std::string, std::string>> fields;
  if (block.size() > kMaxExifBlock) return fields;
  static constexpr std::uint8_t kHeader[] = {'E', 'x', 'i', 'f', 0, 0};
  std::vector<std::uint8_t> data;
  // libexif expects the header in front of the TIFF structure, so a bare block gets one. The size
  // test comes first so that memcmp never reads past a short block.
  if (block.size() < 6 || std::memcmp(block.data(), kHeader, 6) != 0) data.assign(kHeader, kHeader + 6);
  data.insert(data.end(), block.begin(), block.end());

  std::unique_ptr<ExifData, ExifDataFree> exif(exif_data_new());
  if (!exif) return fields;
  // Unknown tags are listed too, and nothing is added that the file does not hold.
  exif_data_unset_option(exif.get(), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  exif_data_unset_option(exif.get(), kExifFixUpEntries);
  // The options steer the loading itself, so they are cleared before this call.
  exif_data_load_data(exif.get(), data.data(), static_cast<unsigned int>(data.size()));

  // The main image's directories first, then the thumbnail's.
  static constexpr ExifIfd kOrder[] = {EXIF_IFD_0, EXIF_IFD_EXIF, EXIF_IFD_GPS, EXIF_IFD_INTEROPERABILITY,
                                       EXIF_IFD_1};
  // Room for the full character limit at four UTF-8 bytes each, plus the terminator.
  std::vector<char> value(kMaxExifValueChars * 4 + 1);
  for (ExifIfd ifd : kOrder) {
    const ExifContent* content = exif->ifd[ifd];
    if (!content) continue;
    const char* in = ifd == EXIF_IFD_1 ? " (In(1))" : " (In(0))";
    // The cap counts fields across all directories, so when it is reached the later ones in kOrder
    // lose theirs, the thumbnail's first.
    for (unsigned int i = 0; i < content->count && fields.size() < kMaxExifFields; ++i) {
      ExifEntry* entry = content->entries[i];
      if (!entry) continue;
      // The buffer is shared by all entries; without the reset, an entry for which the library
      // writes nothing would show the previous one's value.
      value[0] = '\0';
      const char* known = value_text(*entry, exif_data_get_byte_order(exif.get()));
      if (!known) exif_entry_get_value(entry, value.data(), static_cast<unsigned int>(value.size()));
      // The cut comes after path_text so that the limit holds for the final text.
      fields.emplace_back(
          path_text(tag_name(entry->tag, ifd)) + in,
          first_chars(path_text(known ? known : value_display(*entry, value.data())), kMaxExifValueChars));
    }
  }
  return fields;
}

std::expected<ImageDetails, std::string> inspect_image_file(const std::string& path, std::uint32_t maxEdge) {
  VELMORA_TRY(auto input, open_image_file(path));
  VELMORA_RETURN_IF_ERROR(detect_format(input));
  VELMORA_TRY(auto decoder, Decoder::create(std::move(input), DecodeLimits{kInspectMaxSide, kInspectMaxSide,
                                                                           kInspectMaxAlloc}));
  // The preview is made from a JPEG decoded smaller in the DCT: a thumbnail of a 12 MP photo
  // decodes 1/64 of it, its 1,400-pixel preview a quarter.
  const ImageHeader whole = decoder.header();
  // Clamps the preview's edge only: 0 becomes 32 and 5000 becomes 1600. The metadata test further
  // down uses maxEdge as given.
  const std::uint32_t edge = std::min<std::uint32_t>(std::max<std::uint32_t>(maxEdge, 32), 1600);
  const FitSize fit = fit_inside(whole.width, whole.height, edge, edge);
  const unsigned reduction = decoder.format() == ImageFormat::Jpeg ? preview_reduction(whole, fit) : 1;
  VELMORA_TRY(auto image, decoder.decode_reduced(reduction));

  ImageDetails details;
  details.format = std::string(format_name(decoder.format()));
  details.width = whole.width;
  details.height = whole.height;
  details.color = std::string(layout_name(image.layout));
  if (maxEdge > 128) {
    if (decoder.format() == ImageFormat::Tiff) {
      // A TIFF file is itself the EXIF structure.
      if (auto file = ByteSource::open_file(path); file && file->size() <= kMaxExifBlock) {
        // The file is opened anew because the first source was moved into the decoder. A failed
        // read leaves the metadata empty and the inspection goes on.
        if (auto bytes = file->read_all()) details.metadata = exif_fields(*bytes);
      }
    } else if (auto meta = decoder.metadata_without_profile(); meta && meta->exif) {
      details.metadata = exif_fields(*meta->exif);
    }
  }
  // The preview's size comes from the whole picture, not the reduced one. The reduced extent is
  // passed unrounded: 4001 columns halved are 2000.5, though the size rounds up to 2001.
  VELMORA_TRY(details.preview, png_data_url(thumbnail(image, fit.width, fit.height,
                                                      static_cast<double>(whole.width) / reduction,
                                                      static_cast<double>(whole.height) / reduction)));
  return details;
}

}  // namespace velmora::engine
