#include "core/engine/codecs/webp/lossless_trial.h"

#include <algorithm>
#include <cstring>

#include "core/base/status_macros.h"
#include "core/engine/codecs/webp/stream.h"
#include "core/engine/ops/geometry.h"

namespace velmora::engine::detail {

namespace {

// From this share of pixels (in thousandths) that repeat their left neighbour an image may be flat
// graphics.
constexpr std::uint64_t kFlatRepeats = 500;

// The sample: one band of whole rows for every 512 rows, at least 4, at most a quarter of the image;
// lower images are not sampled. The bands are whole macroblock rows of the lossy encoder.
constexpr std::uint32_t kBandRows = 16;
constexpr std::uint32_t kRowsPerBand = 512;
constexpr std::uint32_t kMinBands = 4;

// The sample's lossless file, scaled to the image, came out 0.1 to 3.8 times the real one on
// screenshots, pages, charts and logos (it misses the repeats that lie outside it) and 0.9 to 2.7
// times on photos and on graphics whose lossless file is the larger; the flat-looking photos'
// lossless files are at least 4.5 times their lossy ones (drawn wallpapers' 2.8). Where the
// estimate is more than this many times the lossy file, the lossless one is not made: a lossless
// file that is the smaller has an estimate under 3.8 times the lossy one.
constexpr std::uint64_t kLosslessMargin = 4;

// The lossy encoder at method 5 writes files 1.0 to 1.24 times smaller than at method 2; a lossless
// file under 3/5 of the quick lossy one is the smaller of the two with room to spare.
constexpr std::uint64_t kBeatsQuickNumerator = 3;
constexpr std::uint64_t kBeatsQuickDenominator = 5;

// Pixels of `Size` bytes compared as such: a call to memcmp for each took a tenth of a lossy
// encode's time on large images.
template <std::size_t Size>
bool looks_flat(const DecodedImage& image) {
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
  const std::uint64_t allowed_changes = pixels - pixels * kFlatRepeats / 1000;
  std::uint64_t changes = 0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.pixels.data() + y * image.row_bytes();
    for (std::uint32_t x = 1; x < image.width; ++x) {
      changes += std::memcmp(row + x * Size, row + (x - 1) * Size, Size) != 0;
    }
    if (changes > allowed_changes) return false;
  }
  return true;
}

bool looks_flat(const DecodedImage& image) {
  return image.layout == PixelLayout::Rgba8 ? looks_flat<4>(image) : looks_flat<3>(image);
}

// The bytes `config` writes for the whole image, from its bytes for the sample: what a file holds
// besides its pixels (one block's file) once, the rest scaled by the sample's share of the rows.
std::expected<std::uint64_t, std::string> scaled_bytes(const DecodedImage& image, const DecodedImage& sample,
                                                       const WebPConfig& config) {
  VELMORA_TRY(const auto bytes, webp_stream(sample, config));
  VELMORA_TRY(const auto fixed, webp_stream(crop_image(image, 0, 0, kBandRows, kBandRows), config));
  if (bytes.size() <= fixed.size()) return bytes.size();
  return fixed.size() + (bytes.size() - fixed.size()) * std::uint64_t{image.height} / sample.height;
}

// A low effort of the lossless encoder: a tenth of the default's CPU or less, and its files close
// to the default's on everything but the repeats a sample misses.
WebPConfig quick_lossless(const WebPConfig& defaults) {
  WebPConfig config = webp_lossless(defaults);
  config.method = 1;
  config.quality = 0;
  return config;
}

}  // namespace

std::expected<LosslessOutlook, std::string> lossless_outlook(const DecodedImage& image,
                                                             std::uint8_t quality) {
  if (!looks_flat(image)) return LosslessOutlook{};
  const std::uint32_t bands = std::max(kMinBands, image.height / kRowsPerBand);
  if (4 * std::uint64_t{bands} * kBandRows > image.height || image.width < kBandRows)
    return LosslessOutlook{LosslessTrial::kAfter};
  VELMORA_TRY(const WebPConfig defaults, webp_defaults());
  const DecodedImage sample = row_bands(image, bands, kBandRows, kBandRows);
  VELMORA_TRY(const std::uint64_t lossless, scaled_bytes(image, sample, quick_lossless(defaults)));
  VELMORA_TRY(const std::uint64_t lossy, scaled_bytes(image, sample, webp_quick_lossy(defaults, quality)));
  return LosslessOutlook{lossless < lossy ? LosslessTrial::kFirst : LosslessTrial::kAfter, lossless};
}

bool lossless_can_win(const LosslessOutlook& outlook, std::uint64_t lossy_bytes) {
  if (outlook.trial == LosslessTrial::kNone) return false;
  return outlook.lossless_estimate == 0 || outlook.lossless_estimate <= kLosslessMargin * lossy_bytes;
}

bool lossless_beats_unmade_lossy(std::uint64_t lossless_bytes, std::uint64_t quick_bytes) {
  return lossless_bytes * kBeatsQuickDenominator < quick_bytes * kBeatsQuickNumerator;
}

}  // namespace velmora::engine::detail
