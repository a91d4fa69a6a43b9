/*
 * Checks the metadata selection against small files encoded on the spot: a JPEG with a profile and
 * EXIF orientation 6, the same JPEG with an XMP segment spliced in, and a PNG with neither. The
 * fixture writes them into a temporary folder before each test, and the tests vary only the
 * runtime options or the path.
 */
#include "core/engine/metadata_rules.h"

#include <gtest/gtest.h>

#include "core/engine/codecs/encode.h"
#include "core/engine/codecs/exif.h"
#include "core/engine/test_images.h"
#include "core/model/defaults.h"
#include "testing/temp_folder.h"

namespace velmora::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes exif_with_orientation(std::uint16_t o) {
  // The cast keeps the low byte of `o` alone, so this helper suits values up to 255; the tests use
  // 6.
  return {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 1, 0x12, 0, 3, 0, 0, 0, 1, 0, static_cast<std::uint8_t>(o),
          0,   0,   0, 0,  0, 0};
}

class MetadataRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const DecodedImage image = testing::pattern_image(16, 16, PixelLayout::Rgb8);
    icc_ = testing::with_icc_colour_space(Bytes(300, 0x5A));
    photo_ = dir_.write("photo.jpeg",
                        *encode_with_metadata(OutputCodec::Jpeg, icc_, exif_with_orientation(6), image, 80));
    plain_ = dir_.write("plain.png", *encode_image(image, OutputCodec::Png, 80));
    // The same photo with an XMP packet after SOI.
    Bytes jpeg = *encode_with_metadata(OutputCodec::Jpeg, icc_, exif_with_orientation(6), image, 80);
    // The length is given because the literal holds a NUL at which a plain C-string constructor
    // would stop: 28 characters of name, the NUL and 4 of packet make 33.
    const std::string ns("http://ns.adobe.com/xap/1.0/\0<x/>", 33);
    // A JPEG segment length counts its own two bytes, hence 33 + 2 = 35. The literal's last byte,
    // 0, is the high half of that length, so this form works only up to 255.
    const std::string segment = std::string("\xFF\xE1\0", 3) + static_cast<char>(ns.size() + 2) + ns;
    const Bytes app1(segment.begin(), segment.end());
    // Offset 2 is just past the two-byte SOI marker, which has to stay first.
    jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
    xmp_ = dir_.write("xmp.jpeg", jpeg);
  }

  static RuntimeOptions options(const char* metadata, bool preserve_profile) {
    RuntimeOptions o = default_runtime_options();
    o.metadata = metadata;
    o.preserveColorProfile = preserve_profile;
    return o;
  }

  velmora::testing::TempFolder dir_;
  Bytes icc_;
  std::string photo_, plain_, xmp_;
};

// The profile follows its flag except under "none", which overrides it, while EXIF depends on
// "all" alone and ignores the flag.
TEST_F(MetadataRulesTest, WhatEachSettingKeeps) {
  struct Case {
    const char* metadata;
    bool preserve_profile;
    bool icc;
    bool exif;
  } cases[] = {{"none", true, false, false},   {"none", false, false, false}, {"basic", true, true, false},
               {"basic", false, false, false}, {"all", true, true, true},     {"all", false, false, true}};
  for (const Case& c : cases) {
    auto kept = select_kept_metadata(photo_, options(c.metadata, c.preserve_profile));
    ASSERT_TRUE(kept.has_value()) << kept.error();
    EXPECT_EQ(kept->icc_profile.has_value(), c.icc) << c.metadata << " " << c.preserve_profile;
    EXPECT_EQ(kept->exif.has_value(), c.exif) << c.metadata << " " << c.preserve_profile;
    if (c.icc) {
      EXPECT_EQ(*kept->icc_profile, icc_);
    }
  }
}

// The first check relies on the default options having preserveOrientation set: the source's 6
// comes out as 1.
TEST_F(MetadataRulesTest, OrientationIsResetOnlyWhenThePixelsWereTurned) {
  RuntimeOptions o = options("all", false);
  EXPECT_EQ(exif_orientation(*select_kept_metadata(photo_, o)->exif), 1);
  o.preserveOrientation = false;
  EXPECT_EQ(exif_orientation(*select_kept_metadata(photo_, o)->exif), 6);
}

TEST_F(MetadataRulesTest, XmpIsRefusedOnlyWhenEverythingIsToBeKept) {
  auto all = select_kept_metadata(xmp_, options("all", true));
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error(),
            "This encoder cannot preserve every XMP/IPTC field. Choose Basic metadata or retain the original "
            "format "
            "losslessly.");
  // With "basic" the XMP is dropped silently and the profile is still kept.
  auto basic = select_kept_metadata(xmp_, options("basic", true));
  ASSERT_TRUE(basic.has_value());
  EXPECT_TRUE(basic->icc_profile);
}

TEST_F(MetadataRulesTest, TheSourceIsOpenedOnlyWhenSomethingCouldBeKept) {
  // No file is written under this name, so a success below shows that the source was not opened.
  const std::string vanished = dir_.path() + "/gone.png";
  auto nothing = select_kept_metadata(vanished, options("basic", false));
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->empty());
  // preserveColorProfile with "none" still opens the file, although it keeps nothing.
  auto opened = select_kept_metadata(vanished, options("none", true));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "No such file or directory (os error 2)");
  auto plain = select_kept_metadata(plain_, options("all", true));
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->empty());
}

}  // namespace
}  // namespace velmora::engine
