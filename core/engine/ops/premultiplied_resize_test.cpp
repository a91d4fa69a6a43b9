// Resizing images with alpha: colour weighed by alpha, so that what transparent pixels hide does not
// show at the edges, and opaque images resized as before.

#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/engine/ops/convert.h"
#include "core/engine/ops/resample.h"
#include "core/engine/profile_fixtures.h"
#include "core/engine/test_images.h"
#include "core/engine/thumbnail.h"

namespace velmora::engine {
namespace {

// An opaque disc of one colour on transparent pixels that hide another, in `layout` (RGBA or grey
// and alpha, 8 or 16 bits); colours are 16-bit.
using Colour = std::array<std::uint16_t, 3>;
DecodedImage disc(PixelLayout layout, const Colour& colour, const Colour& hidden) {
  constexpr std::uint32_t side = 120;
  DecodedImage image = make_image(side, side, layout);
  const int channels = channel_count(layout);
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      const double dx = x - 59.5, dy = y - 59.5;
      const bool inside = dx * dx + dy * dy < 40.0 * 40.0;
      for (int c = 0; c < channels; ++c) {
        const std::uint16_t v = c == channels - 1 ? (inside ? 65535 : 0) : inside ? colour[c] : hidden[c];
        const std::size_t i = (std::size_t{y} * side + x) * channels + c;
        if (sample_type(layout) == SampleType::U8) {
          image.samples<std::uint8_t>()[i] = static_cast<std::uint8_t>(v >> 8);
        } else {
          image.samples<std::uint16_t>()[i] = v;
        }
      }
    }
  }
  return image;
}

// The image over white, in Lab, pixel by pixel.
std::vector<cmsCIELab> over_white(const DecodedImage& image) {
  const DecodedImage rgba = convert_layout(image, PixelLayout::Rgba16);
  std::vector<std::uint16_t> rgb(std::size_t{image.width} * image.height * 3);
  const std::uint16_t* p = rgba.samples<std::uint16_t>();
  for (std::size_t i = 0; i < std::size_t{image.width} * image.height; ++i) {
    const double a = p[i * 4 + 3] / 65535.0;
    for (int c = 0; c < 3; ++c)
      rgb[i * 3 + c] = static_cast<std::uint16_t>(std::lround(p[i * 4 + c] * a + 65535.0 * (1 - a)));
  }
  return testing::lab_of(rgb.data(), std::size_t{image.width} * image.height, TYPE_RGB_16, std::nullopt);
}

// The 99th percentile of ΔE2000 between two images' pixels over white.
double p99_over_white(const DecodedImage& a, const DecodedImage& b) {
  const std::vector<cmsCIELab> la = over_white(a), lb = over_white(b);
  std::vector<double> differences;
  for (std::size_t i = 0; i < la.size(); ++i)
    differences.push_back(cmsCIE2000DeltaE(&la[i], &lb[i], 1, 1, 1));
  std::sort(differences.begin(), differences.end());
  return differences[differences.size() * 99 / 100];
}

TEST(PremultipliedResizeTest, EdgesOverWhiteDoNotShowTheColourTransparentPixelsHide) {
  // Every filter that mixes pixels, and the previews' fast scaling.
  struct Resizer {
    const char* name;
    std::function<DecodedImage(const DecodedImage&)> resize;
  };
  const Resizer resizers[] = {
      {"triangle", [](const DecodedImage& i) { return resize_exact(i, 37, 37, ResampleFilter::Triangle); }},
      {"Catmull-Rom",
       [](const DecodedImage& i) { return resize_exact(i, 37, 37, ResampleFilter::CatmullRom); }},
      {"Lanczos 3", [](const DecodedImage& i) { return resize_exact(i, 37, 37, ResampleFilter::Lanczos3); }},
      {"preview", [](const DecodedImage& i) { return thumbnail(i, 37, 37); }},
  };
  const Colour colour = {0xC000, 0x4000, 0x3000};
  for (PixelLayout layout : {PixelLayout::Rgba8, PixelLayout::Rgba16, PixelLayout::La8}) {
    for (const Resizer& r : resizers) {
      SCOPED_TRACE(std::string(layout_name(layout)) + ", " + r.name);
      // Hiding the disc's own colour, no filter can bleed anything: the edge as it should be.
      const DecodedImage clean = r.resize(disc(layout, colour, colour));
      for (const Colour& hidden : {Colour{0, 0, 0}, Colour{0, 0xFFFF, 0}, Colour{0xFFFF, 0xFFFF, 0xFFFF}}) {
        SCOPED_TRACE(hidden[1]);
        EXPECT_LE(p99_over_white(r.resize(disc(layout, colour, hidden)), clean), 8.0);
      }
    }
  }
}

TEST(PremultipliedResizeTest, OpaqueImagesResizeAsTheirColoursAloneDo) {
  for (PixelLayout layout : {PixelLayout::Rgba8, PixelLayout::Rgba16, PixelLayout::La8}) {
    SCOPED_TRACE(layout_name(layout));
    const DecodedImage opaque = convert_layout(
        testing::pattern_image(90, 70, channel_count(layout) == 2 ? PixelLayout::L8 : PixelLayout::Rgb8),
        layout);
    const PixelLayout colours = channel_count(layout) == 2
                                    ? with_sample_type(PixelLayout::L8, sample_type(layout))
                                    : with_sample_type(PixelLayout::Rgb8, sample_type(layout));
    for (ResampleFilter filter : {ResampleFilter::Triangle, ResampleFilter::Lanczos3}) {
      EXPECT_TRUE(
          same_pixels(resize_exact(opaque, 41, 33, filter),
                      convert_layout(resize_exact(convert_layout(opaque, colours), 41, 33, filter), layout)));
    }
  }
}

}  // namespace
}  // namespace velmora::engine
