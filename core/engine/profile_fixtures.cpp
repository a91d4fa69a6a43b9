/*
 * Builds colour profiles in memory for the tests and computes the colours that samples have under
 * a profile. The builders create a Little CMS profile, fill in its tags and hand it to one shared
 * function that serialises and closes it, so tests receive plain bytes and no handles. Curves
 * passed in are consumed: the RGB and grey builders free them after saving. Failures are reported
 * through gtest expectations, which do not stop the function, so these helpers belong inside a
 * running test.
 */
#include "core/engine/profile_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <tuple>

#include "testing/lut_profile.h"

namespace velmora::engine::testing {

using Bytes = std::vector<std::uint8_t>;

// Takes over the handle: it is closed here and must not be used afterwards. The first save, with
// no buffer, only measures; the second fills a vector of that size.
Bytes saved_profile(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  EXPECT_TRUE(cmsSaveProfileToMem(profile, nullptr, &size));
  Bytes bytes(size);
  EXPECT_TRUE(cmsSaveProfileToMem(profile, bytes.data(), &size));
  cmsCloseProfile(profile);
  return bytes;
}

cmsToneCurve* srgb_curve() {
  // The order is gamma, a, b, c, d: (a·x + b)^gamma from d upwards and c·x below. An input of 1
  // gives 1, and 0.04045 gives about 0.0031. The caller owns the returned curve.
  const cmsFloat64Number params[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  return cmsBuildParametricToneCurve(nullptr, 4, params);
}

namespace {

struct ProfileCloser {
  void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

constexpr cmsCIExyY kD65 = {0.3127, 0.3290, 1.0};
constexpr cmsCIExyY kD50 = {0.3457, 0.3585, 1.0};

// The three channels share one curve, so it is freed once, and only after the profile has been
// saved.
Bytes rgb_profile(const cmsCIExyY& white, const cmsCIExyYTRIPLE& primaries, cmsToneCurve* curve) {
  cmsToneCurve* curves[3] = {curve, curve, curve};
  Bytes bytes = saved_profile(cmsCreateRGBProfile(&white, &primaries, curves));
  cmsFreeToneCurve(curve);
  return bytes;
}

}  // namespace

Bytes display_p3_profile() {
  return rgb_profile(kD65, {{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}}, srgb_curve());
}
Bytes adobe_rgb_profile() {
  // 563 / 256 is 2.19921875, a gamma that a profile's 8.8 fixed-point field holds exactly.
  return rgb_profile(kD65, {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}},
                     cmsBuildGamma(nullptr, 563.0 / 256.0));
}
Bytes prophoto_rgb_profile() {
  return rgb_profile(kD50, {{0.7347, 0.2653, 1.0}, {0.1596, 0.8404, 1.0}, {0.0366, 0.0001, 1.0}},
                     cmsBuildGamma(nullptr, 1.8));
}
Bytes grey_profile(cmsToneCurve* curve) {
  Bytes bytes = saved_profile(cmsCreateGrayProfile(cmsD50_xyY(), curve));
  cmsFreeToneCurve(curve);
  return bytes;
}

namespace {

// The press model's table from CMYK to Lab; `lift` brings every reflectance that much towards white.
cmsPipeline* cmyk_table(double lift) {
  // Nine steps on each of four axes give 6,561 nodes. The sampler runs once per node, before this
  // function returns, so passing the address of `lift` is sound; it goes through the cargo pointer
  // because a C callback cannot capture.
  cmsStage* table = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
  auto sampler = [](const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) -> cmsInt32Number {
    const double amount = *static_cast<const double*>(cargo);
    double ink[4];
    for (int i = 0; i < 4; ++i) ink[i] = std::pow(in[i] / 65535.0, 0.8);  // dot gain
    const double k = 1.0 - 0.92 * ink[3];
    // Each ink mainly absorbs its complementary light and a little of the others. Full cyan alone
    // leaves 0.05 of red; cyan, magenta and yellow together bring green to -0.05, hence the clamp
    // below.
    const double r = (1.0 - 0.95 * ink[0] - 0.05 * ink[1]) * k;
    const double g = (1.0 - 0.10 * ink[0] - 0.90 * ink[1] - 0.05 * ink[2]) * k;
    const double b = (1.0 - 0.20 * ink[1] - 0.90 * ink[2]) * k;
    // Reflectances as linear light of D50 primaries close to sRGB's.
    auto lin = [amount](double v) { return amount + (1.0 - amount) * std::clamp(v, 0.0, 1.0); };
    // The rows add up to 0.9643, 1.0 and 0.8251, about the D50 white point, so bare paper comes
    // out near L* 100 without a tint. A lift of 0.08 raises black to 0.08 and leaves white at 1.
    const cmsCIEXYZ xyz = {0.4361 * lin(r) + 0.3851 * lin(g) + 0.1431 * lin(b),
                           0.2225 * lin(r) + 0.7169 * lin(g) + 0.0606 * lin(b),
                           0.0139 * lin(r) + 0.0971 * lin(g) + 0.7141 * lin(b)};
    cmsCIELab lab;
    cmsXYZ2Lab(cmsD50_XYZ(), &lab, &xyz);
    cmsFloat2LabEncoded(out, &lab);
    return TRUE;
  };
  EXPECT_TRUE(cmsStageSampleCLut16bit(table, sampler, &lift, 0));
  cmsPipeline* lut = cmsPipelineAlloc(nullptr, 4, 3);
  // Version 4 tables need curves on both sides of the grid: none here.
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
  // Inserted stages belong to the pipeline and go with it when the caller frees it.
  cmsPipelineInsertStage(lut, cmsAT_END, table);
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  return lut;
}

// Profile integers are big-endian. Each byte is widened before its shift, so a high first byte
// cannot land in a sign bit.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

Bytes cmyk_profile() {
  cmsHPROFILE profile = velmora::testing::lab_profile(cmsSigOutputClass, cmsSigCmykData);
  cmsPipeline* lut = cmyk_table(0.0);
  cmsWriteTag(profile, cmsSigAToB0Tag, lut);
  cmsPipelineFree(lut);
  return saved_profile(profile);
}

Bytes cmyk_profile_with_tables(bool perceptual, bool colorimetric) {
  cmsHPROFILE profile = velmora::testing::lab_profile(cmsSigOutputClass, cmsSigCmykData);
  // The perceptual table is lifted and the colorimetric one is not, so a test can tell from the
  // colours which was used. With both flags false the profile has no table.
  for (const auto& [wanted, tag, lift] :
       {std::tuple{perceptual, cmsSigAToB0Tag, 0.08}, std::tuple{colorimetric, cmsSigAToB1Tag, 0.0}}) {
    if (!wanted) continue;
    cmsPipeline* lut = cmyk_table(lift);
    cmsWriteTag(profile, tag, lut);
    cmsPipelineFree(lut);
  }
  return saved_profile(profile);
}

Bytes padded_profile(const Bytes& profile, std::size_t size, cmsTagSignature tag) {
  cmsHPROFILE h = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
  EXPECT_NE(h, nullptr);
  // The guard keeps the unsigned subtraction from wrapping when `size` is below the profile's own.
  // The result is slightly larger than `size`, as the new tag also needs a directory entry.
  const Bytes zeros(size > profile.size() ? size - profile.size() : 0);
  EXPECT_TRUE(cmsWriteRawTag(h, tag, zeros.data(), static_cast<cmsUInt32Number>(zeros.size())));
  return saved_profile(h);
}

Bytes rgb_table_profile(double version, std::uint8_t grid) {
  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(profile, version);
  cmsSetDeviceClass(profile, cmsSigDisplayClass);
  cmsSetColorSpace(profile, cmsSigRgbData);
  cmsSetPCS(profile, cmsSigLabData);
  cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  // From black to white through the grey axis: enough to be read as a table of colours.
  const cmsUInt16Number corners[8 * 3] = {0,     32768, 32768, 21845, 32768, 32768, 21845, 32768,
                                          32768, 43690, 32768, 32768, 21845, 32768, 32768, 43690,
                                          32768, 32768, 43690, 32768, 32768, 65535, 32768, 32768};
  cmsPipeline* lut = cmsPipelineAlloc(nullptr, 3, 3);
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocCLut16bit(nullptr, 2, 3, 3, corners));
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  cmsWriteTag(profile, cmsSigAToB0Tag, lut);
  cmsPipelineFree(lut);
  Bytes bytes = saved_profile(profile);
  // The grid that the A2B0 tag declares: byte 10 of a lut16, the first bytes of a lutAtoB's table.
  const std::uint32_t tags = be32(&bytes[128]);
  for (std::uint32_t i = 0; i < tags; ++i) {
    const std::uint8_t* entry = &bytes[132 + i * 12];
    if (be32(entry) != cmsSigAToB0Tag) continue;
    std::uint8_t* tag = &bytes[be32(entry + 4)];
    if (std::memcmp(tag, "mft2", 4) == 0) {
      // Only the declared grid changes; the table data still has two nodes per axis. A lut16 has
      // one count for its axes, while a lutAtoB has one per axis, found through the table offset
      // at byte 24.
      tag[10] = grid;
    } else {
      EXPECT_EQ(std::memcmp(tag, "mAB ", 4), 0);
      std::uint8_t* points = tag + be32(tag + 24);
      for (int a = 0; a < 3; ++a) points[a] = grid;
    }
  }
  return bytes;
}

// The colours of w × h pixels as a viewer shows them: `samples` (Little CMS's `format`) through the
// profile (sRGB when empty).
std::vector<cmsCIELab> lab_of(const void* samples, std::size_t pixels, cmsUInt32Number format,
                              const std::optional<Bytes>& profile, cmsUInt32Number intent) {
  Profile from(profile ? cmsOpenProfileFromMem(profile->data(), static_cast<cmsUInt32Number>(profile->size()))
                       : cmsCreate_sRGBProfile());
  EXPECT_TRUE(from);
  Profile lab(cmsCreateLab4Profile(nullptr));
  cmsHTRANSFORM t = cmsCreateTransform(from.get(), format, lab.get(), TYPE_Lab_DBL, intent,
                                       cmsFLAGS_BLACKPOINTCOMPENSATION);
  EXPECT_NE(t, nullptr);
  std::vector<cmsCIELab> out(pixels);
  // Without a transform the colours stay zero, so callers still get one entry per pixel.
  if (t) cmsDoTransform(t, samples, out.data(), static_cast<cmsUInt32Number>(pixels));
  if (t) cmsDeleteTransform(t);
  return out;
}

}  // namespace velmora::engine::testing
