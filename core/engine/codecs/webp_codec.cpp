// WebP through libwebp: header from the first bytes, pixels into our own buffer, metadata from our
// own RIFF chunk walk; the lossy encoder at the quality (lossless, exact, at 100) with ICCP/EXIF
// chunks through the muxer.

#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstring>

#include "core/base/status_macros.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/codecs/format_codecs.h"
#include "core/engine/codecs/profile_limits.h"
#include "core/engine/messages.h"

namespace velmora::engine::detail {

namespace {

constexpr std::size_t kHeaderProbe = 4096;
constexpr std::size_t kMaxMetadataBytes = 32 << 20;

std::string vp8_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return std::string(kOutOfMemory);
    case VP8_STATUS_INVALID_PARAM: return std::string(kInvalidParameter);
    case VP8_STATUS_BITSTREAM_ERROR: return std::string(kCorruptBitstream);
    case VP8_STATUS_UNSUPPORTED_FEATURE: return std::string(kUnsupportedFeature);
    case VP8_STATUS_SUSPENDED: return std::string(kSuspended);
    case VP8_STATUS_USER_ABORT: return std::string(kAborted);
    case VP8_STATUS_NOT_ENOUGH_DATA: return std::string(kUnexpectedEndOfFile);
    default: return std::string(kUnknownError);
  }
}

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// The lossless decoder builds the whole image as 32-bit ARGB words before it converts them. The
// format is known only when the image's chunk is among the bytes `features` came from.
std::expected<void, std::string> check_working_image(const WebPBitstreamFeatures& features,
                                                     const DecodeLimits& limits) {
  if (features.format != 2) return {};
  return check_buffer(std::uint64_t(features.width) * std::uint64_t(features.height), 4, limits);
}

}  // namespace

std::expected<ImageHeader, std::string> webp_read_header(ByteSource& source, const DecodeLimits& limits) {
  std::vector<std::uint8_t> head(
      static_cast<std::size_t>(std::min<std::uint64_t>(kHeaderProbe, source.size())));
  VELMORA_TRY(auto got, source.read(head.data(), head.size()));
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(head.data(), got, &features);
  if (status != VP8_STATUS_OK)
    return std::unexpected(decoding_error(ImageFormat::WebP, vp8_status_text(status)));
  if (features.has_animation)
    return std::unexpected(decoding_error(ImageFormat::WebP, kAnimatedNotSupported));
  ImageHeader header{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height),
                     features.has_alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8};
  VELMORA_RETURN_IF_ERROR(check_limits(header, limits));
  VELMORA_RETURN_IF_ERROR(check_working_image(features, limits));
  return header;
}

std::expected<DecodedImage, std::string> webp_decode(ByteSource& source, const DecodeLimits& limits) {
  VELMORA_TRY(auto header, webp_read_header(source, limits));
  // The whole file is held while decoding.
  VELMORA_RETURN_IF_ERROR(check_buffer(source.size(), 1, limits));
  VELMORA_TRY(auto data, source.read_all());
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config))
    return std::unexpected(decoding_error(ImageFormat::WebP, kVersionMismatch));
  if (WebPGetFeatures(data.data(), data.size(), &config.input) == VP8_STATUS_OK) {
    VELMORA_RETURN_IF_ERROR(check_working_image(config.input, limits));
  }
  DecodedImage image = make_image(header.width, header.height, header.layout);
  config.output.colorspace = has_alpha(header.layout) ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image.pixels.data();
  config.output.u.RGBA.stride = static_cast<int>(image.row_bytes());
  config.output.u.RGBA.size = image.pixels.size();
  const VP8StatusCode status = WebPDecode(data.data(), data.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK)
    return std::unexpected(decoding_error(ImageFormat::WebP, vp8_status_text(status)));
  return image;
}

