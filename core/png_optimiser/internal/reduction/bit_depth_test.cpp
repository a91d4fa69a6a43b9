/*
 * Checks the depth conversions on tiny hand-made images, comparing sample bytes, the new depth and
 * the transparent value. Samples are written as raw bytes, so 16-bit values appear as a high and a
 * low byte, and packed depths as bit patterns in which each line starts a new byte. Where a
 * conversion has to refuse, the test expects null. One test sends an image through
 * expand_depth_to_8 and back through pack_bit_depth and expects the same bytes.
 */
#include "core/png_optimiser/internal/reduction/bit_depth.h"

#include <gtest/gtest.h>

namespace velmora::png {
namespace {

using Bytes = std::vector<uint8_t>;

UnfilteredImage img(ColorMode mode, SampleDepth depth, uint32_t w, uint32_t h, Bytes samples) {
  return {{w, h, std::move(mode), depth, false}, std::move(samples)};
}

TEST(Reduce16To8, EqualBytesReduceExactlyAndTheShadeFollows) {
  auto r = reduce_16_to_8(img(ColorMode::grayscale(0x4242), SampleDepth::Sixteen, 2, 1, {0x42, 0x42, 7, 7}),
                          false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.depth, SampleDepth::Eight);
  EXPECT_EQ(r->samples, (Bytes{0x42, 7}));
  EXPECT_EQ(r->header.color_mode.transparent_shade, 0x42);
  // The bytes of 0x4243 differ, so the shade is left out while the image itself still converts.
  auto unshaded =
      reduce_16_to_8(img(ColorMode::grayscale(0x4243), SampleDepth::Sixteen, 1, 1, {1, 1}), false);
  EXPECT_FALSE(unshaded->header.color_mode.transparent_shade.has_value());
  auto rgb = reduce_16_to_8(img(ColorMode::rgb(std::array<uint16_t, 3>{0x0101, 0x0202, 0x0304}),
                                SampleDepth::Sixteen, 1, 1, Bytes(6, 9)),
                            false);
  EXPECT_FALSE(rgb->header.color_mode.transparent_color.has_value());
}

TEST(Reduce16To8, UnequalBytesAreLosslessOnlyWhenScaling) {
  const auto image = img(ColorMode::grayscale(), SampleDepth::Sixteen, 4, 1,
                         {0x00, 0x01, 0x80, 0x00, 0xFF, 0xFE, 0x12, 0x12});
  // The first three samples have unequal bytes, so the exact path refuses the whole image,
  // although 0x1212 alone would pass.
  EXPECT_FALSE(reduce_16_to_8(image, false));
  auto scaled = reduce_16_to_8(image, true);
  ASSERT_TRUE(scaled);
  // 1 -> 0; 32768 * 255/65535 = 127.5 -> 128; 65534 -> 254.996 -> 255; 0x1212 -> 0x12.
  EXPECT_EQ(scaled->samples, (Bytes{0, 128, 255, 0x12}));
}

TEST(ExpandDepthTo8, WidensGreyByReplicationAndCopiesIndices) {
  // 2-bit grey 0 1 2 3, one byte.
  auto grey = expand_depth_to_8(img(ColorMode::grayscale(2), SampleDepth::Two, 4, 1, {0b00011011}));
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey->samples, (Bytes{0, 85, 170, 255}));
  EXPECT_EQ(grey->header.color_mode.transparent_shade, 170);
  // Three 4-bit pixels take one and a half bytes. The low half of each line's second byte is
  // padding and must not appear as a fourth index.
  auto indexed = expand_depth_to_8(
      img(ColorMode::indexed({{}, {}, {}}), SampleDepth::Four, 3, 2, {0x12, 0x30, 0x21, 0x00}));
  EXPECT_EQ(indexed->samples, (Bytes{1, 2, 3, 2, 1, 0}));
  EXPECT_FALSE(expand_depth_to_8(img(ColorMode::grayscale(), SampleDepth::Eight, 1, 1, {1})));
}

TEST(PackBitDepth, GreyPacksToTheSmallestFittingDepthAndBack) {
  // The fifth pixel starts a second byte and uses only its top two bits. Widening gives 0, 85,
  // 170, 255, 170, which are not all multiples of 255 but are all multiples of 85, so packing
  // comes back to 2 bits.
  const auto two_bit = img(ColorMode::grayscale(), SampleDepth::Two, 5, 1, {0b00011011, 0b10000000});
  auto wide = expand_depth_to_8(two_bit);
  auto packed = pack_bit_depth(*wide);
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->header.depth, SampleDepth::Two);
  EXPECT_EQ(packed->samples, two_bit.samples);

