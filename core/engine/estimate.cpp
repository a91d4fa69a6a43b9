#include "core/engine/estimate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "core/base/status_macros.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/export.h"
#include "core/engine/jpeg_chroma.h"
#include "core/engine/lossless.h"
#include "core/engine/messages.h"
#include "core/engine/ops/geometry.h"
#include "core/engine/render.h"
#include "core/engine/target_size.h"

namespace velmora::engine {

namespace {

// A render past this many pixels is estimated from kStrips bands of whole rows spread over it, a
// quarter of its rows in all: the encoders' bytes per pixel hold at the image's own scale (a smaller
// render has more detail in each pixel), and whole rows put no seams inside a row, where the
// encoders predict from the left (tiles side by side came out 3-5 % above).
constexpr std::uint64_t kSampledPixels = 1'000'000;
constexpr std::uint32_t kStrips = 16;
constexpr std::uint32_t kRowAlign = 16;  // whole JPEG block rows at every chroma sampling

struct Sample {
  DecodedImage image;
  double share = 1.0;  // of the render's pixels
};

// Nothing when the bands would hold most of the image.
std::optional<Sample> sample_rows(const DecodedImage& image) {
  const std::uint32_t band = std::max(kRowAlign, image.height / (4 * kStrips) / kRowAlign * kRowAlign);
  if (2 * std::uint64_t{band} * kStrips > image.height) return std::nullopt;
  // On the block grid of the render.
  Sample sample{row_bands(image, kStrips, band, kRowAlign)};
  sample.share = static_cast<double>(band) * kStrips / image.height;
  return sample;
}

// What a file's encoding holds besides its pixels' data: the bytes of one tile's block.
std::expected<std::uint64_t, std::string> fixed_bytes(const DecodedImage& image, OutputCodec codec,
                                                      std::uint8_t quality, JpegChroma chroma) {
  return count_encoded_bytes(crop_image(image, 0, 0, kRowAlign, kRowAlign), codec, quality, chroma);
}

std::uint64_t scaled(std::uint64_t sampled, std::uint64_t fixed, double share) {
  if (sampled <= fixed) return sampled;
  return fixed + static_cast<std::uint64_t>(std::llround(static_cast<double>(sampled - fixed) / share));
}

// Lossy WebP from quick encodes of the whole render (see estimate_webp): it predicts each block
// from the row of blocks above, so bands put together cost it 15-30 % more than in their image (4
// taller bands: 0.74-1.14 of the real size on photos), and tiles side by side 0.5-1.6. A target is
// searched with the quick encoder, at its scale.
std::expected<std::uint64_t, std::string> lossy_webp_size(const DecodedImage& image, const Pipeline& work) {
  if (work.targetBytes > kMaxTargetBytes) return std::unexpected(std::string(kInvalidTargetSize));
  VELMORA_TRY(const WebPEstimate first, estimate_webp(image, work.quality));
  if (work.targetBytes == 0 || first.bytes <= work.targetBytes) return first.bytes;
  const double ratio = first.quick_per_byte;
  auto step = [&](std::uint8_t q) { return encode_webp_quick(image, q); };
  VELMORA_TRY(auto found,
              search_target_quality(step, work.quality,
                                    static_cast<std::uint64_t>(static_cast<double>(work.targetBytes) * ratio),
                                    kTargetUnreachable));
  return static_cast<std::uint64_t>(std::llround(static_cast<double>(found.size()) / ratio));
}

std::expected<std::uint64_t, std::string> encoded_size(const DecodedImage& image, OutputCodec codec,
                                                       const Pipeline& work, JpegChroma chroma) {
  const bool large = static_cast<std::uint64_t>(image.width) * image.height > kSampledPixels;
  if (large && codec == OutputCodec::WebP && work.quality < kWebPLosslessQuality)
    return lossy_webp_size(image, work);
  const std::optional<Sample> sample = large ? sample_rows(image) : std::nullopt;
  if (!sample) {
    if (work.targetBytes == 0) return count_encoded_bytes(image, codec, work.quality, chroma);
    VELMORA_TRY(auto bytes, encode_to_target_size(image, codec, work.quality, work.targetBytes, chroma));
    return bytes.size();
  }
  VELMORA_TRY(const std::uint64_t fixed, fixed_bytes(image, codec, work.quality, chroma));
  if (work.targetBytes == 0) {
    VELMORA_TRY(auto sampled, count_encoded_bytes(sample->image, codec, work.quality, chroma));
    return scaled(sampled, fixed, sample->share);
  }
  // The target scaled as the bytes are: the quality the search finds for the sample.
  const std::uint64_t target =
      work.targetBytes <= fixed
          ? work.targetBytes
          : fixed + static_cast<std::uint64_t>(static_cast<double>(work.targetBytes - fixed) * sample->share);
  VELMORA_TRY(auto bytes, encode_to_target_size(sample->image, codec, work.quality, target, chroma));
  return scaled(bytes.size(), fixed, sample->share);
}

std::expected<std::uint64_t, std::string> estimate_single(const std::string& source_path,
                                                          const Pipeline& pipeline) {
  VELMORA_TRY(auto work, resolve_output_format(source_path, pipeline));
  if (work.losslessOptimize) {
    VELMORA_TRY(auto bytes, optimize_lossless(source_path, work));
    return bytes.size();
  }
  VELMORA_TRY(auto image, render_image(source_path, work));
  VELMORA_TRY(const auto codec, output_codec_from_format(work.format));
  const JpegChroma chroma = codec == OutputCodec::Jpeg
                                ? kept_jpeg_subsampling(source_path, work, image.width, image.height)
                                : JpegChroma{};
  return encoded_size(image, codec, work, chroma);
}

}  // namespace

std::expected<std::uint64_t, std::string> estimate_output_size(const std::string& source_path,
                                                               const Pipeline& pipeline) {
  if (pipeline.outputFormats.empty()) return estimate_single(source_path, pipeline);
  std::uint64_t total = 0;
  for (const std::string& format : pipeline.outputFormats) {
    Pipeline copy = pipeline;
    copy.outputFormats.clear();
    copy.format = format;
    if (!searches_target_size(format)) copy.targetBytes = 0;
    VELMORA_TRY(auto size, estimate_single(source_path, copy));
    total += size;
  }
  return total;
}

}  // namespace velmora::engine
