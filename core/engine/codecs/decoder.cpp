/*
 * Turns a file or a block of bytes into a decoder for one of four image formats and hands calls on
 * to that format's own functions. The input's format has to be settled before a decoder is
 * created, which reads just the header; metadata, pixels and rows are read later, on request.
 * Those reads share one source and move its position, so they seek back to the start first, except
 * TIFF's, which go through a reader opened once. The metadata is kept after its first successful
 * read, with the colour profile held apart as a shared copy that CMYK decoding looks up in the
 * profile cache.
 */
#include "core/engine/codecs/decoder.h"

#include <algorithm>

#include "core/base/status_macros.h"
#include "core/engine/codecs/exif.h"
#include "core/engine/codecs/format_codecs.h"
#include "core/engine/codecs/profile_limits.h"
#include "core/engine/messages.h"

namespace velmora::engine {

DecodeLimits default_decode_limits() {
  return DecodeLimits{std::nullopt, std::nullopt, 536870912};
}

std::expected<ImageInput, std::string> open_image_file(const std::string& path) {
  VELMORA_TRY(auto source, ByteSource::open_file(path));
  return ImageInput{std::move(source), format_from_path(path)};
}

ImageInput image_input_from_bytes(std::vector<std::uint8_t> bytes) {
  return ImageInput{ByteSource::from_bytes(std::move(bytes)), std::nullopt};
}

ImageInput image_input_from_span(std::span<const std::uint8_t> bytes) {
  return ImageInput{ByteSource::from_span(bytes), std::nullopt};
}

// The content outranks the path: a PNG named photo.jpg becomes Png here. When the first 16 bytes
// match nothing, the format already in `input` stays, which is none for input made from bytes. A
// shorter source is judged by the bytes it gave, and the position is back at 0 afterwards.
std::expected<void, std::string> detect_format(ImageInput& input) {
  std::uint8_t head[16];
  VELMORA_RETURN_IF_ERROR(input.source.seek(0));
  VELMORA_TRY(auto got, input.source.read(head, sizeof head));
  VELMORA_RETURN_IF_ERROR(input.source.seek(0));
  if (auto format = format_from_content(std::span<const std::uint8_t>(head, got))) input.format = format;
  return {};
}

namespace detail {

// The limits are inclusive: a width equal to max_width passes.
std::expected<void, std::string> check_limits(const ImageHeader& header, const DecodeLimits& limits) {
  if ((limits.max_width && header.width > *limits.max_width) ||
      (limits.max_height && header.height > *limits.max_height)) {
    return std::unexpected(std::string(kImageSizeExceedsLimit));
  }
  // width × height fits in 64 bits; pixel memory is that times at most 16 bytes.
  return check_buffer(std::uint64_t{header.width} * header.height, pixel_bytes(header.layout), limits);
}

std::expected<void, std::string> check_buffer(std::uint64_t count, std::uint64_t unit,
                                              const DecodeLimits& limits) {
  // A unit of zero takes no memory, and would divide by zero below.
  if (unit == 0) return {};
  // Beyond what one buffer can hold on this machine, whatever the limits say.
  const std::uint64_t most = std::min(limits.max_alloc.value_or(UINT64_MAX), std::uint64_t{1} << 40);
  // Dividing the limit, rather than multiplying the count, cannot overflow. With a limit of
  // 536870912 and 16 bytes a pixel, 33554432 pixels pass and one more fails.
  if (count > most / unit) return std::unexpected(std::string(kMemoryLimitExceeded));
  return {};
}

std::string decoding_error(ImageFormat format, std::string_view message) {
  return format_error(format_name(format), message);
}

}  // namespace detail

std::expected<Decoder, std::string> Decoder::create(ImageInput input, const DecodeLimits& limits) {
  if (!input.format) return std::unexpected(std::string(kFormatUndetermined));
  const ImageFormat format = *input.format;
  std::expected<ImageHeader, std::string> header = std::unexpected("");
  VELMORA_RETURN_IF_ERROR(input.source.seek(0));
  switch (format) {
    case ImageFormat::Png: header = detail::png_read_header(input.source, limits); break;
    case ImageFormat::Jpeg: header = detail::jpeg_read_header(input.source, limits); break;
    case ImageFormat::WebP: header = detail::webp_read_header(input.source, limits); break;
    // TIFF's header comes from its reader, which is opened below once the source has its final
    // place.
    case ImageFormat::Tiff: break;
    default: return std::unexpected(format_not_supported(format_name(format)));
  }
  // On the heap the source keeps its address when the Decoder is moved. The TIFF reader is opened
  // on that object, and later TIFF calls are given the reader alone.
  auto source = std::make_unique<ByteSource>(std::move(input.source));
  std::shared_ptr<detail::TiffReader> tiff;
  if (format == ImageFormat::Tiff) {
    VELMORA_TRY(tiff, detail::tiff_open(*source, limits));
    header = detail::tiff_header(*tiff);
  }
  if (!header) return std::unexpected(header.error());
  return Decoder(std::move(source), std::move(tiff), format, limits, *header);
}

// Both members are set together, and only after everything has succeeded; after a failure nothing
// is kept and the next call reads again.
std::expected<void, std::string> Decoder::load_metadata() {
  if (metadata_) return {};
  std::expected<ImageMetadata, std::string> result = std::unexpected("");
  ProfileBytes profile;
  VELMORA_RETURN_IF_ERROR(source_->seek(0));
  switch (format_) {
    case ImageFormat::Png: result = detail::png_read_metadata(*source_); break;
    // JPEG can hand over its profile as a shared copy directly; one left in the metadata is moved
    // into a shared copy below, so that `metadata_` never holds the profile.
    case ImageFormat::Jpeg: result = detail::jpeg_read_metadata(*source_, profile); break;
    case ImageFormat::WebP: result = detail::webp_read_metadata(*source_); break;
    default: result = detail::tiff_read_metadata(*tiff_); break;
  }
  VELMORA_TRY(auto meta, std::move(result));
  if (meta.icc_profile) {
    profile = share_profile(std::move(*meta.icc_profile));
    meta.icc_profile.reset();
  }
  // Checked before anything is stored, so a profile past the limits fails each call that needs the
  // metadata.
  if (profile) VELMORA_RETURN_IF_ERROR(check_profile_cost(*profile));
  metadata_ = std::move(meta);
  profile_ = std::move(profile);
  return {};
}

// Puts a copy of the profile's bytes back into the result; callers that don't need them avoid that
// copy with metadata_without_profile.
std::expected<ImageMetadata, std::string> Decoder::metadata() {
  VELMORA_RETURN_IF_ERROR(load_metadata());
  ImageMetadata meta = *metadata_;
  if (profile_) meta.icc_profile = *profile_;
  return meta;
}

std::expected<ImageMetadata, std::string> Decoder::metadata_without_profile() {
  VELMORA_RETURN_IF_ERROR(load_metadata());
  return *metadata_;
}

// Null means no profile or metadata that could not be read; only a breach of the profile limits is
// passed on as an error.
std::expected<ProfileBytes, std::string> Decoder::icc_profile() {
  if (auto loaded = load_metadata(); !loaded) {
    if (is_profile_limit_error(loaded.error())) return std::unexpected(loaded.error());
    return nullptr;
  }
  return profile_;
}

std::expected<std::shared_ptr<CachedProfile>, std::string> Decoder::cmyk_profile() {
  if (!header_.cmyk) return nullptr;
  // Metadata that cannot be read leaves the inks to the formula; a profile past the limits fails.
  VELMORA_TRY(const ProfileBytes profile, icc_profile());
  if (!profile) return nullptr;
  return cache_profile(profile);
}

// TIFF answers from its open reader without loading metadata, so the profile check in
// load_metadata does not affect it. For the other formats a metadata error is returned here.
std::expected<std::optional<std::uint16_t>, std::string> Decoder::orientation() {
  if (format_ == ImageFormat::Tiff) return detail::tiff_orientation(*tiff_);
  VELMORA_RETURN_IF_ERROR(load_metadata());
  if (!metadata_->exif) return std::optional<std::uint16_t>();
  return exif_orientation(*metadata_->exif);
}

std::expected<ChromaSampling, std::string> Decoder::chroma_sampling() {
  if (format_ != ImageFormat::Jpeg) return ChromaSampling{};
  VELMORA_RETURN_IF_ERROR(source_->seek(0));
  return detail::jpeg_read_sampling(*source_);
}

std::expected<DecodedImage, std::string> Decoder::decode() {
  return decode_reduced(1);
}

// Rounds up, so a partial block at the edge still gives a pixel: 1001 wide at 8 becomes (1001 + 7)
// / 8 = 126. Formats other than JPEG keep their full size whatever the reduction.
ImageHeader Decoder::reduced_header(unsigned reduction) const {
  if (format_ != ImageFormat::Jpeg || reduction <= 1) return header_;
  return ImageHeader{(header_.width + reduction - 1) / reduction,
                     (header_.height + reduction - 1) / reduction, header_.layout};
}

std::expected<DecodedImage, std::string> Decoder::decode_reduced(unsigned reduction) {
  // Any other value, such as 3, means full size.
  if (reduction != 2 && reduction != 4 && reduction != 8) reduction = 1;
  const ImageHeader expected = reduced_header(reduction);
  VELMORA_TRY(const std::shared_ptr<CachedProfile> cmyk, cmyk_profile());
  // Must follow cmyk_profile, which may have read metadata and moved the position.
  VELMORA_RETURN_IF_ERROR(source_->seek(0));
  std::expected<DecodedImage, std::string> image = std::unexpected("");
  try {
    switch (format_) {
      case ImageFormat::Png: image = detail::png_decode(*source_, limits_); break;
      case ImageFormat::Jpeg: image = detail::jpeg_decode(*source_, limits_, reduction, cmyk); break;
      case ImageFormat::WebP: image = detail::webp_decode(*source_, limits_); break;
      default: image = detail::tiff_decode(*tiff_, cmyk); break;
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(kMemoryLimitExceeded));
  }
  // The decoder parses the source anew, so its result is held against the header read in create,
  // on which callers may have relied for size and layout.
  if (image && (image->width != expected.width || image->height != expected.height ||
                image->layout != expected.layout)) {
    return std::unexpected(detail::decoding_error(format_, kImageChanged));
  }
  return image;
}

bool Decoder::decodes_rows() const {
  // `tiff_` is null for other formats; for TIFF the answer depends on the file.
  return format_ == ImageFormat::Jpeg || (tiff_ && detail::tiff_decodes_rows(*tiff_));
}

std::expected<RowSource, std::string> Decoder::decode_rows(unsigned reduction) {
  if (!decodes_rows()) return std::unexpected(format_not_read_by_rows(format_name(format_)));
  // TIFF rows come at full size: the reduction is not used.
  if (format_ == ImageFormat::Tiff) return detail::tiff_decode_rows(*tiff_);
  if (reduction != 2 && reduction != 4 && reduction != 8) reduction = 1;
  const ImageHeader expected = reduced_header(reduction);
  VELMORA_TRY(const std::shared_ptr<CachedProfile> cmyk, cmyk_profile());
  VELMORA_RETURN_IF_ERROR(source_->seek(0));
  VELMORA_TRY(auto rows, detail::jpeg_decode_rows(*source_, limits_, reduction, cmyk));
  if (rows.header.width != expected.width || rows.header.height != expected.height ||
      rows.header.layout != expected.layout) {
    return std::unexpected(detail::decoding_error(format_, kImageChanged));
  }
  return std::move(rows.rows);
}

// Gives the inks unconverted, with the conversion to run on them. An empty result is not an error:
// it means the image is not a CMYK JPEG, has no usable profile, or came without a conversion.
std::expected<std::optional<Decoder::InkRows>, std::string> Decoder::decode_ink_rows(unsigned reduction) {
  if (format_ != ImageFormat::Jpeg || !header_.cmyk) return std::nullopt;
  if (reduction != 2 && reduction != 4 && reduction != 8) reduction = 1;
  const ImageHeader expected = reduced_header(reduction);
  VELMORA_TRY(const std::shared_ptr<CachedProfile> profile, cmyk_profile());
  if (!profile) return std::nullopt;
  VELMORA_RETURN_IF_ERROR(source_->seek(0));
  VELMORA_TRY(auto rows, detail::jpeg_decode_rows(*source_, limits_, reduction, profile, true));
  // Four 8-bit inks fill a pixel the size of Rgba8, so the layout is compared with that and not
  // with the header's, which describes converted pixels.
  if (rows.header.width != expected.width || rows.header.height != expected.height ||
      rows.header.layout != PixelLayout::Rgba8) {
    return std::unexpected(detail::decoding_error(format_, kImageChanged));
  }
  if (!rows.ink_conversion) return std::nullopt;
  return InkRows{std::move(rows.rows), std::move(rows.ink_conversion)};
}

// Bytes bring no path to fall back on, so unrecognised content fails in create.
std::expected<DecodedImage, std::string> decode_bytes(std::span<const std::uint8_t> bytes,
                                                      const DecodeLimits& limits) {
  ImageInput input = image_input_from_span(bytes);
  VELMORA_RETURN_IF_ERROR(detect_format(input));
  VELMORA_TRY(auto decoder, Decoder::create(std::move(input), limits));
  return decoder.decode();
}

std::expected<DecodedImage, std::string> decode_file(const std::string& path, const DecodeLimits& limits) {
  VELMORA_TRY(auto input, open_image_file(path));
  VELMORA_RETURN_IF_ERROR(detect_format(input));
  VELMORA_TRY(auto decoder, Decoder::create(std::move(input), limits));
  return decoder.decode();
}

}  // namespace velmora::engine
