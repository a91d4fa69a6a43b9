/*
 * Rearranges whole pixels without looking at their values, so one set of loops serves every
 * layout. Mirrors and turns that move pixels within a row pick a copy loop for the pixel's byte
 * size, then fill a new image by asking an index formula where each output pixel comes from.
 * Crops, bands and the vertical flip keep rows intact and copy them as blocks. The orientation
 * code exists twice: once composed from the whole-image turns, once as direct formulas for a range
 * of rows, and the two must stay in agreement.
 */
#include "core/engine/ops/geometry.h"

#include <algorithm>
#include <cstring>

namespace velmora::engine {

namespace {

// An array of bytes has no alignment needs or padding, so a pixel buffer can be indexed as an
// array of these, and one assignment copies a whole pixel of any layout.
template <std::size_t P>
struct Pixel {
  std::uint8_t bytes[P];
};

// Calls fn<P>() with the image's pixel size as a compile-time constant.
template <typename Fn>
DecodedImage by_pixel_size(const DecodedImage& image, Fn&& fn) {
  // The sizes are one to four channels of 1, 2 or 4 bytes; 16 has no case of its own, so any size
  // not listed is also copied as 16 bytes.
  switch (pixel_bytes(image.layout)) {
    case 1: return fn.template operator()<1>();
    case 2: return fn.template operator()<2>();
    case 3: return fn.template operator()<3>();
    case 4: return fn.template operator()<4>();
    case 6: return fn.template operator()<6>();
    case 8: return fn.template operator()<8>();
    case 12: return fn.template operator()<12>();
    default: return fn.template operator()<16>();
  }
}

// out(x, y) = in(map(x, y)) for an output of ow × oh.
template <std::size_t P, typename Map>
DecodedImage remap(const DecodedImage& image, std::uint32_t ow, std::uint32_t oh, Map map) {
  // The map returns an index counted in pixels, not bytes, and must stay inside the input, as
  // nothing here checks it. Output is written in row order.
  DecodedImage out = make_image(ow, oh, image.layout);
  const auto* in = reinterpret_cast<const Pixel<P>*>(image.pixels.data());
  auto* o = reinterpret_cast<Pixel<P>*>(out.pixels.data());
  for (std::uint32_t y = 0; y < oh; ++y) {
    for (std::uint32_t x = 0; x < ow; ++x) *o++ = in[map(x, y)];
  }
  return out;
}

}  // namespace

DecodedImage crop_image(const DecodedImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                        std::uint32_t height) {
  // The corner is clamped before the size, so the unsigned subtractions below cannot wrap. In an
  // image 100 wide, x = 90 with width 20 gives 10 columns, and x = 120 gives none.
  x = std::min(x, image.width);
  y = std::min(y, image.height);
  width = std::min(width, image.width - x);
  height = std::min(height, image.height - y);
  DecodedImage out = make_image(width, height, image.layout);
  const std::size_t px = pixel_bytes(image.layout);
  for (std::uint32_t r = 0; r < height; ++r) {
    std::memcpy(out.pixels.data() + r * out.row_bytes(),
                image.pixels.data() + (y + r) * image.row_bytes() + x * px, out.row_bytes());
  }
  return out;
}

DecodedImage row_bands(const DecodedImage& image, std::uint32_t count, std::uint32_t rows,
                       std::uint32_t align) {
  DecodedImage out = make_image(image.width, count * rows, image.layout);
  const std::size_t row = image.row_bytes();
  for (std::uint32_t k = 0; k < count; ++k) {
    // Taking `rows` off the height first keeps each band inside the image. With height 64, two
    // bands of 8 rows and align 8, 56·1/4 = 14 becomes 8 and 56·3/4 = 42 becomes 40.
    const std::uint32_t y0 = ((image.height - rows) * (2 * k + 1) / (2 * count)) / align * align;
    std::memcpy(out.pixels.data() + std::size_t{k} * rows * row, image.pixels.data() + y0 * row,
                std::size_t{rows} * row);
  }
  return out;
}

DecodedImage flip_horizontal(const DecodedImage& image) {
  const std::uint32_t w = image.width;
  return by_pixel_size(image, [&]<std::size_t P>() {
    return remap<P>(image, w, image.height,
                    [w](std::uint32_t x, std::uint32_t y) { return std::size_t{y} * w + (w - 1 - x); });
  });
}

DecodedImage flip_vertical(const DecodedImage& image) {
  DecodedImage out = make_image(image.width, image.height, image.layout);
  const std::size_t row = image.row_bytes();
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::memcpy(out.pixels.data() + y * row, image.pixels.data() + (image.height - 1 - y) * row, row);
  }
  return out;
}

