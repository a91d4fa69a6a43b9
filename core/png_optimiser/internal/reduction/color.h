#pragma once
// Colour-type reductions: cleaning fully transparent pixels, dropping an alpha channel, grey colour
// images to grey, up to 256 colours to a palette, and a palette back to true colour. Each gives a
// new image, or null when it does not apply.

#include "core/png_optimiser/internal/png/image.h"

namespace velmora::png {

// GrayscaleAlpha or RGBA at depth 8 or 16: every byte of a fully transparent pixel becomes 0.
SharedImage clear_transparent_pixels(const UnfilteredImage& image);

// GrayscaleAlpha or RGBA at depth 8 or 16 whose alpha carries nothing (all opaque, or with
// `alpha_cleanup` opaque or fully transparent) becomes Grayscale or RGB.
SharedImage drop_alpha_channel(const UnfilteredImage& image, bool alpha_cleanup);

// RGB or RGBA at depth 8 or 16 whose pixels all have equal red, green and blue.
SharedImage rgb_to_gray(const UnfilteredImage& image);

// An 8-bit image of at most 256 colours becomes Indexed; grey images only with
// `reduce_to_grayscale`, and none whose transparent value does not fit 8 bits.
SharedImage reduce_to_indexed(const UnfilteredImage& image, bool reduce_to_grayscale);

// An 8-bit Indexed image becomes grey or true colour, with alpha when the palette has it.
SharedImage expand_palette(const UnfilteredImage& image, bool reduce_to_grayscale, bool alpha_cleanup);

}  // namespace velmora::png
