#include "core/engine/target_size.h"

#include <gtest/gtest.h>

#include <map>

#include "core/engine/codecs/decoder.h"
#include "core/engine/export_fixtures.h"
#include "core/engine/test_images.h"

namespace velmora::engine {
namespace {

// An encoder whose output length is `base + quality * step`, plus `jump` from quality `jump_at` up,
// recording every quality it is asked for.
struct FakeEncoder {
  std::size_t base = 100;
  std::size_t step = 10;
  int jump_at = 101;
  long jump = 0;
  std::vector<int> tried;
  std::optional<int> fail_at;

  EncodeStep step_fn() {
    return [this](std::uint8_t q) -> std::expected<std::vector<std::uint8_t>, std::string> {
      tried.push_back(q);
      if (fail_at && *fail_at == q) return std::unexpected("encoder broke");
      const long size = static_cast<long>(base + q * step) + (q >= jump_at ? jump : 0);
      return std::vector<std::uint8_t>(static_cast<std::size_t>(size), q);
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

// Where the encoder changes its ways at a quality (JPEG's full chroma from 90), the search tries
// that quality first and bisects only on the side that can hold the answer, whether sizes jump up
// there or, unlike JPEG, down.
TEST(SearchTargetQualityTest, TheSplitIsTriedFirstAndOnlyItsSideIsBisected) {
  struct Case {
    int quality;
    long jump;
    std::uint64_t target;
    int chosen;
    std::vector<int> tried;
  };
  const Case cases[] = {
      // Up by 300 at 90: 89 is the highest that fits.
      {100, 300, 100 + 890 + 5, 89, {100, 1, 90, 45, 67, 78, 84, 87, 88, 89}},
      {100, 300, 100 + 900 + 300, 90, {100, 1, 90, 95, 92, 91}},
      {100, 300, 100 + 950 + 300, 95, {100, 1, 90, 95, 97, 96}},
      // Down by 300 at 90: all of 90..99 fit, although 89 does not; plain bisection would stop at 69.
      {100, -300, 100 + 990 - 300, 99, {100, 1, 90, 95, 97, 98, 99}},
      // 90 itself, or anything below it, as the pipeline's quality: 2..quality-1 does not hold it.
      {90, 300, 100 + 505, 50, {90, 1, 45, 67, 56, 50, 53, 51}},
  };
  for (const Case& c : cases) {
    FakeEncoder fake;
    fake.jump_at = 90;
    fake.jump = c.jump;
    auto result = search_target_quality(fake.step_fn(), static_cast<std::uint8_t>(c.quality), c.target,
                                        "too big", std::nullopt, 90);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ((*result)[0], c.chosen) << c.quality << " " << c.jump << " " << c.target;
    EXPECT_LE(result->size(), c.target);
    EXPECT_EQ(fake.tried, c.tried) << c.quality << " " << c.jump << " " << c.target;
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
      {OutputCodec::Png, 1000, "Target size is available for JPEG and WebP only"},
      {OutputCodec::Tiff, kMaxTargetBytes, "Target size is available for JPEG and WebP only"},
      {OutputCodec::Jpeg, kMaxTargetBytes + 1, "Invalid target size"},
      {OutputCodec::WebP, kMaxTargetBytes + 1, "Invalid target size"},
      {OutputCodec::WebP, 20, "Target size cannot be reached at these dimensions"},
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

// The real encoder grows at 90, where chroma stops being halved: targets on either side of that
// jump, and inside the full-chroma qualities, give the highest quality that fits, on both paths.
TEST_F(TargetSizeTest, TargetsAroundTheFullChromaJump) {
  KeptMetadata kept;
  kept.icc_profile = testing::with_icc_colour_space(std::vector<std::uint8_t>(500, 3));
  auto plain = [&](int q) { return *encode_image(image_, OutputCodec::Jpeg, static_cast<std::uint8_t>(q)); };
  auto with_icc = [&](int q) {
    return *encode_with_metadata(OutputCodec::Jpeg, kept.icc_profile, std::nullopt, image_,
                                 static_cast<std::uint8_t>(q));
  };
  for (bool with_metadata : {false, true}) {
    SCOPED_TRACE(with_metadata ? "with metadata" : "plain");
    auto at = [&](int q) { return with_metadata ? with_icc(q) : plain(q); };
    auto search = [&](std::uint64_t target) {
      return with_metadata ? encode_kept_to_target_size(image_, OutputCodec::Jpeg, kept, 100, target)
                           : encode_to_target_size(image_, OutputCodec::Jpeg, 100, target);
    };
    const std::size_t s89 = at(89).size(), s90 = at(90).size(), s95 = at(95).size(), s96 = at(96).size();
    ASSERT_LT(s89, s90);
    ASSERT_LT(s95, s96);
    EXPECT_EQ(*search(s89 + (s90 - s89) / 2), at(89));
    EXPECT_EQ(*search(s90), at(90));
    EXPECT_EQ(*search(s95 + (s96 - s95) / 2), at(95));
  }
}

// With chroma kept halved both ways (a 4:2:0 source) the sampling is one for every quality: the
// search bisects straight and still gives the highest quality that fits, on both paths.
TEST_F(TargetSizeTest, HalvedChromaAtEveryQualityStillGivesTheHighestThatFits) {
  const JpegChroma halved{true, true};
  KeptMetadata kept;
  kept.exif = std::vector<std::uint8_t>{'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (bool with_metadata : {false, true}) {
    SCOPED_TRACE(with_metadata ? "with metadata" : "plain");
    auto at = [&](int q) {
      const auto quality = static_cast<std::uint8_t>(q);
      return with_metadata
                 ? *encode_with_metadata(OutputCodec::Jpeg, std::nullopt, kept.exif, image_, quality, halved)
                 : *encode_image(image_, OutputCodec::Jpeg, quality, halved);
    };
    auto search = [&](std::uint64_t target) {
      return with_metadata ? encode_kept_to_target_size(image_, OutputCodec::Jpeg, kept, 100, target, halved)
                           : encode_to_target_size(image_, OutputCodec::Jpeg, 100, target, halved);
    };
    std::vector<std::size_t> sizes(101);
    for (int q = 1; q <= 100; ++q) sizes[q] = at(q).size();
    for (int q : {40, 89, 90, 95, 99}) {
      const std::uint64_t target = (sizes[q] + sizes[q + 1]) / 2;
      int best = 1;
      for (int r = 1; r <= 100; ++r) {
        if (sizes[r] <= target) best = r;
      }
      auto found = search(target);
      ASSERT_TRUE(found.has_value()) << found.error();
      EXPECT_EQ(*found, at(best)) << "target between " << q << " and " << q + 1;
    }
  }
}

TEST_F(TargetSizeTest, MetadataPathTextsAndNoUpperBound) {
  KeptMetadata kept;
  kept.icc_profile = testing::with_icc_colour_space(std::vector<std::uint8_t>(3000, 7));
  const auto png = encode_with_metadata(OutputCodec::Png, kept.icc_profile, std::nullopt, image_, 85);
  // A PNG with metadata passes when its first encoding fits, and fails when it does not.
  EXPECT_EQ(*encode_kept_to_target_size(image_, OutputCodec::Png, kept, 85, png->size()), *png);
  auto too_big = encode_kept_to_target_size(image_, OutputCodec::Png, kept, 85, png->size() - 1);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), "Target size requires JPEG or WebP");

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
