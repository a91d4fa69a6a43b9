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

// The colours of `pixels` pixels as a viewer shows them, in Lab (D50): `samples` of Little CMS's
// `format` through `profile`, sRGB when there is none.
std::vector<cmsCIELab> lab_of(const void* samples, std::size_t pixels, cmsUInt32Number format,
                              const std::optional<std::vector<std::uint8_t>>& profile);

}  // namespace velmora::engine::testing
