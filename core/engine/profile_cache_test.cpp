// Profiles by what they cost: Little CMS is given only the tags it reads, and a profile that many
// files share is opened and its conversions built once, whatever its size, by whichever file asks
// first.

#include <gtest/gtest.h>
#include <lcms2.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "core/engine/codecs/colour_profile.h"
#include "core/engine/codecs/profile_tags.h"
#include "core/engine/profile_fixtures.h"
#include "testing/lut_profile.h"

namespace velmora::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every 8-bit sample of `channels` channels on a coarse grid, 17 steps an axis.
Bytes grid_samples(int channels) {
  Bytes out;
  std::vector<int> at(static_cast<std::size_t>(channels), 0);
  while (true) {
    for (int v : at) out.push_back(static_cast<std::uint8_t>(std::min(v * 16, 255)));
    int c = 0;
    while (c < channels && ++at[static_cast<std::size_t>(c)] == 17) at[static_cast<std::size_t>(c++)] = 0;
    if (c == channels) return out;
  }
}

// The samples through Little CMS's own transform of `profile` to sRGB (16-bit out, so that a
// difference in the tables shows).
std::vector<std::uint16_t> through_lcms(const Bytes& profile, cmsUInt32Number format, int channels) {
  cmsHPROFILE from = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  EXPECT_NE(from, nullptr);
  cmsHTRANSFORM t = cmsCreateTransform(from, format, srgb, TYPE_RGB_16, INTENT_PERCEPTUAL,
                                       cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_NOCACHE);
  cmsCloseProfile(from);
  cmsCloseProfile(srgb);
  EXPECT_NE(t, nullptr);
  if (!t) return {};
  const Bytes in = grid_samples(channels);
  std::vector<std::uint16_t> out(in.size() / static_cast<std::size_t>(channels) * 3);
  cmsDoTransform(t, in.data(), out.data(),
                 static_cast<cmsUInt32Number>(in.size() / static_cast<std::size_t>(channels)));
  cmsDeleteTransform(t);
  return out;
}

TEST(ProfileCacheTest, LittleCmsIsGivenOnlyTheTagsItReadsAndConvertsTheSame) {
  struct Case {
    const char* name;
    Bytes profile;
    cmsUInt32Number format;
    int channels;
  };
  const Case cases[] = {
      {"matrix-shaper", testing::display_p3_profile(), TYPE_RGB_8, 3},
      {"lut16", testing::rgb_table_profile(2.1), TYPE_RGB_8, 3},
      {"lutAtoB", testing::rgb_table_profile(4.3), TYPE_RGB_8, 3},
      {"grey", testing::grey_profile(testing::srgb_curve()), TYPE_GRAY_8, 1},
      {"CMYK", testing::cmyk_profile_with_tables(true, true), TYPE_CMYK_8, 4},
  };
  constexpr std::size_t kPadding = std::size_t{1} << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes padded = testing::padded_profile(c.profile, c.profile.size() + kPadding, cmsSigCharTargetTag);
    const auto cut = detail::conversion_tags_only(padded);
    ASSERT_TRUE(cut.has_value());
    EXPECT_LE(cut->size(), c.profile.size());
    EXPECT_EQ(through_lcms(*cut, c.format, c.channels), through_lcms(padded, c.format, c.channels));
    // Cut once, nothing is left to cut.
    EXPECT_FALSE(detail::conversion_tags_only(*cut).has_value());
  }
  // A tag table that points past the end is left to Little CMS as it is.
  Bytes broken = testing::padded_profile(testing::display_p3_profile(), 4096, cmsSigCharTargetTag);
  broken[128 + 4 + 8] = 0x7F;  // the first tag's offset
  EXPECT_FALSE(detail::conversion_tags_only(broken).has_value());
}

TEST(ProfileCacheTest, AProfileThatFilesShareIsBuiltOnceWhateverItsSize) {
  struct Case {
    const char* name;
    Bytes profile;
    bool cmyk;
  };
  const Case cases[] = {
      {"9.5 MiB of measurement data",
       testing::padded_profile(testing::adobe_rgb_profile(), std::size_t{19} << 19, cmsSigCharTargetTag),
       false},
      {"a 3 MiB private tag", testing::padded_profile(testing::prophoto_rgb_profile(), std::size_t{3} << 20),
       false},
      {"a 6 MB table", velmora::testing::rgb_lut_profile(100, testing::display_p3_profile()), false},
      {"a 6 MB table with a description",
       velmora::testing::rgb_lut_profile(100, testing::display_p3_profile(), "P3 as a table"), false},
      {"CMYK with 3 MiB of measurement data",
       testing::padded_profile(testing::cmyk_profile(), std::size_t{3} << 20, cmsSigCharTargetTag), true},
  };
  constexpr int kThreads = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<const ColourTransform>> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Each thread reads its own copy; half of them ask through the copy that files share, as
        // the decoders do, the others by the bytes.
        const Bytes mine = c.profile;
        if (i % 2 == 0) {
          const auto entry = cache_profile(share_profile(mine));
          got[static_cast<std::size_t>(i)] = c.cmyk ? cmyk_to_srgb(entry, CmykSamples::Inverted8)
                                                    : srgb_conversion(entry, PixelLayout::Rgb8);
        } else {
          got[static_cast<std::size_t>(i)] =
              c.cmyk ? cmyk_to_srgb(mine, CmykSamples::Inverted8) : srgb_conversion(mine, PixelLayout::Rgb8);
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_NE(got[0], nullptr);
    for (const auto& t : got) EXPECT_EQ(t, got[0]);
  }
}

}  // namespace
}  // namespace velmora::engine
