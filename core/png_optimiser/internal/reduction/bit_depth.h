#pragma once
// Sample-depth reductions between 16, 8 and 1, 2 or 4 bits. Each gives a new image, or null when
// it does not apply.

#include "core/png_optimiser/internal/png/image.h"

namespace velmora::png {

// 16 to 8 bits when every sample has two equal bytes; with `scale_16_to_8`, by rounding.
SharedImage reduce_16_to_8(const UnfilteredImage& image, bool scale_16_to_8);

// 16 to 8 bits by rounding v * 255 / 65535; none when an opaque colour would round onto the
// transparent one.
SharedImage scale_samples_to_8(const UnfilteredImage& image);

// 1, 2 or 4 bits to one byte per pixel (grey levels widened by bit replication).
SharedImage expand_depth_to_8(const UnfilteredImage& image);

// 8-bit Grayscale or Indexed packed to the smallest depth that holds every value.
SharedImage pack_bit_depth(const UnfilteredImage& image);

}  // namespace velmora::png
