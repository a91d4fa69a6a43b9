#include "core/engine/ops/to_srgb.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "core/engine/codecs/colour_profile.h"

namespace velmora::engine {

DecodedImage convert_to_srgb(DecodedImage image, std::span<const std::uint8_t> profile) {
  return convert_to_srgb(std::move(image), cache_profile(profile));
}

DecodedImage convert_to_srgb(DecodedImage image, const std::shared_ptr<CachedProfile>& profile) {
  if (image.width == 0 || image.height == 0) return image;
  const std::shared_ptr<const ColourTransform> transform = srgb_conversion(profile, image.layout);
  if (!transform) return image;
  // In place, a band of rows at a time: as many pixels per call as the rows hold, never more than
  // fit 32 bits.
  const std::size_t row_bytes = image.row_bytes();
  const std::uint32_t band = std::max<std::uint32_t>(1, (std::uint32_t{1} << 24) / image.width);
  for (std::uint32_t y = 0; y < image.height; y += band) {
    const std::uint32_t rows = std::min(band, image.height - y);
    std::uint8_t* start = image.pixels.data() + y * row_bytes;
    transform->run(start, start, rows * image.width);
  }
  return image;
}

}  // namespace velmora::engine