std::expected<ImageMetadata, std::string> webp_read_metadata(ByteSource& source) {
  auto fail = [](std::string_view message) {
    return std::unexpected(decoding_error(ImageFormat::WebP, message));
  };
  std::uint8_t riff[12];
  if (auto r = source.read_exact(riff, 12); !r) return fail(r.error());
  const std::uint64_t end = std::min<std::uint64_t>(source.size(), std::uint64_t{le32(riff + 4)} + 8);
  ImageMetadata meta;
  while (source.tell() + 8 <= end) {
    std::uint8_t head[8];
    if (auto r = source.read_exact(head, 8); !r) return fail(r.error());
    const std::uint32_t length = le32(head + 4);
    const std::string_view fourcc(reinterpret_cast<const char*>(head), 4);
    const std::uint64_t next = source.tell() + length + (length & 1);
    if (source.tell() + length > source.size()) return fail(kUnexpectedEndOfFile);
    OptionalBytes* slot = fourcc == "ICCP"   ? &meta.icc_profile
                          : fourcc == "EXIF" ? &meta.exif
                          : fourcc == "XMP " ? &meta.xmp
                                             : nullptr;
    if (slot && !*slot) {
      if (slot == &meta.icc_profile && length > kMaxProfileBytes)
        return std::unexpected(std::string(kIccProfileLargerThanLimit));
      if (length > kMaxMetadataBytes) return fail(kMetadataChunkTooLarge);
      std::vector<std::uint8_t> data(length);
      if (auto r = source.read_exact(data.data(), length); !r) return fail(r.error());
      *slot = std::move(data);
    }
    if (auto s = source.seek(next); !s) return fail(s.error());
  }
  return meta;
}

namespace {

struct Picture {
  WebPPicture pic;
  Picture() { WebPPictureInit(&pic); }
  ~Picture() { WebPPictureFree(&pic); }
};

struct MemoryWriter {
  WebPMemoryWriter writer;
  MemoryWriter() { WebPMemoryWriterInit(&writer); }
  ~MemoryWriter() { WebPMemoryWriterClear(&writer); }
};

struct Mux {
  WebPMux* mux = WebPMuxNew();
  ~Mux() { WebPMuxDelete(mux); }
};

std::string encoding_error_text(WebPEncodingError error) {
  switch (error) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY: return std::string(kOutOfMemory);
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return std::string(kOutOfMemoryForBitstream);
    case VP8_ENC_ERROR_BAD_DIMENSION: return std::string(kWebPSideTooLarge);
    default: return encoding_failed(static_cast<int>(error));
  }
}

constexpr int kLossyMethod = 5;

// From this share of pixels (in thousandths) that repeat their left neighbour an image is flat
// graphics, whose lossless file is often the smaller: screenshots and drawings repeat 90% and more,
// photos 1% and less.
constexpr std::uint64_t kFlatRepeats = 500;

bool looks_flat(const DecodedImage& image) {
  const std::size_t pixel = channel_count(image.layout);
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
  const std::uint64_t allowed_changes = pixels - pixels * kFlatRepeats / 1000;
  std::uint64_t changes = 0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.pixels.data() + y * image.row_bytes();
    for (std::uint32_t x = 1; x < image.width; ++x) {
      if (std::memcmp(row + x * pixel, row + (x - 1) * pixel, pixel) != 0 && ++changes > allowed_changes)
        return false;
    }
  }
  return true;
}

// The lossless encoder keeps every pixel, also the colour under transparent ones.
WebPConfig lossless_config(const WebPConfig& defaults) {
  WebPConfig config = defaults;
  config.lossless = 1;
  config.exact = 1;
  return config;
}

// The bitstream of `image` (8-bit RGB or RGBA) in a plain RIFF container.
std::expected<std::vector<std::uint8_t>, std::string> encode_stream(const DecodedImage& image,
                                                                    const WebPConfig& config) {
  Picture picture;
  // The lossy encoder takes YUV, which the import converts to directly.
  picture.pic.use_argb = config.lossless;
  picture.pic.width = static_cast<int>(image.width);
  picture.pic.height = static_cast<int>(image.height);
  const int stride = static_cast<int>(image.row_bytes());
  const int ok = image.layout == PixelLayout::Rgba8
                     ? WebPPictureImportRGBA(&picture.pic, image.pixels.data(), stride)
                     : WebPPictureImportRGB(&picture.pic, image.pixels.data(), stride);
  if (!ok) return std::unexpected(std::string(kOutOfMemory));
  MemoryWriter writer;
  picture.pic.writer = WebPMemoryWrite;
  picture.pic.custom_ptr = &writer.writer;
  if (!WebPEncode(&config, &picture.pic)) return std::unexpected(encoding_error_text(picture.pic.error_code));
  return std::vector<std::uint8_t>(writer.writer.mem, writer.writer.mem + writer.writer.size);
}

