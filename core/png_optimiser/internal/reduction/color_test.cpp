/*
 * Runs each colour conversion on small images and compares the resulting colour mode and sample
 * bytes. Comparing whole colour modes also checks that a transparent value is present only where
 * it should be. Limits are tested from both sides or just past the edge: 256 and 257 colours, no
 * free level for transparent pixels, and an output that grows too much. Pixels are written as raw
 * bytes with alpha last, two bytes per sample at 16 bits.
 */
#include "core/png_optimiser/internal/reduction/color.h"

#include <gtest/gtest.h>

namespace velmora::png {
namespace {

using Bytes = std::vector<uint8_t>;

UnfilteredImage img(ColorMode mode, SampleDepth depth, uint32_t w, uint32_t h, Bytes samples) {
  return {{w, h, std::move(mode), depth, false}, std::move(samples)};
}

TEST(ClearTransparentPixels, ZeroesOnlyFullyTransparentPixels) {
  // The second pixel has alpha bytes 0 and 1, which is not zero as a 16-bit value, so its colour
  // stays.
  auto r = clear_transparent_pixels(
      img(ColorMode::gray_alpha(), SampleDepth::Sixteen, 3, 1, {9, 9, 0, 0, 8, 8, 0, 1, 7, 7, 255, 255}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->samples, (Bytes{0, 0, 0, 0, 8, 8, 0, 1, 7, 7, 255, 255}));
  EXPECT_FALSE(clear_transparent_pixels(img(ColorMode::rgb(), SampleDepth::Eight, 1, 1, {1, 2, 3})));
}

TEST(DropAlphaChannel, OpaqueImagesLoseTheirAlphaWithoutTransparency) {
  const auto opaque = img(ColorMode::rgba(), SampleDepth::Eight, 2, 1, {1, 2, 3, 255, 4, 5, 6, 255});
  for (bool cleanup : {false, true}) {
    auto r = drop_alpha_channel(opaque, cleanup);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.color_mode, ColorMode::rgb());
    EXPECT_EQ(r->samples, (Bytes{1, 2, 3, 4, 5, 6}));
  }
  // Alpha 128 is neither opaque nor clear, so cleanup does not help. The alpha of 0 in the next
  // case could go, but only with cleanup.
  EXPECT_FALSE(drop_alpha_channel(img(ColorMode::rgba(), SampleDepth::Eight, 1, 1, {1, 2, 3, 128}), true));
  EXPECT_FALSE(drop_alpha_channel(img(ColorMode::rgba(), SampleDepth::Eight, 1, 1, {1, 2, 3, 0}), false));
}

TEST(DropAlphaChannel, CleanupPicksAnUnusedGreyLevelForClearPixels) {
  // Opaque greys 0 and 255 are taken: the next in line is 85.
  auto grey = drop_alpha_channel(
      img(ColorMode::gray_alpha(), SampleDepth::Eight, 3, 1, {0, 255, 255, 255, 77, 0}), true);
  ASSERT_TRUE(grey);
  // The clear pixel's own level, 77, is not recorded as used and is overwritten by the fill.
  EXPECT_EQ(grey->header.color_mode, ColorMode::grayscale(85));
  EXPECT_EQ(grey->samples, (Bytes{0, 255, 85}));
  // RGBA counts a level only when all three colour bytes equal it.
  auto rgb = drop_alpha_channel(
      img(ColorMode::rgba(), SampleDepth::Sixteen, 3, 1,
          {0, 0, 0, 0, 0, 0, 255, 255, 1, 1, 1, 1, 1, 1, 255, 255, 5, 6, 7, 8, 9, 9, 0, 0}),
      true);
  // Opaque pixels take levels 0 and 1. RGB does not try the preferred grey levels first, so the
  // search from zero stops at 2.
  ASSERT_TRUE(rgb);
  EXPECT_EQ(rgb->header.color_mode, ColorMode::rgb(std::array<uint16_t, 3>{2 * 257, 2 * 257, 2 * 257}));
  EXPECT_EQ(rgb->samples, (Bytes{0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2}));
}

TEST(DropAlphaChannel, NoFreeLevelGivesNoResult) {
  Bytes samples;
  // Opaque pixels use up all 256 levels, and the clear pixel added afterwards finds none left.
  for (int v = 0; v < 256; ++v) samples.insert(samples.end(), {static_cast<uint8_t>(v), 255});
  samples.insert(samples.end(), {0, 0});
  EXPECT_FALSE(drop_alpha_channel(img(ColorMode::gray_alpha(), SampleDepth::Eight, 257, 1, samples), true));
}

TEST(RgbToGray, NeedsEqualChannelsAndKeepsOnlyAGreyTransparentColour) {
  auto r = rgb_to_gray(
      img(ColorMode::rgb(std::array<uint16_t, 3>{10, 10, 20}), SampleDepth::Eight, 2, 1, {5, 5, 5, 9, 9, 9}));
  ASSERT_TRUE(r);
  // The transparent colour 10, 10, 20 is not grey, so the result has no transparent shade.
  EXPECT_EQ(r->header.color_mode, ColorMode::grayscale());
  EXPECT_EQ(r->samples, (Bytes{5, 9}));
  auto shaded =
      rgb_to_gray(img(ColorMode::rgb(std::array<uint16_t, 3>{7, 7, 7}), SampleDepth::Eight, 1, 1, {5, 5, 5}));
  EXPECT_EQ(shaded->header.color_mode, ColorMode::grayscale(7));
  // Red, green and blue are each 0x0102 and alpha is 0x0304; one grey sample and the alpha remain.
  auto alpha = rgb_to_gray(img(ColorMode::rgba(), SampleDepth::Sixteen, 1, 1, {1, 2, 1, 2, 1, 2, 3, 4}));
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->header.color_mode, ColorMode::gray_alpha());
  EXPECT_EQ(alpha->samples, (Bytes{1, 2, 3, 4}));
  // 16-bit samples compare whole: 0x0102 and 0x0101 differ.
  EXPECT_FALSE(rgb_to_gray(img(ColorMode::rgb(), SampleDepth::Sixteen, 1, 1, {1, 2, 1, 1, 1, 2})));
}

TEST(ReduceToIndexed, UpTo256ColoursInOrderOfFirstAppearance) {
  Bytes samples;
  // Red alone makes these colours distinct, and each is new when it is met, so index i stands for
  // colour i.
  for (int i = 0; i < 256; ++i)
    samples.insert(samples.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 1});
  auto r = reduce_to_indexed(img(ColorMode::rgb(), SampleDepth::Eight, 256, 1, samples), false);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->header.color_mode.palette.size(), 256u);
  EXPECT_EQ(r->header.color_mode.palette[3], (Rgba{3, 252, 1, 255}));
  EXPECT_EQ(r->samples[200], 200);
  // Entry 1 is 1, 254, 1, so 1, 1, 1 is a new colour, the 257th.
  samples.insert(samples.end(), {1, 1, 1});
  EXPECT_FALSE(reduce_to_indexed(img(ColorMode::rgb(), SampleDepth::Eight, 257, 1, samples), false));
}

