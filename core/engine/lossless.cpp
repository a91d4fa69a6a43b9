#include "core/engine/lossless.h"

#include "core/base/status_macros.h"
#include "core/engine/codecs/byte_source.h"
#include "core/engine/codecs/decoder.h"
#include "core/engine/lossless_jpeg.h"
#include "core/engine/messages.h"
#include "core/platform/file_status.h"
#include "core/platform/os_error.h"
#include "core/png_optimiser/optimise.h"

namespace velmora::engine {

namespace {

struct Candidate {
  std::vector<std::uint8_t> bytes;
  bool source_has_metadata = false;  // something that stripping removes
};

std::expected<Candidate, std::string> optimise_png(std::span<const std::uint8_t> bytes, bool strip) {
  png::PngOptions options = png::preset_options(2);
  options.timeout = png::Timeout{15, 0};
  if (strip) options.strip = png::StripMode::safe();
  // The optimiser's own output even when it is not smaller: with stripping that is the file without
  // the metadata, which the source bytes would keep.
  auto output = png::optimize_png(bytes, options);
  if (!output) return std::unexpected(output.error().display_text());
  return Candidate{std::move(output->bytes), strip && png::has_chunks_to_strip(bytes, options.strip)};
}

// Takes the source's bytes, which are given back as soon as the coefficients are read.
std::expected<Candidate, std::string> optimise_jpeg(std::vector<std::uint8_t>& bytes, bool strip) {
  VELMORA_TRY(auto smaller, smaller_jpeg_transcode(bytes, strip, kLosslessMaxCoefficientBytes));
  return Candidate{std::move(smaller.bytes), smaller.had_extra_markers};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> optimize_lossless(const std::string& source_path,
                                                                        const Pipeline& p) {
  if (p.resize || p.crop || p.rotation != 0 || p.brightness != 0 || p.contrast != 0.0f || p.sharpen > 0.0f ||
      !p.watermarkPath.empty()) {
    return std::unexpected(std::string(kLosslessNeedsNoResize));
  }
  const auto status = platform::file_status(source_path);
  if (!status) return std::unexpected(platform::os_error_text(status.error()));
  if (status->size > kLosslessMaxFileBytes) return std::unexpected(std::string(kLosslessFileBudget));

  VELMORA_TRY(auto input, open_image_file(source_path));
  const std::optional<ImageFormat> extension_format = input.format;
  VELMORA_RETURN_IF_ERROR(detect_format(input));
  const std::optional<ImageFormat> format = input.format;
  // The bytes first, so that the header is read from what is optimised; a file that grew since
  // its size was checked is refused too.
  VELMORA_TRY(auto bytes, input.source.read_all());
  if (bytes.size() > kLosslessMaxFileBytes) return std::unexpected(std::string(kLosslessFileBudget));

  ImageInput header_input = image_input_from_span(bytes);
  header_input.format = extension_format;
  VELMORA_TRY(auto decoder, Decoder::create(std::move(header_input), DecodeLimits{}));
  // A JPEG's budget is that of its coefficients, which the transcode checks on the header.
  if (format != ImageFormat::Jpeg &&
      std::uint64_t{decoder.header().width} * decoder.header().height > kLosslessMaxPixels)
    return std::unexpected(std::string(kLosslessPixelBudget));

  const std::size_t source_size = bytes.size();
  std::expected<Candidate, std::string> candidate = std::unexpected(std::string());
  if (format == ImageFormat::Png) {
    candidate = optimise_png(bytes, p.stripMetadata);
  } else if (format == ImageFormat::Jpeg) {
    candidate = optimise_jpeg(bytes, p.stripMetadata);
  } else {
    return std::unexpected(std::string(kLosslessFormats));
  }
  if (!candidate) return std::unexpected(candidate.error());
  if (candidate->bytes.size() < source_size) return std::move(candidate->bytes);
  if (p.stripMetadata && candidate->source_has_metadata) return std::move(candidate->bytes);
  if (bytes.size() == source_size) return bytes;
  // The transcode gave the source's memory back: the source is read again, without the candidate.
  std::vector<std::uint8_t>().swap(candidate->bytes);
  VELMORA_TRY(auto again, open_image_file(source_path));
  return again.source.read_all();
}

}  // namespace velmora::engine
