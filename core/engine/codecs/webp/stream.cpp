/*
 * Turns pixels in memory into one encoded WebP stream through libwebp. Callers fetch the default
 * config once, derive a lossy, quick lossy or lossless one from that copy, and pass it with the
 * image to the encoding step. That step imports the pixels into a libwebp picture, encodes into a
 * growing memory buffer and returns a copy of the bytes. Failures come back as plain text without
 * a format name, which the caller adds.
 */
#include "core/engine/codecs/webp/stream.h"

#include "core/engine/messages.h"

namespace velmora::engine::detail {

namespace {

constexpr int kLossyMethod = 5;
constexpr int kQuickLossyMethod = 2;

// Frees the picture's planes on each early return of webp_stream as well as at its end.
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

}  // namespace

std::expected<WebPConfig, std::string> webp_defaults() {
  WebPConfig defaults;
  if (!WebPConfigInit(&defaults)) return std::unexpected(std::string(kVersionMismatch));
  return defaults;
}

WebPConfig webp_lossy(const WebPConfig& defaults, std::uint8_t quality) {
  WebPConfig config = defaults;
  config.quality = static_cast<float>(quality);
  config.method = kLossyMethod;
  return config;
}

WebPConfig webp_quick_lossy(const WebPConfig& defaults, std::uint8_t quality) {
  WebPConfig config = webp_lossy(defaults, quality);
  config.method = kQuickLossyMethod;
  return config;
}

WebPConfig webp_lossless(const WebPConfig& defaults) {
  WebPConfig config = defaults;
  config.lossless = 1;
  config.exact = 1;
  return config;
}

std::expected<std::vector<std::uint8_t>, std::string> webp_stream(const DecodedImage& image,
                                                                  const WebPConfig& config) {
  Picture picture;
  // The lossy encoder takes YUV, which the import converts to directly.
  picture.pic.use_argb = config.lossless;
  picture.pic.width = static_cast<int>(image.width);
  picture.pic.height = static_cast<int>(image.height);
  const int stride = static_cast<int>(image.row_bytes());
  // Any layout but Rgba8 is read as three bytes a pixel, so callers must have ruled out the
  // others.
  const int ok = image.layout == PixelLayout::Rgba8
                     ? WebPPictureImportRGBA(&picture.pic, image.pixels.data(), stride)
                     : WebPPictureImportRGB(&picture.pic, image.pixels.data(), stride);
  if (!ok) return std::unexpected(std::string(kOutOfMemory));
  MemoryWriter writer;
  picture.pic.writer = WebPMemoryWrite;
  picture.pic.custom_ptr = &writer.writer;
  if (!WebPEncode(&config, &picture.pic))
    return std::unexpected(webp_encoding_error_text(picture.pic.error_code));
  // The bytes are copied because the writer's destructor frees its buffer on return.
  return std::vector<std::uint8_t>(writer.writer.mem, writer.writer.mem + writer.writer.size);
}

// Codes without a text of their own are reported by number.
std::string webp_encoding_error_text(WebPEncodingError error) {
  switch (error) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY: return std::string(kOutOfMemory);
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return std::string(kOutOfMemoryForBitstream);
    case VP8_ENC_ERROR_BAD_DIMENSION: return std::string(kWebPSideTooLarge);
    default: return encoding_failed(static_cast<int>(error));
  }
}

}  // namespace velmora::engine::detail
