/*
 * Finds the highest quality whose encoded file fits a byte limit. Both entry points fix the
 * chroma, encode once at the asked quality, and hand that attempt with a step function to a shared
 * binary search. The search relies on size growing with quality, which is why a quality where the
 * encoder changes its way of working is tried separately.
 */
#include "core/engine/target_size.h"

#include "core/base/status_macros.h"
#include "core/engine/messages.h"

namespace velmora::engine {

// A given `first` must be the attempt at `quality`, since it is not encoded again; a size equal to
// the target fits. An encoder error ends the search even when a fitting result is already held.
std::expected<std::vector<std::uint8_t>, std::string> search_target_quality(
    const EncodeStep& step, std::uint8_t quality, std::uint64_t target, std::string_view unreachable,
    std::optional<std::vector<std::uint8_t>> first, std::uint8_t split) {
  if (!first) {
    VELMORA_TRY(first, step(quality));
  }
  if (first->size() <= target) return std::move(*first);
  first.reset();
  // The lowest quality goes first: if even that is too large, no further attempt is made, and
  // otherwise `best` holds a fitting file from here on.
  auto best = step(1);
  if (!best) return best;
  if (best->size() > target) return std::unexpected(std::string(unreachable));
  unsigned lo = 2;
  // Quality 0 would wrap around in the subtraction; with hi at 0 the loop is skipped and the
  // quality 1 file is returned.
  unsigned hi = quality == 0 ? 0 : quality - 1u;
  // Trying the split first leaves a range on one side of it. With quality 95 and a split of 90, a
  // fit leaves 91 to 94 and a miss 2 to 89.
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
  // Qualities tried below lo fit and those above hi do not. From 2 to 9: 5 fits, 7 is too large, 6
  // fits, so 6 is returned.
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

// The chroma of every attempt and the quality from which the encoder works otherwise. JPEG keeps
// full chroma from kJpegFullChromaQuality unless the chroma stays halved both ways; the image's
// chroma is decided once, where the attempts could reach that quality, so that each sampling is one
// for the whole search. WebP below kWebPLosslessQuality is one encoder, and its lossless quality is
// only ever the first attempt; so is the lossless file of a flat image (see WebPLossless).
struct SearchPlan {
  JpegChroma chroma;
  std::uint8_t split = 0;
};

SearchPlan plan_search(const DecodedImage& image, OutputCodec codec, std::uint8_t quality,
                       JpegChroma chroma) {
  if (codec != OutputCodec::Jpeg) return {chroma, 0};
  // Attempts never exceed the asked quality, so below this threshold the image need not be
  // examined.
  if (quality >= kJpegFullChromaQuality) chroma = jpeg_chroma_of(image, chroma);
  const bool halved = chroma.halved_across && chroma.halved_down;
  return {chroma, halved ? std::uint8_t{0} : kJpegFullChromaQuality};
}

}  // namespace

bool searches_target_size(OutputCodec codec) {
  return codec == OutputCodec::Jpeg || codec == OutputCodec::WebP;
}

bool searches_target_size(std::string_view format) {
  return format == "jpeg" || format == "webp";
}

std::expected<std::vector<std::uint8_t>, std::string> encode_to_target_size(const DecodedImage& image,
                                                                            OutputCodec codec,
                                                                            std::uint8_t quality,
                                                                            std::uint64_t target,
                                                                            JpegChroma chroma) {
  // A target of 0 means no limit and is open to every codec, hence the test before the codec
  // check.
  if (target == 0) return encode_image(image, codec, quality, chroma);
  if (!searches_target_size(codec)) return std::unexpected(std::string(kTargetJpegOrWebPOnly));
  if (target > kMaxTargetBytes) return std::unexpected(std::string(kInvalidTargetSize));
  const SearchPlan plan = plan_search(image, codec, quality, chroma);
  auto first = encode_image(image, codec, quality, plan.chroma);
  if (!first) return first;
  auto step = [&](std::uint8_t q) { return encode_image(image, codec, q, plan.chroma, WebPLossless::Never); };
  return search_target_quality(step, quality, target, kTargetUnreachable, std::move(*first), plan.split);
}

std::expected<std::vector<std::uint8_t>, std::string> encode_kept_to_target_size(
    const DecodedImage& image, OutputCodec codec, const KeptMetadata& kept, std::uint8_t quality,
    std::uint64_t target, JpegChroma chroma) {
  const SearchPlan plan = target != 0 ? plan_search(image, codec, quality, chroma) : SearchPlan{chroma};
  auto first = encode_with_metadata(codec, kept.icc_profile, kept.exif, image, quality, plan.chroma);
  if (!first) return first;
  // A file that already fits is returned whatever its codec; only one that needs a search must be
  // JPEG or WebP.
  if (target == 0 || first->size() <= target) return first;
  if (!searches_target_size(codec)) return std::unexpected(std::string(kTargetRequiresJpegOrWebP));
  auto step = [&](std::uint8_t q) {
    return encode_with_metadata(codec, kept.icc_profile, kept.exif, image, q, plan.chroma,
                                WebPLossless::Never);
  };
  return search_target_quality(step, quality, target, kTargetCannotFit, std::move(*first), plan.split);
}

}  // namespace velmora::engine