TEST(ReduceToIndexed, TransparencyFoldsIntoThePaletteAndGreyNeedsPermission) {
  auto grey = img(ColorMode::grayscale(0x0007), SampleDepth::Eight, 3, 1, {7, 9, 7});
  EXPECT_FALSE(reduce_to_indexed(grey, false));
  // A shade beyond 8 bits is no grey level: refused rather than read by its low byte.
  EXPECT_FALSE(
      reduce_to_indexed(img(ColorMode::grayscale(0x0107), SampleDepth::Eight, 3, 1, {7, 9, 7}), true));
  auto r = reduce_to_indexed(grey, true);
  ASSERT_TRUE(r);
  // Grey 7 is seen first and gets index 0; as the transparent shade it also gets alpha 0.
  EXPECT_EQ(r->header.color_mode.palette, (std::vector<Rgba>{{7, 7, 7, 0}, {9, 9, 9, 255}}));
  EXPECT_EQ(r->samples, (Bytes{0, 1, 0}));
  auto ga = reduce_to_indexed(img(ColorMode::gray_alpha(), SampleDepth::Eight, 1, 1, {4, 50}), true);
  EXPECT_EQ(ga->header.color_mode.palette, (std::vector<Rgba>{{4, 4, 4, 50}}));
  // One colour would fit a palette, but 16-bit samples are refused before any counting.
  EXPECT_FALSE(reduce_to_indexed(img(ColorMode::rgb(), SampleDepth::Sixteen, 1, 1, Bytes(6, 0)), true));
}

TEST(ExpandPalette, ChoosesTheSmallestTrueColourModeAndLimitsGrowth) {
  const std::vector<Rgba> greys = {{5, 5, 5, 255}, {9, 9, 9, 255}};
  auto g = expand_palette(img(ColorMode::indexed(greys), SampleDepth::Eight, 3, 1, {1, 0, 7}), true, false);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->header.color_mode, ColorMode::grayscale());
  EXPECT_EQ(g->samples, (Bytes{9, 5, 0}));  // index 7 is opaque black
  // Without leave to use grey, the same grey palette expands to RGB.
  auto rgb = expand_palette(img(ColorMode::indexed(greys), SampleDepth::Eight, 1, 1, {1}), false, false);
  EXPECT_EQ(rgb->header.color_mode, ColorMode::rgb());
  auto rgba =
      expand_palette(img(ColorMode::indexed({{1, 2, 3, 0}}), SampleDepth::Eight, 1, 1, {0}), true, true);
  EXPECT_EQ(rgba->header.color_mode, ColorMode::gray_alpha());  // cleaned to (0,0,0,0), which is grey
  EXPECT_EQ(rgba->samples, (Bytes{0, 0}));
  // 20001 pixels to RGB grow by 40002 bytes.
  const auto big = img(ColorMode::indexed({{1, 2, 3, 255}}), SampleDepth::Eight, 20001, 1, Bytes(20001, 0));
  EXPECT_FALSE(expand_palette(big, true, false));
  // Opaque grey still takes one byte per pixel, so the same pixel count passes the growth limit.
  const auto big_grey = img(ColorMode::indexed(greys), SampleDepth::Eight, 20001, 1, Bytes(20001, 0));
  EXPECT_TRUE(expand_palette(big_grey, true, false));
}

}  // namespace
}  // namespace velmora::png
