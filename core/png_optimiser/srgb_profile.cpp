/*
 * Decides whether an ICC profile is a known sRGB one without parsing its colour data. The ID in
 * the profile header settles the matter when it is filled in; an all-zero ID falls back to a
 * CRC-32 and length lookup.
 */
#include "core/png_optimiser/srgb_profile.h"

#include <algorithm>
#include <array>

#include "core/png_optimiser/internal/deflate/deflater.h"

namespace velmora::png {
namespace {

using ProfileId = std::array<uint8_t, 16>;

constexpr std::array<ProfileId, 4> kSrgbIds = {{
    {0x29, 0xf8, 0x3d, 0xde, 0xaf, 0xf2, 0x55, 0xae, 0x78, 0x42, 0xfa, 0xe4, 0xca, 0x83, 0x39, 0x0d},
    {0x34, 0x56, 0x2a, 0xbf, 0x99, 0x4c, 0xcd, 0x06, 0x6d, 0x2c, 0x57, 0x21, 0xd0, 0xd6, 0x8c, 0x5d},
    {0xc9, 0x5b, 0xd6, 0x37, 0xe9, 0x5d, 0x8a, 0x3b, 0x0d, 0xf3, 0x8f, 0x99, 0xc1, 0x32, 0x03, 0x89},
    {0xfc, 0x66, 0x33, 0x78, 0x37, 0xe2, 0x88, 0x6b, 0xfd, 0x72, 0xe9, 0x83, 0x82, 0x28, 0xf1, 0xb8},
}};

struct CrcAndLength {
  uint32_t crc;
  std::size_t length;
};
constexpr std::array<CrcAndLength, 3> kSrgbWithoutId = {
    {{0xF29E526D, 3144}, {0x182EA552, 3144}, {0x5D5129CE, 3024}}};

}  // namespace

bool is_standard_srgb_profile(std::span<const uint8_t> profile) {
  if (profile.size() < 100) return false;
  ProfileId id;
  // The ICC header keeps the profile ID in bytes 84 to 99, hence the minimum size of 100 above.
  std::copy(profile.begin() + 84, profile.begin() + 100, id.begin());
  if (std::find(kSrgbIds.begin(), kSrgbIds.end(), id) != kSrgbIds.end()) return true;
  // A filled-in ID that is not in the table is final, so the CRC is computed only for profiles
  // without an ID.
  if (id != ProfileId{}) return false;
  const uint32_t crc = crc32(profile);
  return std::any_of(kSrgbWithoutId.begin(), kSrgbWithoutId.end(),
                     [&](const CrcAndLength& k) { return k.crc == crc && k.length == profile.size(); });
}

}  // namespace velmora::png
