#pragma once
// Fast preview scaling: area averaging when shrinking, linear interpolation of the nearest pixels
// when enlarging, per axis, on 8-bit samples; colour weighed by alpha where some is transparent.

#include <cstdint>

#include "core/engine/image.h"

namespace velmora::engine {

// The image brought to 8 bits per channel (channels kept) and scaled to exactly width × height
// (both at least 1).
DecodedImage thumbnail(const DecodedImage& image, std::uint32_t width, std::uint32_t height);
// The same of the image's first extent_x × extent_y pixels (fractions allowed), for an image
// decoded at 1/r whose last column and row stand for less than r pixels of the whole.
DecodedImage thumbnail(const DecodedImage& image, std::uint32_t width, std::uint32_t height, double extent_x,
                       double extent_y);

// The image scaled to fit inside box × box keeping its aspect ratio, enlarging small images.
DecodedImage thumbnail_to_fit(const DecodedImage& image, std::uint32_t box);

}  // namespace velmora::engine
