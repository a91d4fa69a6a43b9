#pragma once
// Decoding under limits: open a file or bytes, recognise the format, create a Decoder (which reads the
// header and refuses sides or pixel memory above the limits before any pixel is allocated), then ask
// it for dimensions, orientation, metadata (no pixel decode) or the pixels.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/codecs/byte_source.h"
#include "core/engine/codecs/colour_profile.h"
#include "core/engine/codecs/format.h"
#include "core/engine/codecs/shared_profile.h"
#include "core/engine/image.h"
#include "core/engine/messages.h"
#include "core/engine/row_source.h"

namespace velmora::engine {

namespace detail {
struct TiffReader;
}  // namespace detail

// What a decoder may produce; an absent bound is no bound.
struct DecodeLimits {
  std::optional<std::uint32_t> max_width;
  std::optional<std::uint32_t> max_height;
  // Bytes of pixel memory; every other buffer a decoder allocates (tiles, rows, a library's
  // working image, metadata blocks) is held to it too, each on its own.
  std::optional<std::uint64_t> max_alloc;
};

// The codecs' default limits: allocation 536,870,912 bytes, no side limit.
DecodeLimits default_decode_limits();

// An open input and the format it is taken to be.
struct ImageInput {
  ByteSource source;
  std::optional<ImageFormat> format;
};

// Opens a file; the format is the one its extension names (none when it names none).
std::expected<ImageInput, std::string> open_image_file(const std::string& path);

// An input over bytes, with no format yet.
ImageInput image_input_from_bytes(std::vector<std::uint8_t> bytes);
ImageInput image_input_from_span(std::span<const std::uint8_t> bytes);

// Replaces the format by the one recognised from the content; keeps it when the content matches no
// format. Only a read error fails. The source is left at its start.
std::expected<void, std::string> detect_format(ImageInput& input);

struct ImageHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgb8;
  // The file holds CMYK inks, which decoding brings to RGB: through the file's CMYK profile when it
  // has one that can be used, else as (255 − C)(255 − K) / 255 and so on.
  bool cmyk = false;
};

struct ImageMetadata {
  std::optional<std::vector<std::uint8_t>> icc_profile;
  std::optional<std::vector<std::uint8_t>> exif;  // TIFF-structured block
  std::optional<std::vector<std::uint8_t>> xmp;
  std::optional<std::vector<std::uint8_t>> iptc;
};

// Luma samples per chroma sample across and down: 2 on an axis whose chroma is halved (or reduced
// further), else 1.
struct ChromaSampling {
  std::uint8_t across = 1;
  std::uint8_t down = 1;
};

class Decoder {
 public:
  // Fails for no format, an undecodable format, an unreadable header or a header above the limits
  // ("Image size exceeds limit", "Memory limit exceeded").
  static std::expected<Decoder, std::string> create(ImageInput input, const DecodeLimits& limits);

  ImageFormat format() const { return format_; }
  const ImageHeader& header() const { return header_; }

  // The EXIF orientation 1..8 recorded in the file, or nothing.
  std::expected<std::optional<std::uint16_t>, std::string> orientation();
  // A JPEG file's chroma sampling; 1 and 1 for grey and CMYK JPEG files and for other formats.
  std::expected<ChromaSampling, std::string> chroma_sampling();
  // ICC, EXIF, XMP and IPTC as the container holds them; pixels are not decoded. Fails, in every
  // container alike, for an ICC profile past the limits of check_profile_cost(). The profile is a
  // copy of icc_profile()'s.
  std::expected<ImageMetadata, std::string> metadata();
  // The same without the ICC profile, for a caller that needs only the rest.
  std::expected<ImageMetadata, std::string> metadata_without_profile();

  // The ICC profile, as the copy that the files carrying the same one share; null when there is
  // none or the metadata cannot be read, an error only for a profile past the limits.
  std::expected<ProfileBytes, std::string> icc_profile();
  // The whole image in the layout of header().
  std::expected<DecodedImage, std::string> decode();

  // Like decode(), but a JPEG may come reduced by 1/reduction (2, 4 or 8; sides rounded up)
  // through scaling in the DCT domain, which is far cheaper than decoding every pixel. Other
  // formats, and reduction 1, give the whole image. The limits apply to the whole image.
  std::expected<DecodedImage, std::string> decode_reduced(unsigned reduction);

  // True when decode_rows() can give this source's pixels row by row: a JPEG, or a TIFF whose
  // samples are read directly (strips, contiguous or planar, or tiles; a band at a time where rows
  // cannot be read one by one).
  bool decodes_rows() const;

  // The pixels of decode_reduced(reduction), row by row from the top, for a consumer that never
  // holds the whole image; the same limits and failures. The rows may be asked for while the
  // decoder lives.
  std::expected<RowSource, std::string> decode_rows(unsigned reduction = 1);

  // A CMYK JPEG's inks row by row at 1/reduction, 4 bytes a pixel as libjpeg gives them (C, M, Y
  // and K, inverted where Adobe's marker says so; layout RGBA, but no alpha), and their conversion
  // to sRGB through the file's profile: for a consumer that resizes the inks and converts fewer
  // pixels. Nothing when the file is no such JPEG or its profile cannot be used.
  struct InkRows {
    RowSource rows;
    std::shared_ptr<const ColourTransform> to_srgb;
  };
  std::expected<std::optional<InkRows>, std::string> decode_ink_rows(unsigned reduction);

  // The size decode_reduced(reduction) gives.
  ImageHeader reduced_header(unsigned reduction) const;

 private:
  Decoder(std::unique_ptr<ByteSource> source, std::shared_ptr<detail::TiffReader> tiff, ImageFormat format,
          DecodeLimits limits, ImageHeader header)
      : source_(std::move(source)),
        tiff_(std::move(tiff)),
        format_(format),
        limits_(limits),
        header_(header) {}

  // Behind a pointer, so that what reads it (an open TIFF, rows being decoded) may keep its address.
  std::unique_ptr<ByteSource> source_;
  std::shared_ptr<detail::TiffReader> tiff_;  // a TIFF, opened once
  ImageFormat format_;
  DecodeLimits limits_;
  ImageHeader header_;
  std::optional<ImageMetadata> metadata_;  // without the profile, which profile_ holds
  ProfileBytes profile_;

  // Reads the metadata into metadata_ and profile_ once.
  std::expected<void, std::string> load_metadata();
  // The CMYK profile a CMYK file's inks are converted through; null for none.
  std::expected<std::shared_ptr<CachedProfile>, std::string> cmyk_profile();
};

// Decodes bytes whose format is recognised from the content, under `limits`.
std::expected<DecodedImage, std::string> decode_bytes(std::span<const std::uint8_t> bytes,
                                                      const DecodeLimits& limits = default_decode_limits());

// Opens, recognises from content and decodes a file under `limits`; no orientation is applied.
std::expected<DecodedImage, std::string> decode_file(const std::string& path, const DecodeLimits& limits);

}  // namespace velmora::engine
