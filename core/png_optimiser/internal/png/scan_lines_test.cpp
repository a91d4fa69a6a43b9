/*
 * Checks the line geometry against sizes worked out by hand. The walk helper sizes a buffer with
 * inflated_size and collects what LineWalk returns for it, so the expected lists test both
 * together. Other cases give LineWalk a buffer that is too short, or call inflated_size directly,
 * up to sizes that no longer fit in 64 bits.
 */
#include "core/png_optimiser/internal/png/scan_lines.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::png {
namespace {

struct Line {
  std::size_t length;
  int pass;
  uint32_t width;
  bool operator==(const Line&) const = default;
};

std::vector<Line> walk(unsigned bpp, uint32_t w, uint32_t h, bool interlaced, bool filter_bytes) {
  ImageHeader header{w, h, ColorMode::grayscale(), SampleDepth::Eight, interlaced};
  // Grayscale has one sample per pixel, so the bit depth equals bpp; the cast needs SampleDepth
  // values that are the bit counts.
  header.depth = static_cast<SampleDepth>(bpp);
  const uint64_t size = inflated_size(header) - (filter_bytes ? 0 : 0);
  std::vector<Line> lines;
  // The data size of the samples layout: the filtered size less one byte per line.
  std::size_t data = size;
  if (!filter_bytes) {
    // Counts lines over the filtered size and takes one byte off for each: 3x3 at 8 bits,
    // interlaced, has 15 bytes in 6 lines, which leaves 9.
    LineWalk counter(bpp, size, w, h, interlaced, true);
    while (auto l = counter.next()) --data;
  }
  LineWalk lw(bpp, data, w, h, interlaced, filter_bytes);
  while (auto l = lw.next()) lines.push_back({l->length, l->interlaced ? l->pass : 0, l->width});
  return lines;
}

TEST(LineWalk, InterlacedSmallImagesSkipEmptyPasses) {
  EXPECT_EQ(walk(8, 1, 1, true, false), (std::vector<Line>{{1, 1, 1}}));
  // Pass 2 starts at column 4 and pass 3 at row 4, so a 3x3 image has neither.
  EXPECT_EQ(walk(8, 3, 3, true, false),
            (std::vector<Line>{{1, 1, 1}, {1, 4, 1}, {2, 5, 2}, {1, 6, 1}, {1, 6, 1}, {3, 7, 3}}));
  EXPECT_EQ(walk(8, 3, 3, true, true),
            (std::vector<Line>{{2, 1, 1}, {2, 4, 1}, {3, 5, 2}, {2, 6, 1}, {2, 6, 1}, {4, 7, 3}}));
}

TEST(LineWalk, PackedLinesRoundUpToWholeBytes) {
  // 3 pixels at 1 bit: one byte per line.
  EXPECT_EQ(walk(1, 3, 2, false, false), (std::vector<Line>{{1, 0, 3}, {1, 0, 3}}));
  // 5 pixels at 2 bits are 10 bits, so 2 bytes, and the filter byte makes 3.
  EXPECT_EQ(walk(2, 5, 1, false, true), (std::vector<Line>{{3, 0, 5}}));
}

TEST(LineWalk, EndsWhenTheDataRunsOut) {
  // Ten rows would take 30 bytes; a plain walk is bounded by the data and not by the height.
  LineWalk lw(8, 7, 3, 10, false, false);
  EXPECT_TRUE(lw.next().has_value());
  EXPECT_TRUE(lw.next().has_value());
  EXPECT_FALSE(lw.next().has_value());  // 1 byte left, a line needs 3
}

TEST(InflatedSize, PlainAndInterlacedSizes) {
  // The 8x8 case has 64 one-byte pixels in 1 + 1 + 1 + 2 + 2 + 4 + 4 = 15 lines.
  const std::vector<std::tuple<uint32_t, uint32_t, SampleDepth, ColorMode, bool, uint64_t>> cases = {
      {3, 2, SampleDepth::One, ColorMode::grayscale(), false, 4},
      {2, 2, SampleDepth::Eight, ColorMode::rgba(), false, 18},
      // Passes 1, 6 and 7 of a 2x2 image, each line with its filter byte.
      {2, 2, SampleDepth::Eight, ColorMode::grayscale(), true, 2 + 2 + 3},
      {1, 1, SampleDepth::Sixteen, ColorMode::rgba(), true, 9},
      {8, 8, SampleDepth::Eight, ColorMode::grayscale(), true, 8 * 8 + 15},
  };
  for (const auto& [w, h, depth, mode, interlaced, size] : cases) {
    ImageHeader header{w, h, mode, depth, interlaced};
    EXPECT_EQ(inflated_size(header), size) << w << "x" << h;
  }
}

// A line takes about 2^35 bytes, so 2^32 rows come to about 2^67. Interlaced, pass 7 alone reaches
// about 2^66, and adding to a saturated total must not wrap.
TEST(InflatedSize, SaturatesInsteadOfOverflowing) {
  ImageHeader header{0xFFFFFFFFu, 0xFFFFFFFFu, ColorMode::rgba(), SampleDepth::Sixteen, false};
  EXPECT_EQ(inflated_size(header), UINT64_MAX);
  header.interlaced = true;
  EXPECT_EQ(inflated_size(header), UINT64_MAX);
}

}  // namespace
}  // namespace velmora::png