  // 17 is no multiple of 85, which rules out 2 bits; at 4 bits the levels become 0, 1 and 15.
  auto four = pack_bit_depth(img(ColorMode::grayscale(), SampleDepth::Eight, 3, 1, {0, 17, 255}));
  EXPECT_EQ(four->header.depth, SampleDepth::Four);
  EXPECT_EQ(four->samples, (Bytes{0x01, 0xF0}));
  // Level 1 is not a multiple of 17, so even 4 bits cannot hold it.
  EXPECT_FALSE(pack_bit_depth(img(ColorMode::grayscale(), SampleDepth::Eight, 3, 1, {0, 1, 255})));
  // A 3-pixel 1-bit line leaves its 5 low bits clear.
  auto one = pack_bit_depth(img(ColorMode::grayscale(), SampleDepth::Eight, 3, 1, {255, 0, 255}));
  EXPECT_EQ(one->samples, (Bytes{0b10100000}));
}

TEST(PackBitDepth, ShadeSurvivesOnlyWhenRepresentable) {
  // The pixel 170 packs to 2 bits, where 85 is level 1. The shade 86 below lies between two levels
  // and has no packed form.
  auto kept = pack_bit_depth(img(ColorMode::grayscale(85), SampleDepth::Eight, 1, 1, {170}));
  EXPECT_EQ(kept->header.color_mode.transparent_shade, 1);
  auto dropped = pack_bit_depth(img(ColorMode::grayscale(86), SampleDepth::Eight, 1, 1, {170}));
  EXPECT_FALSE(dropped->header.color_mode.transparent_shade.has_value());
}

TEST(PackBitDepth, PaletteLengthDecidesTheDepth) {
  std::vector<Rgba> sixteen(16), seventeen(17);
  auto four = pack_bit_depth(img(ColorMode::indexed(sixteen), SampleDepth::Eight, 2, 1, {15, 3}));
  ASSERT_TRUE(four);
  EXPECT_EQ(four->header.depth, SampleDepth::Four);
  EXPECT_EQ(four->samples, (Bytes{0xF3}));
  // Index 0 would fit any depth, but 17 entries are one too many for 4 bits.
  EXPECT_FALSE(pack_bit_depth(img(ColorMode::indexed(seventeen), SampleDepth::Eight, 1, 1, {0})));
  // The ninth pixel lands in the top bit of a second byte.
  auto one = pack_bit_depth(
      img(ColorMode::indexed({{}, {}}), SampleDepth::Eight, 9, 1, Bytes{1, 0, 1, 0, 0, 0, 0, 1, 1}));
  EXPECT_EQ(one->samples, (Bytes{0b10100001, 0b10000000}));
  // An index that lies past the palette and does not fit the new depth keeps the image as it is.
  EXPECT_FALSE(pack_bit_depth(img(ColorMode::indexed({{}, {}}), SampleDepth::Eight, 1, 1, {2})));
}

TEST(ScaleSamplesTo8, RefusedWhenAnOpaqueColourWouldRoundOntoTheTransparentOne) {
  // Builds a one-line image with each value stored high byte first, the order in which the
  // conversion reads it.
  auto grey16 = [](std::vector<uint16_t> values, std::optional<uint16_t> shade) {
    std::vector<uint8_t> s;
    for (uint16_t v : values) s.insert(s.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    return make_image(
        {static_cast<uint32_t>(values.size()), 1, ColorMode::grayscale(shade), SampleDepth::Sixteen, false},
        s);
  };
  // 0x1230 and 0x1234 both round to 0x12.
  EXPECT_EQ(scale_samples_to_8(*grey16({0x1230, 0x1234}, 0x1234)), nullptr);
  // The transparent pixel itself and colours that round elsewhere are fine.
  auto kept = scale_samples_to_8(*grey16({0x1234, 0x8000}, 0x1234));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->header.color_mode.transparent_shade, 0x12);
  EXPECT_EQ(kept->samples, (std::vector<uint8_t>{0x12, 0x80}));

  const std::vector<uint8_t> rgb = {0x12, 0x30, 0, 0, 0, 0, 0x12, 0x34, 0, 0, 0, 0};
  auto colour = [&](std::array<uint16_t, 3> t) {
    return scale_samples_to_8(*make_image({2, 1, ColorMode::rgb(t), SampleDepth::Sixteen, false}, rgb));
  };
  // The first pixel, red 0x1230, scales onto 0x12, 0, 0 just as the transparent colour does, yet
  // it was opaque. In the next call the green channel scales to 0x80, which neither pixel has.
  EXPECT_EQ(colour({0x1234, 0, 0}), nullptr);
  EXPECT_NE(colour({0x1234, 0x8000, 0}), nullptr);  // no pixel rounds onto it
}

}  // namespace
}  // namespace velmora::png
