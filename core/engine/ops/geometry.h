#pragma once
// Geometric operations that move whole pixels: crop, bands of rows, mirror, rotation by quarter
// turns and the eight EXIF orientations. All keep the layout.

#include <cstdint>

#include "core/engine/image.h"

namespace velmora::engine {

// The rectangle (x, y, width, height), clipped to the image.
DecodedImage crop_image(const DecodedImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                        std::uint32_t height);

// `count` bands of `rows` whole rows, centred in equal parts of the height with each start rounded
// down to a multiple of `align`, stacked in their order. count × rows must not exceed the height.
DecodedImage row_bands(const DecodedImage& image, std::uint32_t count, std::uint32_t rows,
                       std::uint32_t align);

DecodedImage flip_horizontal(const DecodedImage& image);
DecodedImage flip_vertical(const DecodedImage& image);
DecodedImage rotate90(const DecodedImage& image);  // clockwise
DecodedImage rotate180(const DecodedImage& image);
DecodedImage rotate270(const DecodedImage& image);  // clockwise, i.e. 90 counter-clockwise

// Mirrors and rotates as the EXIF orientation 1..8 says (5 to 8 swap width and height); other
// values leave the image as it is.
DecodedImage apply_orientation(DecodedImage image, std::uint16_t orientation);

// Rows [first, first + count) of apply_orientation(stored, orientation), into `dst` as packed
// pixels, without making the whole turned image.
void oriented_rows(const DecodedImage& stored, std::uint16_t orientation, std::uint32_t first,
                   std::uint32_t count, std::uint8_t* dst);

}  // namespace velmora::engine
