#pragma once
// Internal: whether the lossless file of an image can be smaller than its lossy WebP, judged before
// making it. Flat graphics (screenshots, drawings, logos) often have the smaller lossless file;
// photos never, flat-looking ones included (smooth gradients, whose lossless file is 4 to 100 times
// the lossy one and costs 3 to 10 times its CPU). Quick encodes of a sample of rows tell them apart.

#include <cstdint>
#include <expected>
#include <string>

#include "core/engine/image.h"

namespace velmora::engine::detail {

enum class LosslessTrial : std::uint8_t {
  kNone,   // the lossy file alone
  kAfter,  // the lossless file after the lossy one, where it can still be the smaller
  kFirst,  // the lossless file first: the sample has it the smaller
};

struct LosslessOutlook {
  LosslessTrial trial = LosslessTrial::kNone;
  // The lossless file's bytes as the sample has them; 0 where the image is too small to sample, and
  // both files are made.
  std::uint64_t lossless_estimate = 0;
};

// `image`, 8-bit RGB or RGBA, at a lossy `quality`: no trial unless at least half its pixels repeat
// their left neighbour (screenshots and drawings 85% and more, photos mostly under 40%).
std::expected<LosslessOutlook, std::string> lossless_outlook(const DecodedImage& image, std::uint8_t quality);

// Whether the lossless file is still worth making beside a lossy one of `lossy_bytes`.
bool lossless_can_win(const LosslessOutlook& outlook, std::uint64_t lossy_bytes);

// Whether a lossless file of `lossless_bytes` is smaller than the lossy file, told from the quick
// lossy stream's `quick_bytes` (see webp_quick_lossy) without making the lossy file.
bool lossless_beats_unmade_lossy(std::uint64_t lossless_bytes, std::uint64_t quick_bytes);

}  // namespace velmora::engine::detail
