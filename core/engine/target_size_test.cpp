#include "core/engine/target_size.h"

#include <gtest/gtest.h>

#include <map>

#include "core/engine/codecs/decoder.h"
#include "core/engine/export_fixtures.h"
#include "core/engine/test_images.h"

namespace velmora::engine {
namespace {

// An encoder whose output length is `base + quality * step`, recording every quality it is asked for.
struct FakeEncoder {
  std::size_t base = 100;
  std::size_t step = 10;
  std::vector<int> tried;
  std::optional<int> fail_at;

  EncodeStep step_fn() {
    return [this](std::uint8_t q) -> std::expected<std::vector<std::uint8_t>, std::string> {
      tried.push_back(q);
      if (fail_at && *fail_at == q) return std::unexpected("encoder broke");
      return std::vector<std::uint8_t>(base + q * step, q);
    };
  }
};

TEST(SearchTargetQualityTest, Table) {
  struct Case {
    int quality;
    std::uint64_t target;
    std::optional<int> chosen;  // nothing: unreachable
    std::vector<int> tried;
  };
  const Case cases[] = {
      {85, 100 + 850, 85, {85}},                               // exact fit at the first attempt
      {85, 100 + 850 + 1, 85, {85}},                           // fits with room
      {100, 100 + 505, 50, {100, 1, 50, 75, 62, 56, 53, 51}},  // bisection, at most 9 encodings
      {100, 100 + 10, 1, {100, 1, 50, 25, 13, 7, 4, 2}},       // only quality 1 fits
      {2, 100 + 15, 1, {2, 1}},                                // no bisection below 3
      {1, 100 + 9, std::nullopt, {1, 1}},                      // quality 1 twice, then the failure
      {50, 50, std::nullopt, {50, 1}},
  };
  for (const Case& c : cases) {
    FakeEncoder fake;
    auto result =
        search_target_quality(fake.step_fn(), static_cast<std::uint8_t>(c.quality), c.target, "too big");
    EXPECT_EQ(fake.tried, c.tried) << c.quality << " " << c.target;
    EXPECT_LE(fake.tried.size(), 9u);
    if (c.chosen) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ((*result)[0], *c.chosen);
      EXPECT_LE(result->size(), c.target);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), "too big");
    }
  }
}

TEST(SearchTargetQualityTest, AnEncoderFailureEndsTheSearch) {
  for (int fail : {85, 1, 43}) {
    FakeEncoder fake;
    fake.fail_at = fail;
    auto result = search_target_quality(fake.step_fn(), 85, 100 + 500, "too big");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "encoder broke");
    EXPECT_EQ(fake.tried.back(), fail);
  }
}

class TargetSizeTest : public ::testing::Test {
 protected:
  TargetSizeTest() : image_(*decode_bytes(testing::noise_png(96, 96))) {}
  DecodedImage image_;
};

TEST_F(TargetSizeTest, PlainPathCodecsAndBounds) {
  const auto at85 = encode_image(image_, OutputCodec::Jpeg, 85);
  // No target: the plain encoding, for every codec.
  EXPECT_EQ(*encode_to_target_size(image_, OutputCodec::Jpeg, 85, 0), *at85);
  EXPECT_EQ(*encode_to_target_size(image_, OutputCodec::Png, 85, 0),
            *encode_image(image_, OutputCodec::Png, 85));
  // A target the normal output meets, exactly or with room.
  EXPECT_EQ(*encode_to_target_size(image_, OutputCodec::Jpeg, 85, at85->size()), *at85);

  struct Case {
    OutputCodec codec;
    std::uint64_t target;
    std::string error;
  };
  const Case refused[] = {
      {OutputCodec::Png, 1000, "Target size is available for JPEG only"},
      {OutputCodec::WebP, kMaxTargetBytes, "Target size is available for JPEG only"},
      {OutputCodec::Jpeg, kMaxTargetBytes + 1, "Invalid target size"},
      {OutputCodec::Jpeg, 200, "Target size cannot be reached at these dimensions"},
  };
  for (const Case& c : refused) {
    auto result = encode_to_target_size(image_, c.codec, 85, c.target);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_TRUE(encode_to_target_size(image_, OutputCodec::Jpeg, 85, kMaxTargetBytes).has_value());

  // A target between the quality-1 and quality-85 sizes gives a smaller, still decodable file.
  const auto at1 = encode_image(image_, OutputCodec::Jpeg, 1);
  const std::uint64_t target = (at1->size() + at85->size()) / 2;
  auto fitted = encode_to_target_size(image_, OutputCodec::Jpeg, 85, target);
  ASSERT_TRUE(fitted.has_value());
  EXPECT_LE(fitted->size(), target);
  EXPECT_GT(fitted->size(), at1->size());
  EXPECT_TRUE(decode_bytes(*fitted).has_value());
}

TEST_F(TargetSizeTest, MetadataPathTextsAndNoUpperBound) {
  KeptMetadata kept;
  kept.icc_profile = std::vector<std::uint8_t>(3000, 7);
  const auto png = encode_with_metadata(OutputCodec::Png, kept.icc_profile, std::nullopt, image_, 85);
  // A PNG with metadata passes when its first encoding fits, and fails when it does not.
  EXPECT_EQ(*encode_kept_to_target_size(image_, OutputCodec::Png, kept, 85, png->size()), *png);
  auto too_big = encode_kept_to_target_size(image_, OutputCodec::Png, kept, 85, png->size() - 1);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), "Target size requires JPEG");

  EXPECT_TRUE(
      encode_kept_to_target_size(image_, OutputCodec::Jpeg, kept, 85, kMaxTargetBytes + 1).has_value());
  // The profile alone is larger than the target.
  auto unreachable = encode_kept_to_target_size(image_, OutputCodec::Jpeg, kept, 85, 2500);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error(), "Target size cannot fit pixels and metadata");

  const auto at1 = encode_with_metadata(OutputCodec::Jpeg, kept.icc_profile, std::nullopt, image_, 1);
  auto fitted = encode_kept_to_target_size(image_, OutputCodec::Jpeg, kept, 85, at1->size() + 1000);
  ASSERT_TRUE(fitted.has_value());
  EXPECT_LE(fitted->size(), at1->size() + 1000);
  ImageInput input = image_input_from_bytes(*fitted);
  ASSERT_TRUE(detect_format(input).has_value());
  auto decoder = Decoder::create(std::move(input), DecodeLimits{});
  ASSERT_TRUE(decoder.has_value()) << decoder.error();
  auto meta = decoder->metadata();
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->icc_profile, kept.icc_profile);
}

}  // namespace
}  // namespace velmora::engine
