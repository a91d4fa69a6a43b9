#pragma once
// Internal: the per-format halves of Decoder and of the encoders. Each decoder function starts
// reading at the source's start.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/codecs/byte_sink.h"
#include "core/engine/codecs/colour_profile.h"
#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/codecs/jpeg/scan_writer.h"
#include "core/engine/row_source.h"

namespace velmora::engine::detail {

// "Image size exceeds limit" / "Memory limit exceeded" when the header breaks the limits.
std::expected<void, std::string> check_limits(const ImageHeader& header, const DecodeLimits& limits);

// "Memory limit exceeded" when a buffer of count × unit bytes (tiles, rows, a library's working
// image, a metadata block, the whole file) is above the same allocation limit as the pixels; checked
// before the buffer is allocated, the product without overflow.
std::expected<void, std::string> check_buffer(std::uint64_t count, std::uint64_t unit,
                                              const DecodeLimits& limits);

std::string decoding_error(ImageFormat format, std::string_view message);

std::expected<ImageHeader, std::string> png_read_header(ByteSource& source, const DecodeLimits& limits);
std::expected<DecodedImage, std::string> png_decode(ByteSource& source, const DecodeLimits& limits);
std::expected<ImageMetadata, std::string> png_read_metadata(ByteSource& source);

std::expected<ImageHeader, std::string> jpeg_read_header(ByteSource& source, const DecodeLimits& limits);
// `reduction` 1, 2, 4 or 8: the image scaled by 1/reduction in the DCT domain (sides rounded up).
// CMYK inks go to RGB through `cmyk_profile` where it is a CMYK profile that can be used.
std::expected<DecodedImage, std::string> jpeg_decode(
    ByteSource& source, const DecodeLimits& limits, unsigned reduction = 1,
    const std::shared_ptr<CachedProfile>& cmyk_profile = nullptr);
// The metadata but the ICC profile, which goes to `profile` (left null when there is none) as the
// copy that the files carrying the same one share.
std::expected<ImageMetadata, std::string> jpeg_read_metadata(ByteSource& source, ProfileBytes& profile);
// The header read again and the decompression started (at 1/reduction, as jpeg_decode); the rows,
// of the size the header gives, follow on demand, while `source` lives.
struct JpegRows {
  ImageHeader header;
  RowSource rows;
  // With `keep_inks`, the inks' conversion to sRGB through `cmyk_profile`, made before the
  // decompression started; null when the profile cannot be used.
  std::shared_ptr<const ColourTransform> ink_conversion;
};
// With `keep_inks`, a CMYK file's rows are its inks as stored (4 bytes a pixel, layout RGBA), for a
// consumer that converts them later.
std::expected<JpegRows, std::string> jpeg_decode_rows(
    ByteSource& source, const DecodeLimits& limits, unsigned reduction = 1,
    const std::shared_ptr<CachedProfile>& cmyk_profile = nullptr, bool keep_inks = false);

std::expected<ImageHeader, std::string> webp_read_header(ByteSource& source, const DecodeLimits& limits);
std::expected<DecodedImage, std::string> webp_decode(ByteSource& source, const DecodeLimits& limits);
std::expected<ImageMetadata, std::string> webp_read_metadata(ByteSource& source);

// A TIFF opened once (its directory held to the limits' bound on tag data, its layout planned and
// held to the limits) for every later step of its decode, while `source` lives.
struct TiffReader;
std::expected<std::shared_ptr<TiffReader>, std::string> tiff_open(ByteSource& source,
                                                                  const DecodeLimits& limits);
const ImageHeader& tiff_header(const TiffReader& reader);
// CMYK inks without alpha go to RGB through `cmyk_profile` where it is a CMYK profile that can be
// used (and their image stays within the limits), else as libtiff's RGBA interface brings them.
std::expected<DecodedImage, std::string> tiff_decode(
    TiffReader& reader, const std::shared_ptr<CachedProfile>& cmyk_profile = nullptr);
// True when tiff_decode_rows can give the file's pixels a row at a time: strips of samples read
// directly, contiguous, or planar and uncompressed, holding one stored row of the file; or tiled,
// or planar and compressed, holding a band of a strip's or a tile's height.
bool tiff_decodes_rows(const TiffReader& reader);
// The pixels of tiff_decode, row by row from the top, while `reader` lives.
std::expected<RowSource, std::string> tiff_decode_rows(TiffReader& reader);
std::expected<ImageMetadata, std::string> tiff_read_metadata(TiffReader& reader);
std::optional<std::uint16_t> tiff_orientation(TiffReader& reader);

using OptionalBytes = std::optional<std::vector<std::uint8_t>>;

// Encoders; `image` is already in a layout the format takes.
std::expected<void, std::string> png_encode(const DecodedImage& image, const OptionalBytes& icc,
                                            const OptionalBytes& exif, ByteSink& sink);
// How jpeg_encode codes its scans: nothing is the product's choice, baseline or progressive
// whichever is smaller; tests pin one.
struct JpegScanChoice {
  std::optional<JpegScanMode> mode;
  // The code that CPUs without AVX-512 run, also on those with it (the same bytes either way).
  bool portable = false;
  // libjpeg's DCT and quantization instead of the encoder's own, and its simple progression: the
  // scans are then byte for byte libjpeg's optimize_coding file, with or without the progression.
  bool libjpeg_tables = false;
  // Every writing pass from libjpeg again, never from the blocks the counting pass kept (the same
  // bytes either way).
  bool remake_blocks = false;
  // The progressive script's way to code each part, as JpegFrameLayout::ways.
  std::optional<std::array<std::uint8_t, 4>> ways;
  // Each block's AC coefficients chosen together for their distortion and bits (trellis
  // quantization) instead of each rounded on its own. Off in the product: at equal butteraugli it
  // saves no bytes over the rounding it replaces.
  bool trellis = false;
};
// The chroma sampling of a JPEG file, from its frame header.
std::expected<ChromaSampling, std::string> jpeg_read_sampling(ByteSource& source);
// 8-bit RGB at `quality` (1..100) with the chroma sampling given, optimal Huffman tables.
std::expected<void, std::string> jpeg_encode(const DecodedImage& image, int quality, ChromaSampling sampling,
                                             const OptionalBytes& icc, const OptionalBytes& exif,
                                             ByteSink& sink, const JpegScanChoice& choice = {});
// Lossy at `quality` below kWebPLosslessQuality (the lossless file instead where `lossless` allows
// and it is the smaller), else lossless and exact.
std::expected<std::vector<std::uint8_t>, std::string> webp_encode(const DecodedImage& image,
                                                                  std::uint8_t quality, WebPLossless lossless,
                                                                  const OptionalBytes& icc,
                                                                  const OptionalBytes& exif);
// For estimates at a lossy `quality`: the quick lossy stream and webp_encode's file without metadata
// (see estimate_webp).
std::expected<std::vector<std::uint8_t>, std::string> webp_encode_quick(const DecodedImage& image,
                                                                        std::uint8_t quality);
std::expected<WebPEstimate, std::string> webp_estimate(const DecodedImage& image, std::uint8_t quality);
std::expected<std::vector<std::uint8_t>, std::string> tiff_encode(const DecodedImage& image,
                                                                  const OptionalBytes& icc);
// The same file as tiff_encode(convert_layout(image, layout), icc), converted a strip at a time.
std::expected<std::vector<std::uint8_t>, std::string> tiff_encode(const DecodedImage& image,
                                                                  PixelLayout layout,
                                                                  const OptionalBytes& icc);
// A TIFF of width × height pixels of `layout` taken from `rows` a strip at a time and written to the
// file `fd` from its start, never held whole; its length. The strips are tiff_encode's, and so is the
// file where the predictor chosen is the same: both ways are written of the first strips, and the
// rest only the way that is clearly smaller there; when neither is, both ways to the end (the one
// into `scratch`, asked for then) and the smaller kept, as tiff_encode does.
std::expected<std::uint64_t, std::string> tiff_encode_rows(std::uint32_t width, std::uint32_t height,
                                                           PixelLayout layout, const RowSource& rows,
                                                           const OptionalBytes& icc, int fd,
                                                           const ScratchFile& scratch);

}  // namespace velmora::engine::detail
