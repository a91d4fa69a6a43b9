#pragma once
// The resampler: separable filtering with weights computed once per axis, in each layout's own
// sample type (8-bit in fixed point, 16-bit and float in single precision).

#include <cstdint>
#include <expected>
#include <string>

#include "core/engine/image.h"
#include "core/engine/row_source.h"

namespace velmora::engine {

enum class ResampleFilter : std::uint8_t { Nearest, Triangle, CatmullRom, Lanczos3 };

// Resamples to exactly width × height (both at least 1); the same size gives a copy. Where an image
// has alpha that is not everywhere opaque, every filter but nearest weighs each colour sample by
// its alpha (premultiplied), so that the colour transparent pixels hide does not bleed into the
// edges; an opaque image is resampled as it is.
DecodedImage resize_exact(const DecodedImage& image, std::uint32_t width, std::uint32_t height,
                          ResampleFilter filter);

// The part of an input axis that the output spans, in input pixels from its start (fractions
// allowed): the output's first pixel begins at `origin`, its last ends at origin + extent. Taps reach
// only the input pixels that overlap it. The whole axis is {0, its size}.
struct ResampleWindow {
  double origin;
  double extent;
};

// Resamples the windows of `image` to width × height: the part that the windows name, as if it
// were cut out at fractional bounds. With whole windows the same as resize_exact but never a copy;
// alpha is weighed as there.
DecodedImage resize_window(const DecodedImage& image, ResampleWindow x, ResampleWindow y, std::uint32_t width,
                           std::uint32_t height, ResampleFilter filter);

// One axis of the part of an upright image that a resample reads: `size` pixels from the upright
// pixel `offset` on, of which the output spans `window` (counted from `offset`).
struct UprightAxis {
  std::uint32_t offset;
  std::uint32_t size;
  ResampleWindow window;
};

// resize_window(crop_image(apply_orientation(S, orientation), x.offset, y.offset, x.size, y.size),
// x.window, y.window, width, height, filter), where S is the stored_width × stored_height image in
// `layout` whose rows `source` gives, asked for once from top to bottom (every row, to the last):
// the image is never held whole, upright or cut, only the rows its passes need. Each output sample
// sums the same source samples with the same weights, so 8-bit samples come out the same; 16-bit
// and float ones may differ in the last bit where a mirrored axis sums them in the other order.
// Rows with alpha, which no decode gives row by row (only JPEG does), are read whole first and
// weighed by their alpha as resize_window weighs them.
// With `alpha` false, a fourth channel is resampled as the others are (CMYK inks).
// Fails with the source's error.
std::expected<DecodedImage, std::string> resize_upright_rows(
    std::uint32_t stored_width, std::uint32_t stored_height, PixelLayout layout, const RowSource& source,
    std::uint16_t orientation, UprightAxis x, UprightAxis y, std::uint32_t width, std::uint32_t height,
    ResampleFilter filter, bool alpha = true);

// The size that fits inside box_width × box_height keeping the aspect ratio:
// f = min(bw / w, bh / h) in double precision, sides round(w·f), round(h·f), each at least 1.
struct FitSize {
  std::uint32_t width;
  std::uint32_t height;
};
FitSize fit_inside(std::uint32_t width, std::uint32_t height, std::uint32_t box_width,
                   std::uint32_t box_height);

// Resizes to fit_inside(box) with `filter`; an unchanged copy when the size already matches.
DecodedImage resize_to_fit(const DecodedImage& image, std::uint32_t box_width, std::uint32_t box_height,
                           ResampleFilter filter);

}  // namespace velmora::engine
