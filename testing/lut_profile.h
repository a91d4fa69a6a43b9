#pragma once
// Test and benchmark helper (without GoogleTest): an RGB input profile whose A2B0 is a real colour
// table, made with Little CMS.

#include <cstdint>
#include <span>
#include <vector>

namespace velmora::testing {

// The ICC bytes of an RGB profile whose A2B0 samples the conversion from `source` (an RGB
// profile's bytes; sRGB when empty) to Lab on a grid of `points` an axis: 100 points make a table
// of 6 MB. Empty when Little CMS cannot build it.
std::vector<std::uint8_t> rgb_lut_profile(unsigned points, std::span<const std::uint8_t> source = {});

}  // namespace velmora::testing