// Output row y is stored column y read from the bottom up. For a 4 × 3 image, output (0, 0) is
// index 2·4 + 0 = 8, the bottom left pixel.
DecodedImage rotate90(const DecodedImage& image) {
  const std::uint32_t w = image.width, h = image.height;
  return by_pixel_size(image, [&]<std::size_t P>() {
    return remap<P>(image, h, w,
                    [w, h](std::uint32_t x, std::uint32_t y) { return std::size_t{h - 1 - x} * w + y; });
  });
}

DecodedImage rotate180(const DecodedImage& image) {
  const std::uint32_t w = image.width, h = image.height;
  return by_pixel_size(image, [&]<std::size_t P>() {
    return remap<P>(image, w, h, [w, h](std::uint32_t x, std::uint32_t y) {
      return std::size_t{h - 1 - y} * w + (w - 1 - x);
    });
  });
}

DecodedImage rotate270(const DecodedImage& image) {
  const std::uint32_t w = image.width, h = image.height;
  return by_pixel_size(image, [&]<std::size_t P>() {
    return remap<P>(image, h, w,
                    [w](std::uint32_t x, std::uint32_t y) { return std::size_t{x} * w + (w - 1 - y); });
  });
}

DecodedImage apply_orientation(DecodedImage image, std::uint16_t orientation) {
  switch (orientation) {
    case 2: return flip_horizontal(image);
    case 3: return rotate180(image);
    case 4: return flip_vertical(image);
    case 5: return flip_horizontal(rotate90(image));  // transpose
    case 6: return rotate90(image);
    case 7: return flip_horizontal(rotate270(image));  // transverse
    case 8: return rotate270(image);
    default: return image;
  }
}

// The caller provides `count` output rows of space in `dst` and keeps first + count within the
// upright height; neither is checked here.
void oriented_rows(const DecodedImage& stored, std::uint16_t orientation, std::uint32_t first,
                   std::uint32_t count, std::uint8_t* dst) {
  const std::size_t w = stored.width, h = stored.height;
  const bool turned = orientation >= 5 && orientation <= 8;
  const std::size_t ow = turned ? h : w;
  // The stored pixel that lands at (x, y).
  auto at = [&](std::size_t x, std::size_t y) -> std::size_t {
    switch (orientation) {
      case 2: return y * w + (w - 1 - x);
      case 3: return (h - 1 - y) * w + (w - 1 - x);
      case 4: return (h - 1 - y) * w + x;
      case 5: return x * w + y;
      case 6: return (h - 1 - x) * w + y;
      case 7: return (h - 1 - x) * w + (w - 1 - y);
      case 8: return x * w + (w - 1 - y);
      default: return y * w + x;
    }
  };
  by_pixel_size(stored, [&]<std::size_t P>() {
    const auto* in = reinterpret_cast<const Pixel<P>*>(stored.pixels.data());
    auto* out = reinterpret_cast<Pixel<P>*>(dst);
    // Column by column across the band: a turned image's band reads runs of a stored row.
    for (std::size_t x = 0; x < ow; ++x) {
      for (std::uint32_t r = 0; r < count; ++r) out[r * ow + x] = in[at(x, first + r)];
    }
    // by_pixel_size wants an image back; this empty one is dropped, the result being in `dst`.
    return DecodedImage{};
  });
}

}  // namespace velmora::engine
