#include "core/engine/pixel_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/ops/color.h"
#include "core/engine/ops/convert.h"
#include "core/engine/ops/geometry.h"
#include "core/engine/ops/resample.h"
#include "core/engine/ops/unsharp.h"
#include "core/engine/test_images.h"

namespace velmora::engine {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(PixelCacheTest, KeepsLargeBlocksFreedOnItsThreadWithinItsLimit) {
  ScopedPixelCache cache(12 * kMiB);

  // A freed block serves the next request that rounds to the same size.
  PixelBlock a = allocate_pixel_memory(4 * kMiB - 100);
  EXPECT_EQ(a.capacity, 4 * kMiB);
  free_pixel_memory(a);
  EXPECT_EQ(cache.held_bytes(), 4 * kMiB);
  PixelBlock again = allocate_pixel_memory(3 * kMiB + 1);
  EXPECT_EQ(again.data, a.data);
  EXPECT_EQ(cache.held_bytes(), 0u);

  // Never a block more than twice too large; among the others the smallest that fits.
  PixelBlock big = allocate_pixel_memory(8 * kMiB);
  free_pixel_memory(big);
  PixelBlock small = allocate_pixel_memory(2 * kMiB);
  EXPECT_NE(small.data, big.data);
  EXPECT_EQ(cache.held_bytes(), 8 * kMiB);
  free_pixel_memory(again);
  PixelBlock x = allocate_pixel_memory(3 * kMiB);
  EXPECT_EQ(x.data, a.data);
  PixelBlock y = allocate_pixel_memory(4 * kMiB);
  EXPECT_EQ(y.data, big.data);
  EXPECT_EQ(cache.held_bytes(), 0u);

  // Small blocks and blocks above the limit go back to the system.
  PixelBlock tiny = allocate_pixel_memory(1000);
  free_pixel_memory(tiny);
  PixelBlock huge = allocate_pixel_memory(16 * kMiB);
  free_pixel_memory(huge);
  EXPECT_EQ(cache.held_bytes(), 0u);

  // Over the limit the oldest blocks are dropped first.
  free_pixel_memory(small);  // 2 MiB, oldest
  free_pixel_memory(x);      // 4 MiB
  free_pixel_memory(y);      // 8 MiB: 14 MiB would exceed 12, so the 2 MiB block goes
  EXPECT_EQ(cache.held_bytes(), 12 * kMiB);
  PixelBlock newest = allocate_pixel_memory(7 * kMiB);
  EXPECT_EQ(newest.data, big.data);
  free_pixel_memory(newest);
}

TEST(PixelCacheTest, OnlyTheFirstCacheOfAThreadKeepsBlocks) {
  ScopedPixelCache outer(64 * kMiB);
  {
    ScopedPixelCache inner(64 * kMiB);
    free_pixel_memory(allocate_pixel_memory(4 * kMiB));
    EXPECT_EQ(inner.held_bytes(), 0u);
    EXPECT_EQ(outer.held_bytes(), 4 * kMiB);
  }
  // Blocks freed on another thread are not kept here.
  std::thread([] { free_pixel_memory(allocate_pixel_memory(4 * kMiB)); }).join();
  EXPECT_EQ(outer.held_bytes(), 4 * kMiB);
  free_pixel_memory(allocate_pixel_memory(6 * kMiB));
  EXPECT_EQ(outer.held_bytes(), 10 * kMiB);
}

// Encoded and decoded again; an empty image when either step fails.
DecodedImage round_trip(const DecodedImage& image, OutputCodec codec) {
  auto bytes = encode_image(image, codec, 90);
  if (!bytes) return DecodedImage{};
  return decode_bytes(*bytes, default_decode_limits()).value_or(DecodedImage{});
}

// Every operation must write each byte of its result: a reused block still holds the bytes of
// whatever used it before, where fresh memory from the system would read as zeros.
TEST(PixelCacheTest, ResultsDoNotDependOnWhatReusedMemoryHeld) {
  using Op = std::function<DecodedImage(const DecodedImage&)>;
  const std::vector<std::pair<const char*, Op>> ops = {
      {"shrink",
       [](const DecodedImage& i) {
         return resize_exact(i, i.width / 3, i.height / 2, ResampleFilter::Lanczos3);
       }},
      {"shrink width only",
       [](const DecodedImage& i) {
         return resize_exact(i, i.width / 2, i.height, ResampleFilter::CatmullRom);
       }},
      {"enlarge",
       [](const DecodedImage& i) {
         return resize_exact(i, i.width + 301, i.height * 2, ResampleFilter::Triangle);
       }},
      {"unsharp", [](const DecodedImage& i) { return unsharp_mask(i, 1.5f, 2); }},
      {"rotate", [](const DecodedImage& i) { return rotate90(i); }},
      {"crop", [](const DecodedImage& i) { return crop_image(i, 3, 5, i.width - 100, i.height - 7); }},
      {"colour", [](const DecodedImage& i) { return adjust_colour(i, 20.0f, 1.2f, 0.5f); }},
      {"to rgba8", [](const DecodedImage& i) { return to_rgba8(i); }},
      {"png round trip",
       [](const DecodedImage& i) {
         return round_trip(sample_type(i.layout) == SampleType::F32 ? to_8bit(i) : i, OutputCodec::Png);
       }},
      {"jpeg round trip", [](const DecodedImage& i) { return round_trip(to_rgb8(i), OutputCodec::Jpeg); }},
  };
  for (PixelLayout layout : {PixelLayout::Rgb8, PixelLayout::La16, PixelLayout::Rgba32F}) {
    const DecodedImage image = testing::pattern_image(1200, 700, layout);
    std::vector<DecodedImage> fresh;
    for (const auto& [name, op] : ops) {
      fresh.push_back(op(image));
      ASSERT_GT(fresh.back().pixels.size(), 0u) << name << " " << layout_name(layout);
    }

    ScopedPixelCache cache(512 * kMiB);
    for (std::size_t mib : {2, 4, 6, 8, 10, 12, 14, 16, 24, 32, 48, 64}) {
      PixelBlock block = allocate_pixel_memory(mib * kMiB);
      std::memset(block.data, 0xA5, block.capacity);
      free_pixel_memory(block);
    }
    for (std::size_t i = 0; i < ops.size(); ++i) {
      EXPECT_TRUE(same_pixels(ops[i].second(image), fresh[i])) << ops[i].first << " " << layout_name(layout);
    }
  }
}

}  // namespace
}  // namespace velmora::engine