// Lossy at `quality` as `cwebp -q` codes it, one method slower than libwebp's default: on photos at
// 1920 that costs 8% more CPU for 1.7% fewer bytes at the same butteraugli distance (method 6: 5%
// fewer for 63% more; sharp RGB to YUV: 1.4% fewer for 53% more). Flat graphics take the lossless
// file where it is the smaller. At kWebPLosslessQuality lossless, and an RGBA image keeps its
// channels: libwebp marks a picture without transparency as having no alpha, so the lossless
// header's alpha hint is set (the pixels carry alpha 255 either way).
std::expected<std::vector<std::uint8_t>, std::string> encode_at(const DecodedImage& image,
                                                                std::uint8_t quality) {
  WebPConfig defaults;
  if (!WebPConfigInit(&defaults)) return std::unexpected(std::string(kVersionMismatch));
  if (quality >= kWebPLosslessQuality) {
    VELMORA_TRY(auto stream, encode_stream(image, lossless_config(defaults)));
    if (image.layout == PixelLayout::Rgba8 && stream.size() > 25 &&
        std::memcmp(&stream[12], "VP8L", 4) == 0 && stream[20] == 0x2f) {
      stream[24] |= 0x10;
    }
    return stream;
  }
  WebPConfig lossy = defaults;
  lossy.quality = static_cast<float>(quality);
  lossy.method = kLossyMethod;
  VELMORA_TRY(auto stream, encode_stream(image, lossy));
  if (looks_flat(image)) {
    VELMORA_TRY(auto exact, encode_stream(image, lossless_config(defaults)));
    if (exact.size() < stream.size()) return exact;
  }
  return stream;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> webp_encode(const DecodedImage& image,
                                                                  std::uint8_t quality,
                                                                  const OptionalBytes& icc,
                                                                  const OptionalBytes& exif) {
  if (image.layout != PixelLayout::Rgb8 && image.layout != PixelLayout::Rgba8)
    return std::unexpected(encoder_error(format_name(ImageFormat::WebP), kNotRgbOrRgba8));
  if (image.width > WEBP_MAX_DIMENSION || image.height > WEBP_MAX_DIMENSION)
    return std::unexpected(
        encoder_error(format_name(ImageFormat::WebP), encoding_error_text(VP8_ENC_ERROR_BAD_DIMENSION)));
  auto stream = encode_at(image, quality);
  if (!stream) return std::unexpected(encoder_error(format_name(ImageFormat::WebP), stream.error()));
  if (!icc && !exif) return stream;

  Mux mux;
  if (!mux.mux) return std::unexpected(encoder_error(format_name(ImageFormat::WebP), kOutOfMemory));
  const WebPData bitstream{stream->data(), stream->size()};
  if (WebPMuxSetImage(mux.mux, &bitstream, 1) != WEBP_MUX_OK)
    return std::unexpected(encoder_error(format_name(ImageFormat::WebP), kMuxingFailed));
  if (icc) {
    const WebPData chunk{icc->data(), icc->size()};
    if (WebPMuxSetChunk(mux.mux, "ICCP", &chunk, 1) != WEBP_MUX_OK)
      return std::unexpected(encoder_error(format_name(ImageFormat::WebP), kIccProfileNotAdded));
  }
  if (exif) {
    const WebPData chunk{exif->data(), exif->size()};
    if (WebPMuxSetChunk(mux.mux, "EXIF", &chunk, 1) != WEBP_MUX_OK)
      return std::unexpected(encoder_error(format_name(ImageFormat::WebP), kExifNotAdded));
  }
  WebPData assembled;
  WebPDataInit(&assembled);
  if (WebPMuxAssemble(mux.mux, &assembled) != WEBP_MUX_OK) {
    WebPDataClear(&assembled);
    return std::unexpected(encoder_error(format_name(ImageFormat::WebP), kMuxingFailed));
  }
  std::vector<std::uint8_t> out(assembled.bytes, assembled.bytes + assembled.size);
  WebPDataClear(&assembled);
  return out;
}

}  // namespace velmora::engine::detail
