#pragma once
// Colour weighed by alpha for filters that mix pixels: each colour sample multiplied by its alpha
// before the filter, divided by the filtered alpha after it, so that the colour transparent pixels
// hide never bleeds into the visible ones.

#include <cstddef>
#include <cstdint>

#include "core/engine/image.h"

namespace velmora::engine {

// True when the layout has alpha and some pixel's alpha is below the largest its samples hold (1 for
// floats): where weighing by alpha changes anything.
bool has_transparency(const DecodedImage& image);

// The layout premultiplied() gives for an image in `layout` (which has alpha): 8-bit samples go
// into 16 bits, 16-bit and float ones into floats.
PixelLayout premultiplied_layout(PixelLayout layout);

// An image with alpha, colour multiplied by alpha, in wider samples that keep every bit: 8-bit
// samples into 16 bits (colour c·a, alpha a·255), 16-bit and float ones into floats (colour c·a,
// alpha a).
DecodedImage premultiplied(const DecodedImage& image);

// The inverse of premultiplied, into `layout` (that of the image it was made from): colour divided
// by alpha, rounded and held to the range; colour where alpha is 0 or less is 0.
DecodedImage unpremultiplied(const DecodedImage& wide, PixelLayout layout);

// The same two over `pixels` packed pixels, for rows taken a band at a time: `in` in `layout`,
// `out` in premultiplied_layout(layout), and back.
void premultiply_pixels(PixelLayout layout, const std::uint8_t* in, std::size_t pixels, std::uint8_t* out);
void unpremultiply_pixels(PixelLayout layout, const std::uint8_t* wide, std::size_t pixels,
                          std::uint8_t* out);

}  // namespace velmora::engine
