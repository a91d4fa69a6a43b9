#pragma once
// Test and benchmark helper (without GoogleTest): large table profiles made with Little CMS, an RGB
// input profile whose A2B0 is a real colour table and a CMYK press profile.

#include <lcms2.h>

#include <cstdint>
#include <span>
#include <vector>

namespace velmora::testing {

// A version 4 profile from `device` colours to Lab, of the class `kind`, with no tag but its white
// point yet; the caller closes it.
cmsHPROFILE lab_profile(cmsProfileClassSignature kind, cmsColorSpaceSignature device);

// The ICC bytes of an RGB profile whose A2B0 samples the conversion from `source` (an RGB
// profile's bytes; sRGB when empty) to Lab on a grid of `points` an axis: 100 points make a table
// of 6 MB. With a `description`, also the description and copyright tags that the programs making
// profiles write. Empty when Little CMS cannot build it.
std::vector<std::uint8_t> rgb_lut_profile(unsigned points, std::span<const std::uint8_t> source = {},
                                          const char* description = nullptr);

// The ICC bytes of a CMYK output profile of a press modelled from its inks (each ink's dot gain and
// a little of it in the others), whose A2B0 (CMYK to Lab) and B2A0 tables have `points` an axis:
// 33 points make 7.4 MB. Empty when Little CMS cannot build it.
std::vector<std::uint8_t> cmyk_lut_profile(unsigned points);

}  // namespace velmora::testing
