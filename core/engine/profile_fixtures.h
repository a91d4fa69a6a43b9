#pragma once
// Colour profiles that the tests make with Little CMS: wide-gamut RGB spaces, grey of any curve and
// a CMYK press modelled from its inks, as the bytes of ICC files.

#include <lcms2.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace velmora::engine::testing {

// The profile's ICC bytes; the profile is closed.
std::vector<std::uint8_t> saved_profile(cmsHPROFILE profile);

// sRGB's tone curve (the caller frees it).
cmsToneCurve* srgb_curve();

std::vector<std::uint8_t> display_p3_profile();
std::vector<std::uint8_t> adobe_rgb_profile();
std::vector<std::uint8_t> prophoto_rgb_profile();
// Grey with `curve` (which is freed), white D50.
std::vector<std::uint8_t> grey_profile(cmsToneCurve* curve);
// A press-like CMYK profile from a model of its inks: each ink's dot gain, a black that is not quite
// black and a little of every ink in the others, sampled into a 9-point table (CMYK to Lab).
std::vector<std::uint8_t> cmyk_profile();

// A CMYK profile of the same inks with two tables: its perceptual one (A2B0) shows every colour a
// little lighter than its colorimetric one (A2B1). Either may be left out.
std::vector<std::uint8_t> cmyk_profile_with_tables(bool perceptual, bool colorimetric);

// `profile` with a tag of zeros added (a private one unless `tag` says, such as cmsSigCharTargetTag
// for measurement data), so that the whole is at least `size` bytes.
std::vector<std::uint8_t> padded_profile(const std::vector<std::uint8_t>& profile, std::size_t size,
                                         cmsTagSignature tag = static_cast<cmsTagSignature>(0x7a65726f));
// An RGB profile whose A2B0 is a 2-point colour table between curves: a lut16 (mft2) for version 2,
// a lutAtoB (mAB) for version 4; its A2B0 claims `grid` points an axis where the data holds 2.
std::vector<std::uint8_t> rgb_table_profile(double version, std::uint8_t grid = 2);

// The colours of `pixels` pixels as a viewer shows them, in Lab (D50): `samples` of Little CMS's
// `format` through `profile` (sRGB when there is none) by `intent`, with black-point compensation.
std::vector<cmsCIELab> lab_of(const void* samples, std::size_t pixels, cmsUInt32Number format,
                              const std::optional<std::vector<std::uint8_t>>& profile,
                              cmsUInt32Number intent = INTENT_RELATIVE_COLORIMETRIC);

}  // namespace velmora::engine::testing
