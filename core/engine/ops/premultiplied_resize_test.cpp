// Resizing images with alpha: colour weighed by alpha, so that what transparent pixels hide does not
// show at the edges, and opaque images resized as before.

#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "core/engine/ops/convert.h"
#include "core/engine/ops/resample.h"
#include "core/engine/profile_fixtures.h"
#include "core/engine/test_images.h"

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

TEST(PremultipliedResizeTest, EdgesOverWhiteDoNotShowTheColourTransparentPixelsHide) {
  for (PixelLayout layout : {PixelLayout::Rgba8, PixelLayout::Rgba16, PixelLayout::La8}) {
    for (ResampleFilter filter :
         {ResampleFilter::Triangle, ResampleFilter::CatmullRom, ResampleFilter::Lanczos3}) {
      SCOPED_TRACE(std::string(layout_name(layout)) + " filter " + std::to_string(static_cast<int>(filter)));
      // Hiding the disc's own colour, no filter can bleed anything: the edge as it should be.
      const Colour colour = {0xC000, 0x4000, 0x3000};
      const std::vector<cmsCIELab> clean =
          over_white(resize_exact(disc(layout, colour, colour), 37, 37, filter));
      for (const Colour& hidden : {Colour{0, 0, 0}, Colour{0, 0xFFFF, 0}, Colour{0xFFFF, 0xFFFF, 0xFFFF}}) {
        SCOPED_TRACE(hidden[1]);
        const std::vector<cmsCIELab> edge =
            over_white(resize_exact(disc(layout, colour, hidden), 37, 37, filter));
        std::vector<double> differences;
        for (std::size_t i = 0; i < edge.size(); ++i)
          differences.push_back(cmsCIE2000DeltaE(&edge[i], &clean[i], 1, 1, 1));
        std::sort(differences.begin(), differences.end());
        EXPECT_LE(differences[differences.size() * 99 / 100], 8.0);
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
