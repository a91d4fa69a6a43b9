/*
 * Makes ICC profiles with Little CMS whose colour tables are filled by calling a function at every
 * grid point. Each builder starts from a bare Lab profile, samples its tables, wraps them in
 * pipelines, writes those as tags and then serialises the profile. The success of the tag writes
 * is carried along to the last step, which closes the profile either way and gives empty bytes on
 * failure.
 */
#include "testing/lut_profile.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>

namespace velmora::testing {

namespace {

// Takes over the profile and closes it on every path, so callers must not use it afterwards.
std::vector<std::uint8_t> saved(cmsHPROFILE profile, bool written) {
  std::vector<std::uint8_t> bytes;
  cmsUInt32Number size = 0;
  // With no buffer, the first call only reports the size needed; the second fills the bytes.
  if (written && cmsSaveProfileToMem(profile, nullptr, &size)) {
    bytes.resize(size);
    if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) bytes.clear();
  }
  cmsCloseProfile(profile);
  return bytes;
}

// A table between curves that are left as they are, as version 4 wants them on both sides.
cmsPipeline* table_pipeline(cmsStage* table, cmsUInt32Number inputs, cmsUInt32Number outputs) {
  // The pipeline owns the stages inserted into it, so callers free the pipeline and never the
  // table itself.
  cmsPipeline* lut = cmsPipelineAlloc(nullptr, inputs, outputs);
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, inputs, nullptr));
  cmsPipelineInsertStage(lut, cmsAT_END, table);
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, outputs, nullptr));
  return lut;
}

}  // namespace

cmsHPROFILE lab_profile(cmsProfileClassSignature kind, cmsColorSpaceSignature device) {
  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  // Set before any tag is written, because Little CMS chooses the form in which a tag is stored by
  // the profile's version.
  cmsSetProfileVersion(profile, 4.3);
  cmsSetDeviceClass(profile, kind);
  cmsSetColorSpace(profile, device);
  cmsSetPCS(profile, cmsSigLabData);
  cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  return profile;
}

std::vector<std::uint8_t> rgb_lut_profile(unsigned points, std::span<const std::uint8_t> source,
                                          const char* description) {
  cmsHPROFILE from = source.empty()
                         ? cmsCreate_sRGBProfile()
                         : cmsOpenProfileFromMem(source.data(), static_cast<cmsUInt32Number>(source.size()));
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  cmsHTRANSFORM to_lab =
      from && lab ? cmsCreateTransform(from, TYPE_RGB_16, lab, TYPE_Lab_16, INTENT_PERCEPTUAL, 0) : nullptr;
  // A transform does not need its profiles once created, so both can be closed here, whether or
  // not it succeeded.
  if (from) cmsCloseProfile(from);
  if (lab) cmsCloseProfile(lab);
  if (!to_lab) return {};
  cmsHPROFILE profile = lab_profile(cmsSigInputClass, cmsSigRgbData);
  // Allocated without values and filled by the sampling below. 100 points give 100³ nodes of three
  // 16-bit values, 6,000,000 bytes.
  cmsStage* clut = cmsStageAllocCLut16bit(nullptr, points, 3, 3, nullptr);
  cmsStageSampleCLut16bit(
      clut,
      [](const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) -> cmsInt32Number {
        cmsDoTransform(static_cast<cmsHTRANSFORM>(cargo), in, out, 1);
        return TRUE;
      },
      to_lab, 0);
  cmsPipeline* lut = table_pipeline(clut, 3, 3);
  // Writing a tag stores a copy, so the pipeline can be freed straight after.
  bool written = cmsWriteTag(profile, cmsSigAToB0Tag, lut);
  cmsPipelineFree(lut);
  // Only now, since the sampling above called this transform for each node.
  cmsDeleteTransform(to_lab);
  if (description) {
    for (const auto& [tag, text] : {std::pair{cmsSigProfileDescriptionTag, description},
                                    std::pair{cmsSigCopyrightTag, "No copyright, use freely"}}) {
      cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
      // After a failure the remaining texts are skipped, but each mlu is still freed.
      written = written && cmsMLUsetASCII(mlu, "en", "US", text) && cmsWriteTag(profile, tag, mlu);
      cmsMLUfree(mlu);
    }
  }
  return saved(profile, written);
}

std::vector<std::uint8_t> cmyk_lut_profile(unsigned points) {
  cmsHPROFILE profile = lab_profile(cmsSigOutputClass, cmsSigCmykData);
  cmsStage* to_lab = cmsStageAllocCLut16bit(nullptr, points, 4, 3, nullptr);
  cmsStageSampleCLut16bit(
      to_lab,
      [](const cmsUInt16Number in[], cmsUInt16Number out[], void*) -> cmsInt32Number {
        double ink[4];
        // An exponent below 1 darkens the midtones and keeps the ends: half ink counts as 0.5^0.8,
        // about 0.57.
        for (int i = 0; i < 4; ++i) ink[i] = std::pow(in[i] / 65535.0, 0.8);
        const double k = 1.0 - 0.92 * ink[3];
        // Inks overlap, so sums can fall below zero: full magenta and yellow give 1 - 0.20 - 0.90
        // = -0.10 for blue, clamped to 0.
        const double r = std::clamp((1.0 - 0.95 * ink[0] - 0.05 * ink[1]) * k, 0.0, 1.0);
        const double g = std::clamp((1.0 - 0.10 * ink[0] - 0.90 * ink[1] - 0.05 * ink[2]) * k, 0.0, 1.0);
        const double b = std::clamp((1.0 - 0.20 * ink[1] - 0.90 * ink[2]) * k, 0.0, 1.0);
        // Linear RGB to XYZ under D50. With no ink r, g and b are 1 and the rows sum to about the
        // D50 white, so bare paper comes out near Lab 100, 0, 0.
        const cmsCIEXYZ xyz = {0.4361 * r + 0.3851 * g + 0.1431 * b, 0.2225 * r + 0.7169 * g + 0.0606 * b,
                               0.0139 * r + 0.0971 * g + 0.7141 * b};
        cmsCIELab lab;
        cmsXYZ2Lab(cmsD50_XYZ(), &lab, &xyz);
        cmsFloat2LabEncoded(out, &lab);
        return TRUE;
      },
      nullptr, 0);
  // Lab to inks, roughly: grey by lightness, what a conversion to sRGB never reads.
  cmsStage* to_inks = cmsStageAllocCLut16bit(nullptr, points, 3, 4, nullptr);
  cmsStageSampleCLut16bit(
      to_inks,
      [](const cmsUInt16Number in[], cmsUInt16Number out[], void*) -> cmsInt32Number {
        // Only lightness is read. Black (0) gives 80% of the three colours and full black ink;
        // white gives no ink.
        const double dark = 1.0 - in[0] / 65535.0;
        for (int i = 0; i < 3; ++i) out[i] = static_cast<cmsUInt16Number>(dark * 0.8 * 65535);
        out[3] = static_cast<cmsUInt16Number>(dark * dark * 65535);
        return TRUE;
      },
      nullptr, 0);
  cmsPipeline* a2b = table_pipeline(to_lab, 4, 3);
  cmsPipeline* b2a = table_pipeline(to_inks, 3, 4);
  // Both tables must be written for the profile to count; otherwise saved returns empty bytes.
  const bool written = cmsWriteTag(profile, cmsSigAToB0Tag, a2b) && cmsWriteTag(profile, cmsSigBToA0Tag, b2a);
  cmsPipelineFree(a2b);
  cmsPipelineFree(b2a);
  return saved(profile, written);
}

}  // namespace velmora::testing
