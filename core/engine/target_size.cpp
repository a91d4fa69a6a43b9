#include "core/engine/target_size.h"

#include "core/base/status_macros.h"
#include "core/engine/messages.h"

namespace velmora::engine {

std::expected<std::vector<std::uint8_t>, std::string> search_target_quality(
    const EncodeStep& step, std::uint8_t quality, std::uint64_t target, std::string_view unreachable,
    std::optional<std::vector<std::uint8_t>> first, std::uint8_t split) {
  if (!first) {
    VELMORA_TRY(first, step(quality));
  }
  if (first->size() <= target) return std::move(*first);
  first.reset();
  auto best = step(1);
  if (!best) return best;
  if (best->size() > target) return std::unexpected(std::string(unreachable));
  unsigned lo = 2;
  unsigned hi = quality == 0 ? 0 : quality - 1u;
  if (split > lo && split <= hi) {
    auto attempt = step(split);
    if (!attempt) return attempt;
    if (attempt->size() <= target) {
      best = std::move(attempt);
      lo = split + 1u;
    } else {
      hi = split - 1u;
    }
  }
  while (lo <= hi) {
    const unsigned mid = lo + (hi - lo) / 2;
    auto attempt = step(static_cast<std::uint8_t>(mid));
    if (!attempt) return attempt;
    if (attempt->size() <= target) {
      best = std::move(attempt);
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return best;
}

namespace {

// The image's chroma for every attempt: decided once, where the attempts could reach
// kJpegFullChromaQuality, so that each sampling is one for the whole search.
JpegChroma search_chroma(const DecodedImage& image, std::uint8_t quality, JpegChroma chroma) {
  return quality >= kJpegFullChromaQuality ? jpeg_chroma_of(image, chroma) : chroma;
}

// Where the encoder starts to work otherwise: the quality from which chroma is kept, unless the
// chroma stays halved both ways.
std::uint8_t sampling_split(JpegChroma chroma) {
  return chroma.halved_across && chroma.halved_down ? 0 : kJpegFullChromaQuality;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_to_target_size(const DecodedImage& image,
                                                                            OutputCodec codec,
                                                                            std::uint8_t quality,
                                                                            std::uint64_t target,
                                                                            JpegChroma chroma) {
  if (target == 0) return encode_image(image, codec, quality, chroma);
  if (codec != OutputCodec::Jpeg) return std::unexpected(std::string(kTargetJpegOnly));
  if (target > kMaxTargetBytes) return std::unexpected(std::string(kInvalidTargetSize));
  chroma = search_chroma(image, quality, chroma);
  return search_target_quality(
      [&](std::uint8_t q) { return encode_image(image, OutputCodec::Jpeg, q, chroma); }, quality, target,
      kTargetUnreachable, std::nullopt, sampling_split(chroma));
}

std::expected<std::vector<std::uint8_t>, std::string> encode_kept_to_target_size(
    const DecodedImage& image, OutputCodec codec, const KeptMetadata& kept, std::uint8_t quality,
    std::uint64_t target, JpegChroma chroma) {
  if (target != 0) chroma = search_chroma(image, quality, chroma);
  auto step = [&](std::uint8_t q) {
    return encode_with_metadata(codec, kept.icc_profile, kept.exif, image, q, chroma);
  };
  auto first = step(quality);
  if (!first) return first;
  if (target == 0 || first->size() <= target) return first;
  if (codec != OutputCodec::Jpeg) return std::unexpected(std::string(kTargetRequiresJpeg));
  return search_target_quality(step, quality, target, kTargetCannotFit, std::move(*first),
                               sampling_split(chroma));
}

}  // namespace velmora::engine
