/*
 * Builds the before and after pictures of a comparison as data URLs. compare_image_preview checks
 * the pixel count from the header, decodes the source for the first picture, then exports in
 * memory and decodes those bytes for the second, so that encoding losses show. Both pictures are
 * fitted to the preview box and sent as PNG in base64, while the reported size and dimensions
 * belong to the full export.
 */
#include "core/engine/preview.h"

#include "core/base/status_macros.h"
#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/export.h"
#include "core/engine/jpeg_chroma.h"
#include "core/engine/lossless.h"
#include "core/engine/messages.h"
#include "core/engine/render.h"
#include "core/engine/target_size.h"
#include "core/engine/thumbnail.h"

namespace velmora::engine {

namespace {

// The encoder for a format named as a file extension ("jpg", "JPEG", "tif", ...).
std::expected<OutputCodec, std::string> codec_for_extension(const std::string& format) {
  const auto named = format_from_extension(format);
  if (!named) return std::unexpected(std::string(kUnsupportedFormat));
  switch (*named) {
    case ImageFormat::Png: return OutputCodec::Png;
    case ImageFormat::Jpeg: return OutputCodec::Jpeg;
    case ImageFormat::WebP: return OutputCodec::WebP;
    case ImageFormat::Tiff: return OutputCodec::Tiff;
    default: return std::unexpected(format_not_supported(format_name(*named), " for encoding"));
  }
}

std::expected<std::vector<std::uint8_t>, std::string> export_bytes(const std::string& source_path,
                                                                   const Pipeline& work) {
  // Lossless work returns its bytes at once and never reaches the rendering, codec choice and
  // target size below.
  if (work.losslessOptimize) return optimize_lossless(source_path, work);
  VELMORA_TRY(auto image, render_image(source_path, work));
  VELMORA_TRY(auto codec, codec_for_extension(work.format));
  const JpegChroma chroma = codec == OutputCodec::Jpeg
                                ? kept_jpeg_subsampling(source_path, work, image.width, image.height)
                                : JpegChroma{};
  return encode_to_target_size(image, codec, work.quality, work.targetBytes, chroma);
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of 3 bytes gives 4 characters: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5
    // and 46, or "TWFu".
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    // Absent bytes count as zero bits and "=" fills the group: the single byte "M" gives 19 and
    // 16, or "TQ==".
    const std::uint32_t v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::expected<std::string, std::string> png_data_url(const DecodedImage& image) {
  VELMORA_TRY(auto png, encode_image(image, OutputCodec::Png, 0));
  return "data:image/png;base64," + base64_encode(png);
}

std::expected<std::string, std::string> image_data_url(const DecodedImage& image) {
  return png_data_url(thumbnail_to_fit(image, kPreviewBox));
}

std::expected<ComparisonResult, std::string> compare_image_preview(const std::string& source_path,
                                                                   const Pipeline& pipeline) {
  VELMORA_TRY(auto input, open_image_file(source_path));
  VELMORA_TRY(auto header, Decoder::create(std::move(input), DecodeLimits{}));
  // Widening the width first keeps the product from overflowing 32 bits, and the check comes
  // before any pixels are decoded.
  if (std::uint64_t{header.header().width} * header.header().height > kCompareMaxPixels)
    return std::unexpected(std::string(kComparisonPreviewLimit));

  std::string before;
  {
    // The first input was moved into the header's decoder, so the file is opened again. The block
    // frees the full-size source before the export starts.
    VELMORA_TRY(auto again, open_image_file(source_path));
    VELMORA_TRY(auto decoder, Decoder::create(std::move(again), default_decode_limits()));
    VELMORA_TRY(auto source, decoder.decode());
    VELMORA_TRY(before, image_data_url(source));
  }

  // export_bytes picks its encoder from work.format, so the format must be settled first.
  VELMORA_TRY(auto work, resolve_output_format(source_path, pipeline));
  VELMORA_TRY(auto bytes, export_bytes(source_path, work));
  VELMORA_TRY(auto output, decode_bytes(bytes));
  VELMORA_TRY(auto after, image_data_url(output));
  return ComparisonResult{std::move(before), std::move(after), bytes.size(),
                          work.format,       output.width,     output.height};
}

}  // namespace velmora::engine
