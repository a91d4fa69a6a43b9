// What a source's ICC profile may cost, in every container and under every metadata setting: a
// profile too large or declaring too large a colour table fails the file with the text of its limit,
// read within a bounded address space; profiles inside the limits go on as before.

#include <gtest/gtest.h>
#include <lcms2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/export.h"
#include "core/engine/export_fixtures.h"
#include "core/engine/messages.h"
#include "core/engine/profile_fixtures.h"
#include "core/engine/test_images.h"
#include "testing/libtiff_file.h"
#include "testing/limited_child.h"
#include "testing/temp_folder.h"

namespace velmora::engine {
namespace {

using testing::Bytes;

constexpr std::uint32_t kWidth = 48, kHeight = 32;

// A baseline JPEG with `profile` in APP2 segments after its SOI, as many as it takes and numbered
// as a writer that does not stop at 255 would number them.
Bytes jpeg_with(const Bytes& profile) {
  const Bytes plain = testing::jpeg_bytes(kWidth, kHeight);
  Bytes out(plain.begin(), plain.begin() + 2);
  constexpr std::size_t kPart = 65519;
  const std::size_t parts = (profile.size() + kPart - 1) / kPart;
  for (std::size_t i = 0; i < parts; ++i) {
    const std::size_t n = std::min(kPart, profile.size() - i * kPart);
    const std::size_t length = n + 16;
    const std::uint8_t head[] = {0xFF, 0xE2, static_cast<std::uint8_t>(length >> 8),
                                 static_cast<std::uint8_t>(length & 0xFF)};
    out.insert(out.end(), std::begin(head), std::end(head));
    static constexpr std::string_view kMagic("ICC_PROFILE\0", 12);
    out.insert(out.end(), kMagic.begin(), kMagic.end());
    out.push_back(static_cast<std::uint8_t>(i % 255 + 1));
    out.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(parts, 255)));
    out.insert(out.end(), profile.begin() + i * kPart, profile.begin() + i * kPart + n);
  }
  out.insert(out.end(), plain.begin() + 2, plain.end());
  return out;
}

Bytes encoded_with(OutputCodec codec, const Bytes& profile) {
  auto bytes = encode_with_metadata(codec, profile, std::nullopt,
                                    testing::pattern_image(kWidth, kHeight, PixelLayout::Rgba8), 90);
  EXPECT_TRUE(bytes.has_value()) << bytes.error();
  return bytes ? std::move(*bytes) : Bytes{};
}

Bytes tiff_with(const Bytes& profile) {
  const DecodedImage image = testing::pattern_image(kWidth, kHeight, PixelLayout::Rgb8);
  return velmora::testing::libtiff_file(
      {.width = kWidth,
       .height = kHeight,
       .samples_per_pixel = 3,
       .bits = 8,
       .photometric = 2,
       .icc = profile},
      Bytes(image.pixels.data(), image.pixels.data() + image.pixels.size()));
}

struct Container {
  const char* name;
  Bytes (*make)(const Bytes& profile);
};
const Container kContainers[] = {
    {"in.jpg", jpeg_with},
    {"in.png", [](const Bytes& p) { return encoded_with(OutputCodec::Png, p); }},
    {"in.webp", [](const Bytes& p) { return encoded_with(OutputCodec::WebP, p); }},
    {"in.tif", tiff_with},
};

struct Setting {
  const char* metadata;
  bool preserve;
};
constexpr Setting kSettings[] = {{"none", false}, {"basic", true}};

// What exporting `path` comes to, run in a child of bounded memory: the failure's text, or whether
// the output carries `profile`.
std::string outcome_of(const std::string& path, const std::string& out, const Setting& setting,
                       const Bytes& profile) {
  Pipeline pipeline = testing::export_pipeline(out, "png");
  pipeline.overwrite = true;
  pipeline.runtime = default_runtime_options();
  pipeline.runtime->metadata = setting.metadata;
  pipeline.runtime->preserveColorProfile = setting.preserve;
  auto child = velmora::testing::run_in_limited_child(std::uint64_t{100} << 20, 60, [&]() -> std::string {
    auto written = process_image_file(path, pipeline);
    if (!written) return written.error();
    auto input = open_image_file(written->output);
    if (!input || !detect_format(*input)) return "output unreadable";
    auto decoder = Decoder::create(std::move(*input), DecodeLimits{});
    auto meta = decoder ? decoder->metadata() : std::unexpected(decoder.error());
    if (!meta) return "output unreadable: " + meta.error();
    return meta->icc_profile == profile ? "written with the profile" : "written without it";
  });
  return child ? *child : "child: " + child.error();
}

TEST(ProfileLimitTest, EveryContainerAndSettingMeetsTheSameLimit) {
  const std::string kept = "written with the profile", dropped = "written without it";
  struct Case {
    const char* name;
    Bytes profile;
    // Outcomes with metadata "none" and with the profile kept.
    std::string none, kept;
  };
  const std::string too_large(kIccProfileLargerThanLimit), table(kIccProfileTableLargerThanLimit);
  const Case cases[] = {
      {"64 MiB", testing::padded_profile(testing::display_p3_profile(), std::size_t{64} << 20), too_large,
       too_large},
      {"a lut16 claiming 255 points", testing::rgb_table_profile(2.1, 255), table, table},
      {"a lutAtoB claiming 255 points", testing::rgb_table_profile(4.3, 255), table, table},
      // Inside the limits.
      {"7 MiB", testing::padded_profile(testing::display_p3_profile(), std::size_t{7} << 20), dropped, kept},
      {"a lutAtoB of 2 points", testing::rgb_table_profile(4.3, 2), dropped, kept},
  };
  velmora::testing::TempFolder dir;
  const std::string out = dir.path() + "/out";
  ::mkdir(out.c_str(), 0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Container& container : kContainers) {
      SCOPED_TRACE(container.name);
      const std::string path = dir.write(container.name, container.make(c.profile));
      for (const Setting& setting : kSettings) {
        SCOPED_TRACE(setting.metadata);
        EXPECT_EQ(outcome_of(path, out, setting, c.profile), setting.preserve ? c.kept : c.none);
      }
      std::remove(path.c_str());
    }
  }
}

}  // namespace
}  // namespace velmora::engine
