// WebP through libwebp: header from the first bytes, pixels into our own buffer, metadata from our
// own RIFF chunk walk; the lossy encoder at the quality (lossless, exact, at 100, and for flat
// graphics where that is the smaller) with ICCP/EXIF chunks through the muxer, and its estimates.

#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/base/status_macros.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/codecs/format_codecs.h"
#include "core/engine/codecs/profile_limits.h"
#include "core/engine/codecs/webp/lossless_trial.h"
#include "core/engine/codecs/webp/stream.h"
#include "core/engine/messages.h"
#include "core/engine/ops/geometry.h"

namespace velmora::engine::detail {

namespace {

constexpr std::size_t kHeaderProbe = 4096;
// 32 << 20 is 33,554,432 bytes, the most that one metadata chunk may make the reader allocate.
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

// Assembled byte by byte, so it reads RIFF's little-endian sizes on any host and at any alignment:
// 10 27 00 00 gives 0x2710, which is 10000.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// The lossless decoder builds the whole image as 32-bit ARGB words before it converts them. The
// format is known only when the image's chunk is among the bytes `features` came from.
std::expected<void, std::string> check_working_image(const WebPBitstreamFeatures& features,
                                                     const DecodeLimits& limits) {
  // Format 2 is lossless. At 4000 x 3000 its working image is 12,000,000 pixels of 4 bytes,
  // 48,000,000 bytes on top of our own output buffer. Lossy, mixed and still unknown formats pass.
  if (features.format != 2) return {};
  return check_buffer(std::uint64_t(features.width) * std::uint64_t(features.height), 4, limits);
}

}  // namespace

// Parses the first 4096 bytes, or the whole file where it is shorter, and fixes the layout that
// webp_decode allocates for. The limits are checked here, before any pixel buffer exists.
std::expected<ImageHeader, std::string> webp_read_header(ByteSource& source, const DecodeLimits& limits) {
  std::vector<std::uint8_t> head(
      static_cast<std::size_t>(std::min<std::uint64_t>(kHeaderProbe, source.size())));
  VELMORA_TRY(auto got, source.read(head.data(), head.size()));
  WebPBitstreamFeatures features;
  // Just the `got` bytes that were read are parsed, so a file cut inside its header ends as an
  // unexpected end of file.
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

// The header is checked first, then the file's size, then the decoder's working memory, so that
// each large allocation comes after its limit check. The pixels are decoded straight into the
// returned image without a second copy.
std::expected<DecodedImage, std::string> webp_decode(ByteSource& source, const DecodeLimits& limits) {
  VELMORA_TRY(auto header, webp_read_header(source, limits));
  // The whole file is held while decoding.
  VELMORA_RETURN_IF_ERROR(check_buffer(source.size(), 1, limits));
  VELMORA_TRY(auto data, source.read_all());
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config))
    return std::unexpected(decoding_error(ImageFormat::WebP, kVersionMismatch));
  // A large chunk ahead of the image, such as a colour profile, can push the image's chunk past
  // the header probe and leave the format unknown there. With the whole file at hand the lossless
  // check is made again. A failure to parse is not reported here: WebPDecode below returns its own
  // status for it.
  if (WebPGetFeatures(data.data(), data.size(), &config.input) == VP8_STATUS_OK) {
    VELMORA_RETURN_IF_ERROR(check_working_image(config.input, limits));
  }
  DecodedImage image = make_image(header.width, header.height, header.layout);
  // The colour mode has to follow the layout `image` was made with: 4 bytes a pixel for RGBA, 3
  // for RGB. A mismatch would make the stride and size below wrong for what libwebp writes.
  config.output.colorspace = has_alpha(header.layout) ? MODE_RGBA : MODE_RGB;
  // Tells libwebp that the output memory is ours: it writes into `image.pixels`, and
  // WebPFreeDecBuffer below leaves that buffer alone.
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

// Walks the RIFF chunks from the start of `source`, reading the payloads of the three metadata
// kinds and seeking past the rest, image data included. A file without such chunks gives empty
// metadata, not an error.
std::expected<ImageMetadata, std::string> webp_read_metadata(ByteSource& source) {
  auto fail = [](std::string_view message) {
    return std::unexpected(decoding_error(ImageFormat::WebP, message));
  };
  std::uint8_t riff[12];
  if (auto r = source.read_exact(riff, 12); !r) return fail(r.error());
  // The RIFF size leaves out the tag and the size field, hence the 8, added in 64 bits so that a
  // size near 2^32 can't wrap. The smaller bound wins: bytes after the RIFF are ignored, and a
  // size beyond the file is cut to the file.
  const std::uint64_t end = std::min<std::uint64_t>(source.size(), std::uint64_t{le32(riff + 4)} + 8);
  ImageMetadata meta;
  while (source.tell() + 8 <= end) {
    std::uint8_t head[8];
    if (auto r = source.read_exact(head, 8); !r) return fail(r.error());
    const std::uint32_t length = le32(head + 4);
    const std::string_view fourcc(reinterpret_cast<const char*>(head), 4);
    // Chunks are padded to an even length, and the pad byte is not counted in `length`: a payload
    // of 5 bytes puts the next chunk 6 bytes on. tell() already stands behind the 8-byte chunk
    // header here.
    const std::uint64_t next = source.tell() + length + (length & 1);
    // Checked before the vector is allocated, so a false length can't ask for more memory than the
    // file has bytes.
    if (source.tell() + length > source.size()) return fail(kUnexpectedEndOfFile);
    OptionalBytes* slot = fourcc == "ICCP"   ? &meta.icc_profile
                          : fourcc == "EXIF" ? &meta.exif
                          : fourcc == "XMP " ? &meta.xmp
                                             : nullptr;
    // The first chunk of a kind wins; later ones are skipped unread, and their size is not held
    // against the limits.
    if (slot && !*slot) {
      // The profile has its own limit, and its error goes out without the WebP prefix that fail()
      // adds.
      if (slot == &meta.icc_profile && length > kMaxProfileBytes)
        return std::unexpected(std::string(kIccProfileLargerThanLimit));
      if (length > kMaxMetadataBytes) return fail(kMetadataChunkTooLarge);
      std::vector<std::uint8_t> data(length);
      if (auto r = source.read_exact(data.data(), length); !r) return fail(r.error());
      *slot = std::move(data);
    }
    // Run for read chunks too, where it steps over the pad byte.
    if (auto s = source.seek(next); !s) return fail(s.error());
  }
  return meta;
}

namespace {

// WebPMuxNew gives null when memory runs out, so webp_encode tests `mux` before using it;
// WebPMuxDelete accepts null.
struct Mux {
  WebPMux* mux = WebPMuxNew();
  ~Mux() { WebPMuxDelete(mux); }
};

// A tie goes to the lossy file.
std::vector<std::uint8_t> smaller(std::vector<std::uint8_t> exact, std::vector<std::uint8_t> lossy) {
  return exact.size() < lossy.size() ? std::move(exact) : std::move(lossy);
}

// Lossy at `quality`; flat graphics take the lossless file where it is the smaller and `lossless`
// allows (see lossless_trial.h). At kWebPLosslessQuality lossless, and an RGBA image keeps its
// channels: libwebp marks a picture without transparency as having no alpha, so the lossless
// header's alpha hint is set (the pixels carry alpha 255 either way).
std::expected<std::vector<std::uint8_t>, std::string> encode_at(const DecodedImage& image,
                                                                std::uint8_t quality, WebPLossless lossless) {
  VELMORA_TRY(const WebPConfig defaults, webp_defaults());
  if (quality >= kWebPLosslessQuality) {
    VELMORA_TRY(auto stream, webp_stream(image, webp_lossless(defaults)));
    // The RIFF header takes 12 bytes, the chunk's tag and size 8 more, so the VP8L signature byte
    // 0x2f is at 20. The 32 bits behind it hold width and height less one in 14 bits each, then
    // the alpha hint as bit 28, which is 0x10 in byte 24. The tests make sure that the stream has
    // this plain form before a byte is changed.
    if (image.layout == PixelLayout::Rgba8 && stream.size() > 25 &&
        std::memcmp(&stream[12], "VP8L", 4) == 0 && stream[20] == 0x2f) {
      stream[24] |= 0x10;
    }
    return stream;
  }
  const WebPConfig lossy = webp_lossy(defaults, quality);
  // Returns before lossless_outlook, which also saves its sample encodes.
  if (lossless == WebPLossless::Never) return webp_stream(image, lossy);
  VELMORA_TRY(const LosslessOutlook outlook, lossless_outlook(image, quality));
  // The quick lossy stream may spare the slow one. With 100,000 quick bytes a lossless file of
  // 59,000 is returned at once, as 295,000 < 300,000; at 60,000 the two sides are equal, so the
  // lossy file is made and the sizes compared.
  if (outlook.trial == LosslessTrial::kFirst) {
    VELMORA_TRY(auto exact, webp_stream(image, webp_lossless(defaults)));
    VELMORA_TRY(const auto quick, webp_stream(image, webp_quick_lossy(defaults, quality)));
    if (lossless_beats_unmade_lossy(exact.size(), quick.size())) return exact;
    VELMORA_TRY(auto stream, webp_stream(image, lossy));
    return smaller(std::move(exact), std::move(stream));
  }
  VELMORA_TRY(auto stream, webp_stream(image, lossy));
  // With an estimate of 500,000 bytes, a lossy file of 100,000 is returned as it is, since 500,000
  // is over 4 times its size; beside one of 125,000 the lossless file is still made. An estimate
  // of 0 means no sample was taken, and the lossless file is made whatever the lossy size.
  if (!lossless_can_win(outlook, stream.size())) return stream;
  VELMORA_TRY(auto exact, webp_stream(image, webp_lossless(defaults)));
  return smaller(std::move(exact), std::move(stream));
}

// Quick bytes for each byte of the lossy file, on this image: measured on bands of rows where it is
// a photo (the lossy encoder's trellis gains the most on fine grain: 1.02 to 1.28 there), the
// median on flat graphics, whose bands' seams cost the two methods unalike.
std::expected<double, std::string> quick_per_lossy_byte(const DecodedImage& image, const WebPConfig& defaults,
                                                        std::uint8_t quality,
                                                        const LosslessOutlook& outlook) {
  constexpr std::uint32_t kBandRows = 32, kRowsPerBand = 512, kMinBands = 2;
  // An image 4000 rows high gets 7 bands, 224 rows in all. The test below keeps the sample to half
  // the image at most: with the minimum of 2 bands, images under 128 rows take the median instead.
  const std::uint32_t bands = std::max(kMinBands, image.height / kRowsPerBand);
  if (outlook.trial != LosslessTrial::kNone || 2 * std::uint64_t{bands} * kBandRows > image.height)
    return kQuickPerLossyByte;
  const DecodedImage sample = row_bands(image, bands, kBandRows, kBandRows / 2);
  VELMORA_TRY(const auto lossy, webp_stream(sample, webp_lossy(defaults, quality)));
  VELMORA_TRY(const auto quick, webp_stream(sample, webp_quick_lossy(defaults, quality)));
  // Above 1 where the slower method saves bytes. An encoded stream has at least its RIFF header,
  // so the divisor is not 0.
  return static_cast<double>(quick.size()) / static_cast<double>(lossy.size());
}

// encode_at's file at a lossy `quality`, the lossy file's length from the quick stream's.
std::expected<WebPEstimate, std::string> estimate_at(const DecodedImage& image, std::uint8_t quality) {
  VELMORA_TRY(const WebPConfig defaults, webp_defaults());
  VELMORA_TRY(const auto quick, webp_stream(image, webp_quick_lossy(defaults, quality)));
  VELMORA_TRY(const LosslessOutlook outlook, lossless_outlook(image, quality));
  VELMORA_TRY(const double ratio, quick_per_lossy_byte(image, defaults, quality, outlook));
  // 106,800 quick bytes at a ratio of 1.068 give a lossy file of 100,000.
  const auto lossy = static_cast<std::uint64_t>(std::llround(static_cast<double>(quick.size()) / ratio));
  // Follows encode_at's choice with the estimated lossy size in place of the real one. For kFirst
  // the lossless file is made without asking lossless_can_win, as it is there.
  if (outlook.trial != LosslessTrial::kFirst && !lossless_can_win(outlook, lossy))
    return WebPEstimate{lossy, ratio};
  VELMORA_TRY(const auto exact, webp_stream(image, webp_lossless(defaults)));
  // The lossless size is exact, the lossy one estimated; the ratio returned is the lossy one's in
  // either case.
  return WebPEstimate{std::min<std::uint64_t>(exact.size(), lossy), ratio};
}

// The quick lossy stream alone.
std::expected<std::vector<std::uint8_t>, std::string> quick_at(const DecodedImage& image,
                                                               std::uint8_t quality) {
  VELMORA_TRY(const WebPConfig defaults, webp_defaults());
  return webp_stream(image, webp_quick_lossy(defaults, quality));
}

// The image's own layout and sides, as the encoder's error where they are not WebP's.
std::expected<void, std::string> check_encodable(const DecodedImage& image) {
  // webp_stream treats whatever is not RGBA as RGB, so other layouts have to be stopped here,
  // before they reach it.
  if (image.layout != PixelLayout::Rgb8 && image.layout != PixelLayout::Rgba8)
    return std::unexpected(encoder_error(format_name(ImageFormat::WebP), kNotRgbOrRgba8));
  // A side of 16383 passes, 16384 is refused. Testing first gives the error without the cost of an
  // import or a sample encode.
  if (image.width > WEBP_MAX_DIMENSION || image.height > WEBP_MAX_DIMENSION)
    return std::unexpected(
        encoder_error(format_name(ImageFormat::WebP), webp_encoding_error_text(VP8_ENC_ERROR_BAD_DIMENSION)));
  return {};
}

// Puts the format's name on errors from the encoding helpers. check_encodable's errors already
// carry it and are returned outside this wrapper, so the name is not added twice.
template <class T>
std::expected<T, std::string> as_encoder_error(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(encoder_error(format_name(ImageFormat::WebP), result.error()));
  return result;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> webp_encode_quick(const DecodedImage& image,
                                                                        std::uint8_t quality) {
  VELMORA_RETURN_IF_ERROR(check_encodable(image));
  return as_encoder_error(quick_at(image, quality));
}

std::expected<WebPEstimate, std::string> webp_estimate(const DecodedImage& image, std::uint8_t quality) {
  VELMORA_RETURN_IF_ERROR(check_encodable(image));
  return as_encoder_error(estimate_at(image, quality));
}

// Encodes first, then wraps the finished stream in a container with the metadata chunks. Any
// failure to add a chunk fails the whole call, so no file comes back with its profile or EXIF
// silently missing.
std::expected<std::vector<std::uint8_t>, std::string> webp_encode(const DecodedImage& image,
                                                                  std::uint8_t quality, WebPLossless lossless,
                                                                  const OptionalBytes& icc,
                                                                  const OptionalBytes& exif) {
  VELMORA_RETURN_IF_ERROR(check_encodable(image));
  auto stream = as_encoder_error(encode_at(image, quality, lossless));
  if (!stream) return stream;
  // Without metadata the encoder's own RIFF file is already complete, and the muxer is not needed.
  if (!icc && !exif) return stream;

  Mux mux;
  if (!mux.mux) return std::unexpected(encoder_error(format_name(ImageFormat::WebP), kOutOfMemory));
  // A view into `stream`, not a copy. The 1 passed to the mux calls here and below makes the muxer
  // copy the data it is given.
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
  // WebPMuxAssemble allocates this buffer through libwebp, so WebPDataClear has to free it on both
  // paths; the bytes are copied into `out` before that.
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
