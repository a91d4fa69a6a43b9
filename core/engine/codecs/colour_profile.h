#pragma once
// Colour profiles read with Little CMS: the colour space an ICC profile describes, whether its
// pixels are sRGB's already, and conversions from it into sRGB, built once per profile and kept for
// the next images that carry the same bytes (within a budget that counts what they have built).

#include <cstdint>
#include <memory>
#include <span>

#include "core/engine/codecs/shared_profile.h"
#include "core/engine/image.h"

namespace velmora::engine {

// The colour space that an ICC profile's header names (bytes 16 to 19).
enum class ProfileSpace : std::uint8_t { Other, Rgb, Grey, Cmyk };
ProfileSpace profile_space(std::span<const std::uint8_t> profile);

// True when pixels that `profile` describes look the same read as sRGB: a standard sRGB profile
// (by identity, as the PNG optimiser knows them), or an RGB or grey profile whose conversion to sRGB
// leaves every 8-bit ramp of grey and of each primary as it is. A profile that cannot be read is
// treated as sRGB, so that its pixels stay as they are.
bool describes_srgb(std::span<const std::uint8_t> profile);

// A conversion of pixels between two sample formats; it holds its own copy of what it needs and may
// run on several threads at once.
class ColourTransform {
 public:
  // Takes a Little CMS transform (cmsHTRANSFORM), which it deletes.
  explicit ColourTransform(void* transform) : transform_(transform) {}

  // 8-bit RGB or RGBA (alpha kept) between two matrix-shaper RGB spaces: each channel through its
  // curve to linear light by a table, the 3 × 3 matrix between the spaces' primaries, and sRGB's curve
  // by a fine table; many times faster than Little CMS's own path for these.
  struct MatrixShaper8;
  explicit ColourTransform(std::shared_ptr<const MatrixShaper8> fast) : fast_(std::move(fast)) {}

  // CMYK inks to 8-bit RGB through a grid of 16-bit RGB samples of the profile's conversion,
  // interpolated in four dimensions (tetrahedra in C, M and Y, linear in K).
  struct CmykGrid;
  explicit ColourTransform(std::shared_ptr<const CmykGrid> cmyk) : cmyk_(std::move(cmyk)) {}

  // `pixels` pixels from `in` to `out` (which may be the same buffer).
  void run(const void* in, void* out, std::uint32_t pixels) const;

 private:
  struct Deleter {
    void operator()(void* transform) const;
  };
  std::unique_ptr<void, Deleter> transform_;
  std::shared_ptr<const MatrixShaper8> fast_;
  std::shared_ptr<const CmykGrid> cmyk_;
};

// The conversion of pixels of `layout` that an RGB or grey `profile` describes to sRGB in the same
// layout: RGB to sRGB, grey to sRGB's grey, and a grey profile on grey pixels that the operations
// turned to RGB as an RGB space with sRGB's primaries and the grey's curve. Alpha is copied. Null when
// the profile describes sRGB, cannot be read or does not fit the layout.
std::shared_ptr<const ColourTransform> srgb_conversion(std::span<const std::uint8_t> profile,
                                                       PixelLayout layout);

// A profile as the cache of a process holds it, by the bytes that its conversions read: for a caller
// that asks for a conversion later and need not keep the profile's bytes meanwhile. Files that
// carry the same profile share it; each conversion of it is built once.
struct CachedProfile;
std::shared_ptr<CachedProfile> cache_profile(std::span<const std::uint8_t> profile);
// The same for a shared copy, by which every file that holds it finds the entry at once; the entry
// holds that copy rather than one of its own, unless the tags no conversion reads are a quarter of
// it or more.
std::shared_ptr<CachedProfile> cache_profile(const ProfileBytes& profile);
std::shared_ptr<const ColourTransform> srgb_conversion(const std::shared_ptr<CachedProfile>& profile,
                                                       PixelLayout layout);

// How a decoder holds CMYK inks: 8-bit with 0 for no ink, 8-bit inverted (255 for no ink, as Adobe
// writes JPEG), or 16-bit with 0 for no ink.
enum class CmykSamples : std::uint8_t { Plain8, Inverted8, Plain16 };

// CMYK inks that a CMYK `profile` describes to 8-bit sRGB, through the profile's perceptual table
// (relative colorimetric with black-point compensation when it has none); null when it cannot be
// used.
std::shared_ptr<const ColourTransform> cmyk_to_srgb(std::span<const std::uint8_t> profile,
                                                    CmykSamples samples);
// The same through a profile the cache holds; null for none.
std::shared_ptr<const ColourTransform> cmyk_to_srgb(const std::shared_ptr<CachedProfile>& profile,
                                                    CmykSamples samples);

}  // namespace velmora::engine
