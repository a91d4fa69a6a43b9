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
#include "core/engine/tagged_files.h"
#include "core/engine/test_images.h"
#include "testing/libtiff_file.h"
#include "testing/limited_child.h"
#include "testing/temp_folder.h"

namespace velmora::engine {
namespace {

using testing::Bytes;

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
      {"9.5 MiB of measurement data",
       testing::padded_profile(testing::display_p3_profile(), std::size_t{19} << 19, cmsSigCharTargetTag),
       dropped, kept},
      {"30 MiB", testing::padded_profile(testing::display_p3_profile(), std::size_t{30} << 20), dropped,
       kept},
      {"a lutAtoB of 2 points", testing::rgb_table_profile(4.3, 2), dropped, kept},
  };
  velmora::testing::TempFolder dir;
  const std::string out = dir.path() + "/out";
  ::mkdir(out.c_str(), 0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const testing::TaggedContainer& container : testing::tagged_containers()) {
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
