/*
 * Verifies Adam7 in two ways: a round trip over many pixel formats and sizes, and small images
 * whose interlaced bytes are written out by hand. The round trip also checks the header flag and
 * the interlaced size, so a mistake made alike in both directions has less room to hide.
 */
#include "core/png_optimiser/internal/interlace.h"

#include <gtest/gtest.h>

#include "core/png_optimiser/internal/png/scan_lines.h"

namespace velmora::png {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Adam7, RoundTripsAtEveryDepthAndOddSizes) {
  const std::vector<std::pair<ColorMode, SampleDepth>> formats = {
      {ColorMode::grayscale(), SampleDepth::One},     {ColorMode::grayscale(), SampleDepth::Two},
      {ColorMode::grayscale(), SampleDepth::Four},    {ColorMode::grayscale(), SampleDepth::Eight},
      {ColorMode::grayscale(), SampleDepth::Sixteen}, {ColorMode::indexed({{}}), SampleDepth::Two},
      {ColorMode::rgb(), SampleDepth::Eight},         {ColorMode::rgb(), SampleDepth::Sixteen},
      {ColorMode::gray_alpha(), SampleDepth::Eight},  {ColorMode::rgba(), SampleDepth::Sixteen},
  };
  // Narrow and flat sizes leave passes empty: 1x9 has no columns for passes 2, 4 and 6, and 7x1 no
  // rows for 3, 5 and 7.
  const std::vector<std::pair<uint32_t, uint32_t>> sizes = {{1, 1}, {2, 3}, {5, 5}, {7, 1}, {1, 9}, {17, 11}};
  for (const auto& [mode, depth] : formats) {
    for (const auto& [w, h] : sizes) {
      ImageHeader header{w, h, mode, depth, false};
      const uint64_t row = line_bytes(w, header.bits_per_pixel());
      Bytes samples(row * h);
      uint32_t s = w * 31 + h;
      for (auto& b : samples) b = static_cast<uint8_t>((s = s * 1103515245 + 12345) >> 16);
      // Padding bits past the last pixel are zero, as the reductions build them.
      const unsigned used = static_cast<unsigned>((uint64_t{w} * header.bits_per_pixel()) % 8);
      // De-interlacing writes into zeroed rows, so stray padding bits would not come back. For 5
      // pixels of 1 bit the mask is 0xF8.
      if (used != 0) {
        for (uint32_t y = 0; y < h; ++y)
          samples[y * row + row - 1] &= static_cast<uint8_t>(0xFF << (8 - used));
      }
      const UnfilteredImage plain{header, samples};
      const UnfilteredImage interlaced = adam7_interlace(plain);
      SCOPED_TRACE(std::to_string(header.bits_per_pixel()) + "bpp " + std::to_string(w) + "x" +
                   std::to_string(h));
      EXPECT_TRUE(interlaced.header.interlaced);
      header.interlaced = true;
      // The interlaced samples hold no filter bytes while inflated_size counts one per line, so
      // the lines of the non-empty passes are added back.
      EXPECT_EQ(
          interlaced.samples.size() +
              [&] {
                std::size_t lines = 0;
                LineWalk lw = LineWalk::over(header, inflated_size(header), true);
                while (lw.next()) ++lines;
                return lines;
              }(),
          inflated_size(header));
      const UnfilteredImage back = adam7_deinterlace(interlaced);
      EXPECT_FALSE(back.header.interlaced);
      EXPECT_EQ(back.samples, samples);
    }
  }
}

TEST(Adam7, EightPixelsOfOneBitSpreadOverFourPasses) {
  // Bits b0..b7 = 1 0 1 1 0 0 1 0.
  const UnfilteredImage plain{{8, 1, ColorMode::grayscale(), SampleDepth::One, false}, {0b10110010}};
  // Each non-empty pass starts on a new byte, so one byte of input grows to four.
  const UnfilteredImage interlaced = adam7_interlace(plain);
  // pass 1: b0; pass 2: b4; pass 4: b2 b6; pass 6: b1 b3 b5 b7.
  EXPECT_EQ(interlaced.samples, (Bytes{0b10000000, 0b00000000, 0b11000000, 0b01000000}));
}

TEST(Adam7, TwoByTwoRgbaUsesPassesOneSixAndSeven) {
  const Bytes samples = {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4};
  const UnfilteredImage interlaced =
      adam7_interlace({{2, 2, ColorMode::rgba(), SampleDepth::Eight, false}, samples});
  // For this size the pass order equals plain row order, so the bytes must not move.
  EXPECT_EQ(interlaced.samples, samples);  // pixel (0,0), then (1,0), then row 1
  // A single pixel lies wholly in pass 1; its six bytes test the copy of a 16-bit RGB pixel.
  const UnfilteredImage one =
      adam7_interlace({{1, 1, ColorMode::rgb(), SampleDepth::Sixteen, false}, {1, 2, 3, 4, 5, 6}});
  EXPECT_EQ(one.samples, (Bytes{1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace velmora::png
