/*
 * Checks row filtering from both ends: whole images go through apply_row_filters, single lines
 * through apply_line_filter. Round-trip tests feed the filtered stream to unfilter, which walks
 * the lines, reverses each one and returns raw samples to compare with the input. Other tests pin
 * exact output bytes for tiny images, where the sums or byte pairs can be worked out by hand. The
 * last tests turn alpha cleaning on and check that only the colour of fully transparent pixels can
 * change.
 */
#include "core/png_optimiser/internal/filters.h"

#include <gtest/gtest.h>

#include "core/png_optimiser/internal/png/reader.h"
#include "core/png_optimiser/internal/png/scan_lines.h"
#include "core/png_optimiser/testing/png_fixtures.h"

namespace velmora::png {
namespace {

using testing::Bytes;
using F = FilterStrategy;

// Both the round-trip test and the cleaned-image test loop over this list, so a strategy left out
// of it is covered by neither.
constexpr F kAll[] = {F::None,   F::Sub,     F::Up,      F::Average, F::Paeth,
                      F::MinSum, F::Entropy, F::Bigrams, F::BigEnt,  F::Brute};

// The samples carry no filter bytes; for an interlaced header they are taken as already laid out
// pass by pass.
UnfilteredImage image_of(ImageHeader h, Bytes samples) {
  return {std::move(h), std::move(samples)};
}

// Undoes the filtered stream line by line, as a decoder would.
Bytes unfilter(const UnfilteredImage& image, const Bytes& filtered) {
  Bytes out;
  LineWalk walk = LineWalk::over(image.header, filtered.size(), true);
  std::size_t offset = 0;
  uint8_t pass = 0;
  Bytes previous;
  bool first = true;
  while (auto line = walk.next()) {
    const std::size_t n = line->length - 1;
    // The first line of the image and of each pass has no line above it, so it is reversed against
    // zeros. Line length can also change between passes, and the line above must have exactly n
    // bytes.
    if (first || (line->interlaced && line->pass != pass)) previous.assign(n, 0);
    first = false;
    pass = line->pass;
    Bytes row(n);
    EXPECT_TRUE(undo_line_filter(filtered[offset], image.header.filter_unit(),
                                 std::span(filtered.data() + offset + 1, n), previous, row));
    out.insert(out.end(), row.begin(), row.end());
    previous = row;
    offset += line->length;
  }
  return out;
}

// Steps over the stream by line length, filter byte included, so each offset lands on the byte
// that starts a line.
std::vector<uint8_t> filter_bytes_of(const UnfilteredImage& image, const Bytes& filtered) {
  std::vector<uint8_t> types;
  LineWalk walk = LineWalk::over(image.header, filtered.size(), true);
  std::size_t offset = 0;
  while (auto line = walk.next()) {
    types.push_back(filtered[offset]);
    offset += line->length;
  }
  return types;
}

TEST(ApplyRowFilters, EveryStrategyRoundTripsAtEveryLayout) {
  const std::vector<ImageHeader> headers = {
      {13, 7, ColorMode::grayscale(), SampleDepth::One, false},
      {13, 7, ColorMode::grayscale(), SampleDepth::Four, true},
      {9, 9, ColorMode::rgb(), SampleDepth::Eight, true},
      {5, 6, ColorMode::rgba(), SampleDepth::Sixteen, false},
      {6, 5, ColorMode::gray_alpha(), SampleDepth::Eight, false},
  };
  for (const ImageHeader& h : headers) {
    Bytes samples(inflated_size(h));
    uint32_t s = 99;
    // A fixed seed makes the pattern the same on every run. Padding bits at line ends are filled
    // too, so the filters have to carry whole bytes through, not just pixels.
    for (auto& b : samples) b = static_cast<uint8_t>((s = s * 1664525 + 1013904223) >> 24) & 0xF3;
    // Trim to the samples layout (one filter byte fewer per line).
    std::size_t lines = 0;
    // The count has to run while samples still has its inflated size, as the walk is told that
    // each line includes a filter byte.
    LineWalk count = LineWalk::over(h, samples.size(), true);
    while (count.next()) ++lines;
    samples.resize(samples.size() - lines);
    const UnfilteredImage image = image_of(h, samples);
    for (F f : kAll) {
      SCOPED_TRACE(std::string(filter_name(f)) + " " + std::to_string(h.bits_per_pixel()));
      const Bytes filtered = apply_row_filters(image, f, false);
      EXPECT_EQ(filtered.size(), samples.size() + lines);
      EXPECT_EQ(unfilter(image, filtered), samples);
    }
  }
}

TEST(ApplyRowFilters, FirstLinesOfPlainAndInterlacedImages) {
  const UnfilteredImage plain =
      image_of({3, 2, ColorMode::grayscale(), SampleDepth::Eight, false}, {5, 7, 9, 6, 8, 10});
  // The second line is 6-5, 8-7 and 10-9. The first line keeps filter byte 2 although it is
  // compared with zeros, unlike the first lines of interlaced passes below.
  EXPECT_EQ(apply_row_filters(plain, F::Up, false), (Bytes{2, 5, 7, 9, 2, 1, 1, 1}));
  // Paeth against a zero line predicts from the left, like Sub.
  EXPECT_EQ(apply_row_filters(plain, F::Paeth, false), (Bytes{4, 5, 2, 2, 4, 1, 1, 1}));
  // At 3x3 passes 2 and 3 are empty and pass 6 has two lines, so its second line is the only one
  // with a predecessor in the same pass.
  const UnfilteredImage interlaced =
      image_of({3, 3, ColorMode::grayscale(), SampleDepth::Eight, true}, Bytes(9, 3));
  for (F f : {F::Up, F::Average, F::Paeth}) {
    // Passes 1, 4, 5, 6, 6, 7: each first line of a pass goes unfiltered.
    EXPECT_EQ(filter_bytes_of(interlaced, apply_row_filters(interlaced, f, false)),
              (std::vector<uint8_t>{0, 0, 0, 0, static_cast<uint8_t>(f), 0}));
  }
}

TEST(ApplyRowFilters, HeuristicsOnSpecialLines) {
  const UnfilteredImage zeros =
      image_of({4, 1, ColorMode::grayscale(), SampleDepth::Eight, false}, {0, 0, 0, 0});
  // Each PNG filter turns a first line of zeros into zeros again, so the candidates differ in the
  // filter byte alone and the result pins the choice of 0.
  for (F f : {F::MinSum, F::Entropy, F::Bigrams, F::BigEnt, F::Brute}) {
    EXPECT_EQ(apply_row_filters(zeros, f, false), (Bytes{0, 0, 0, 0, 0}));
  }
  // Every candidate sums the same after the filter byte itself: None (0) wins.
  const UnfilteredImage flat =
      image_of({4, 1, ColorMode::grayscale(), SampleDepth::Eight, false}, {1, 0, 0, 0});
  EXPECT_EQ(apply_row_filters(flat, F::MinSum, false)[0], 0);
  // A ramp: Sub gives 10 1 1 1 (sum 13 + 1) and beats None (10+11+12+13).
  const UnfilteredImage ramp =
      image_of({4, 1, ColorMode::grayscale(), SampleDepth::Eight, false}, {10, 11, 12, 13});
  // Against a zero line Paeth leaves the same 10 1 1 1, so the expected byte 1 also pins which of
  // the two wins.
  EXPECT_EQ(apply_row_filters(ramp, F::MinSum, false), (Bytes{1, 10, 1, 1, 1}));
  const UnfilteredImage repeated =
      image_of({6, 1, ColorMode::grayscale(), SampleDepth::Eight, false}, Bytes(6, 200));
  // Sub would give 1 200 0 0 0 0 0, with three distinct pairs. Up against zeros would also reach
  // two, so the 0 expected below shows None preferred on a tie.
  const Bytes chosen = apply_row_filters(repeated, F::Bigrams, false);
  EXPECT_EQ(chosen, (Bytes{0, 200, 200, 200, 200, 200, 200}));  // pairs (0,200) and (200,200)
}

TEST(ApplyLineFilter, AlphaCleaningRewritesOnlyFullyTransparentColour) {
  // RGBA, three pixels: clear red, opaque, clear blue.
  const Bytes line = {255, 0, 0, 0, 10, 20, 30, 255, 0, 0, 255, 0};
  const Bytes above(12, 4);
  std::vector<uint8_t> out;
  Bytes sub = line;
  // The line is rewritten in place, so each case works on its own copy. Under Sub the leading
  // clear pixel takes the colour of the opaque pixel to its right and the last one repeats its
  // left neighbour, which makes the colour differences after the first pixel zero.
  apply_line_filter(1, 4, sub, above, 1, out);
  EXPECT_EQ(sub, (Bytes{10, 20, 30, 0, 10, 20, 30, 255, 10, 20, 30, 0}));
  Bytes up = line;
  // Up copies the colour from the line above, here 4 4 4, so those differences become zero.
  apply_line_filter(2, 4, up, above, 1, out);
  EXPECT_EQ(up, (Bytes{4, 4, 4, 0, 10, 20, 30, 255, 4, 4, 4, 0}));
  EXPECT_EQ(out[1], 0);  // filtered colour of a cleaned pixel
  Bytes none = line;
  apply_line_filter(0, 4, none, above, 1, out);
  EXPECT_EQ(none, line);
  Bytes off = line;
  apply_line_filter(1, 4, off, above, 0, out);
  EXPECT_EQ(off, line);
}

TEST(ApplyRowFilters, SubCleaningOfAllClearLineKeepsTheFirstPixel) {
  const UnfilteredImage clear =
      image_of({3, 1, ColorMode::rgba(), SampleDepth::Eight, false}, {7, 8, 9, 0, 1, 2, 3, 0, 4, 5, 6, 0});
  // With no opaque pixel to borrow from, the first pixel keeps 7 8 9 and the rest copy it, leaving
  // only zeros after it.
  const Bytes filtered = apply_row_filters(clear, F::Sub, true);
  EXPECT_EQ(filtered, (Bytes{1, 7, 8, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Grey, RGB and palette images have no alpha to clean.
  const UnfilteredImage rgb =
      image_of({2, 1, ColorMode::rgb(), SampleDepth::Eight, false}, {1, 2, 3, 0, 0, 0});
  EXPECT_EQ(apply_row_filters(rgb, F::Sub, true), apply_row_filters(rgb, F::Sub, false));
}

TEST(ApplyRowFilters, CleanedImagesStillShowTheSamePixels) {
  Bytes samples;
  for (int i = 0; i < 64; ++i) {
    // Every third pixel is clear. As 3 does not divide the width of 8, the clear columns shift
    // from row to row and fall at line starts, ends and between opaque pixels.
    const uint8_t a = i % 3 == 0 ? 0 : 255;
    samples.insert(samples.end(), {static_cast<uint8_t>(i * 7), static_cast<uint8_t>(i), 3, a});
  }
  const UnfilteredImage image = image_of({8, 8, ColorMode::rgba(), SampleDepth::Eight, false}, samples);
  for (F f : kAll) {
    const Bytes back = unfilter(image, apply_row_filters(image, f, true));
    for (std::size_t p = 0; p < 64; ++p) {
      // Alpha must match at every pixel, while colour is compared only where alpha is not zero,
      // since cleaning may rewrite the rest.
      ASSERT_EQ(back[4 * p + 3], samples[4 * p + 3]);
      if (samples[4 * p + 3] != 0) {
        EXPECT_TRUE(std::equal(back.begin() + 4 * p, back.begin() + 4 * p + 3, samples.begin() + 4 * p))
            << filter_name(f) << " pixel " << p;
      }
    }
  }
}

}  // namespace
}  // namespace velmora::png
