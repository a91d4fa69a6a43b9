/*
 * Turns a DecodedImage into PNG, JPEG, WebP or TIFF output: the pixels are first brought to a
 * layout the chosen codec takes, then handed to that codec's function in detail. Plain encoding
 * and byte counting share one dispatcher that writes to a ByteSink. Output with metadata has a
 * dispatch of its own, because it takes the pixels to 8-bit RGB and drops a profile that does not
 * fit them. TIFF can also be written from rows, converted a band at a time.
 */
#include "core/engine/codecs/encode.h"

#include <cstring>

#include "core/base/status_macros.h"
#include "core/engine/codecs/byte_sink.h"
#include "core/engine/codecs/format_codecs.h"
#include "core/engine/codecs/icc_profile.h"
#include "core/engine/codecs/jpeg/chroma_detail.h"
#include "core/engine/messages.h"
#include "core/engine/ops/convert.h"

namespace velmora::engine {

namespace {

using detail::OptionalBytes;

// Stands for absent metadata. It has static lifetime because fitting() hands out references to it.
const OptionalBytes kNone;

// `image` itself when it has `layout`, else a converted copy kept in `storage`.
const DecodedImage& in_layout(const DecodedImage& image, PixelLayout layout, DecodedImage& storage) {
  // The result refers to either `image` or `storage`, so both have to outlive its use; `storage`
  // stays untouched when no conversion is needed.
  if (image.layout == layout) return image;
  storage = convert_layout(image, layout);
  return storage;
}

// WebP has no grey: grey layouts go in as RGB(A) with equal channels.
const DecodedImage& webp_input(const DecodedImage& image, DecodedImage& storage) {
  // Samples come down to 8 bits here too: 16-bit grey with alpha goes in as Rgba8, without alpha
  // as Rgb8.
  return in_layout(image, has_alpha(image.layout) ? PixelLayout::Rgba8 : PixelLayout::Rgb8, storage);
}

// PNG has no float samples: float layouts go in as 16-bit.
const DecodedImage& png_input(const DecodedImage& image, DecodedImage& storage) {
  // 8-bit and 16-bit layouts pass through uncopied; a float layout keeps its channels and changes
  // only its sample type.
  if (sample_type(image.layout) != SampleType::F32) return image;
  return in_layout(image, with_sample_type(image.layout, SampleType::U16), storage);
}

// The sampling of `rgb` (8-bit RGB) at `quality`: 4:2:0 below kJpegFullChromaQuality, from it as
// jpeg_chroma_of says.
ChromaSampling jpeg_sampling(const DecodedImage& rgb, std::uint8_t quality, JpegChroma chroma) {
  // At quality 89 the chroma is halved both ways without looking at the pixels; at 90 the edge
  // search runs and may keep it full.
  const JpegChroma halved =
      quality < kJpegFullChromaQuality ? JpegChroma{true, true} : jpeg_chroma_of(rgb, chroma);
  // A halved axis has 2 luma samples per chroma sample, so {true, false} becomes 2 across and 1
  // down.
  return {static_cast<std::uint8_t>(halved.halved_across ? 2 : 1),
          static_cast<std::uint8_t>(halved.halved_down ? 2 : 1)};
}

// 8-bit RGB in a JPEG file at `quality`.
std::expected<void, std::string> encode_jpeg(const DecodedImage& image, std::uint8_t quality,
                                             JpegChroma chroma, const OptionalBytes& icc,
                                             const OptionalBytes& exif, ByteSink& sink) {
  // Holds the converted pixels until jpeg_encode returns, since `rgb` may refer to it.
  DecodedImage storage;
  const DecodedImage& rgb = in_layout(image, PixelLayout::Rgb8, storage);
  return detail::jpeg_encode(rgb, quality, jpeg_sampling(rgb, quality, chroma), icc, exif, sink);
}

// Encodes without metadata into `sink`, which either keeps the bytes or only counts them. PNG and
// JPEG write to the sink themselves; WebP and TIFF build the whole file in memory first and pass
// it on, so counting them still costs that buffer.
std::expected<void, std::string> encode_plain(const DecodedImage& image, OutputCodec codec,
                                              std::uint8_t quality, JpegChroma chroma,
                                              WebPLossless webp_lossless, ByteSink& sink) {
  DecodedImage storage;
  switch (codec) {
    case OutputCodec::Jpeg: return encode_jpeg(image, quality, chroma, kNone, kNone, sink);
    case OutputCodec::Png: return detail::png_encode(png_input(image, storage), kNone, kNone, sink);
    case OutputCodec::WebP: {
      VELMORA_TRY(auto bytes,
                  detail::webp_encode(webp_input(image, storage), quality, webp_lossless, kNone, kNone));
      sink.write(bytes.data(), bytes.size());
      return {};
    }
    case OutputCodec::Tiff: {
      VELMORA_TRY(auto bytes, detail::tiff_encode(image, kNone));
      sink.write(std::move(bytes));
      return {};
    }
  }
  // Reached only by a value outside the four enumerators, such as 2, which the enum's underlying
  // type can hold.
  return std::unexpected(std::string(kUnsupportedCodec));
}

}  // namespace

// The cheap answers come first: chroma already halved both ways cannot be reduced further here,
// and grey has none to keep, so neither pays for the edge search.
JpegChroma jpeg_chroma_of(const DecodedImage& image, JpegChroma chroma) {
  if (chroma.halved_across && chroma.halved_down) return chroma;
  if (channel_count(image.layout) < 3) return {true, true};  // grey: no colour to keep
  // The edge search is given 8-bit samples. The converted copy is Rgb8, so the call recurses once
  // at most.
  if (sample_type(image.layout) != SampleType::U8)
    return jpeg_chroma_of(convert_layout(image, PixelLayout::Rgb8), chroma);
  return detail::jpeg_chroma_has_sharp_edges(image) ? chroma : JpegChroma{true, true};
}

std::expected<OutputCodec, std::string> output_codec_from_format(std::string_view format) {
  if (format == "png") return OutputCodec::Png;
  if (format == "jpeg") return OutputCodec::Jpeg;
  if (format == "webp") return OutputCodec::WebP;
  if (format == "tiff") return OutputCodec::Tiff;
  // The match is exact, so "jpg" and "PNG" end here as well.
  return std::unexpected(std::string(kUnsupportedFormat));
}

std::expected<std::vector<std::uint8_t>, std::string> encode_image(const DecodedImage& image,
                                                                   OutputCodec codec, std::uint8_t quality,
                                                                   JpegChroma chroma,
                                                                   WebPLossless webp_lossless) {
  std::vector<std::uint8_t> out;
  ByteSink sink(&out);
  VELMORA_RETURN_IF_ERROR(encode_plain(image, codec, quality, chroma, webp_lossless, sink));
  return out;
}

std::expected<std::uint64_t, std::string> count_encoded_bytes(const DecodedImage& image, OutputCodec codec,
                                                              std::uint8_t quality, JpegChroma chroma) {
  // A null target makes the sink count without storing. WhereSmaller is encode_image's default, so
  // the count agrees with a call that leaves that argument out.
  ByteSink sink(nullptr);
  VELMORA_RETURN_IF_ERROR(encode_plain(image, codec, quality, chroma, WebPLossless::WhereSmaller, sink));
  return sink.count();
}

std::expected<WebPEstimate, std::string> estimate_webp(const DecodedImage& image, std::uint8_t quality) {
  DecodedImage storage;
  // Goes through the same layout step as the real encode, so a grey image is estimated as the RGB
  // it would be written as.
  return detail::webp_estimate(webp_input(image, storage), quality);
}

std::expected<std::vector<std::uint8_t>, std::string> encode_webp_quick(const DecodedImage& image,
                                                                        std::uint8_t quality) {
  DecodedImage storage;
  return detail::webp_encode_quick(webp_input(image, storage), quality);
}

std::expected<std::vector<std::uint8_t>, std::string> encode_with_metadata(
    OutputCodec codec, const std::optional<std::vector<std::uint8_t>>& icc_profile,
    const std::optional<std::vector<std::uint8_t>>& exif, const DecodedImage& image, std::uint8_t quality,
    JpegChroma chroma, WebPLossless webp_lossless) {
  // Only the PNG and JPEG cases fill `out` through the sink; WebP and TIFF return the codec's own
  // vector.
  std::vector<std::uint8_t> out;
  ByteSink sink(&out);
  DecodedImage storage;
  // A profile of another colour space than the pixels written (a grey or CMYK source's, on the RGB
  // these formats take here) would make the file contradict itself: it is left out.
  auto fitting = [&icc_profile](PixelLayout layout) -> const OptionalBytes& {
    // The presence test comes first, so the profile is dereferenced only when there is one.
    return icc_profile && icc_profile_fits(*icc_profile, layout) ? icc_profile : kNone;
  };
  // 8-bit RGB, with alpha only where the image has it: the profile describes the colour, and an
  // opaque image written with it is the same file as without it, the profile added.
  const PixelLayout rgb = has_alpha(image.layout) ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  switch (codec) {
    case OutputCodec::Png:
      // Unlike plain PNG output, 16-bit and float samples are reduced to 8 bits here.
      VELMORA_RETURN_IF_ERROR(detail::png_encode(in_layout(image, rgb, storage), fitting(rgb), exif, sink));
      return out;
    case OutputCodec::Jpeg:
      // JPEG drops alpha, so the profile is checked against Rgb8 rather than `rgb`.
      VELMORA_RETURN_IF_ERROR(encode_jpeg(image, quality, chroma, fitting(PixelLayout::Rgb8), exif, sink));
      return out;
    case OutputCodec::WebP:
      return detail::webp_encode(webp_input(image, storage), quality, webp_lossless, fitting(rgb), exif);
    case OutputCodec::Tiff:
      // An EXIF block makes the call fail before any encoding, so the caller learns that it would
      // be lost.
      if (exif) {
        return std::unexpected(std::string(kCannotPreserveExif));
      }
      return detail::tiff_encode(image, rgb, fitting(rgb));
  }
  return std::unexpected(std::string(kUnsupportedCodec));
}

// With no profile the rows go out in their own layout. With one they go out as 8-bit RGB(A), even
// when the profile itself does not fit: 16-bit grey with a grey profile is written as Rgb8 with no
// profile.
std::expected<std::uint64_t, std::string> write_tiff_rows(
    const ImageRows& image, const std::optional<std::vector<std::uint8_t>>& icc_profile, int fd,
    const ScratchFile& scratch) {
  if (!icc_profile)
    return detail::tiff_encode_rows(image.width, image.height, image.layout, image.rows, kNone, fd, scratch);
  const PixelLayout rgb = has_alpha(image.layout) ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  const OptionalBytes& profile = icc_profile_fits(*icc_profile, rgb) ? icc_profile : kNone;
  if (image.layout == rgb)
    return detail::tiff_encode_rows(image.width, image.height, rgb, image.rows, profile, fd, scratch);
  // Captures `image` by reference, so it is valid only during this call, while tiff_encode_rows
  // pulls rows from it.
  const RowSource converted = [&image, rgb](std::uint8_t* dst,
                                            std::uint32_t count) -> std::expected<void, std::string> {
    // Each request reads `count` rows in the source layout into a fresh band and converts them, so
    // memory follows the band's height and not the image's.
    DecodedImage band = make_image(image.width, count, image.layout);
    VELMORA_RETURN_IF_ERROR(image.rows(band.pixels.data(), count));
    const DecodedImage out = convert_layout(band, rgb);
    // `dst` needs room for `count` rows in the `rgb` layout, whose size can differ from the
    // source's.
    std::memcpy(dst, out.pixels.data(), out.pixels.size());
    return {};
  };
  return detail::tiff_encode_rows(image.width, image.height, rgb, converted, profile, fd, scratch);
}

}  // namespace velmora::engine
