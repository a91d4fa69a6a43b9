#include "core/engine/codecs/colour_profile.h"

#include <lcms2.h>

#include <cstring>
#include <vector>

#include "core/png_optimiser/srgb_profile.h"

namespace velmora::engine {

namespace {

struct ProfileCloser {
  void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

struct CurveFree {
  void operator()(cmsToneCurve* curve) const { cmsFreeToneCurve(curve); }
};
using Curve = std::unique_ptr<cmsToneCurve, CurveFree>;

constexpr cmsCIExyY kD65 = {0.3127, 0.3290, 1.0};

Profile open_profile(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return nullptr;
  return Profile(cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size())));
}

Curve srgb_curve() {
  const cmsFloat64Number params[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  return Curve(cmsBuildParametricToneCurve(nullptr, 4, params));
}

Profile srgb_grey_profile() {
  Curve curve = srgb_curve();
  return Profile(cmsCreateGrayProfile(&kD65, curve.get()));
}

// An RGB space with sRGB's primaries and a grey profile's curve on every channel: what grey pixels
// of that profile become when they are expanded to RGB.
Profile rgb_with_grey_curve(cmsHPROFILE grey) {
  auto* curve = static_cast<cmsToneCurve*>(cmsReadTag(grey, cmsSigGrayTRCTag));
  if (!curve) return nullptr;
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* curves[3] = {curve, curve, curve};
  return Profile(cmsCreateRGBProfile(&kD65, &primaries, curves));
}

cmsUInt32Number lcms_format(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::L8: return TYPE_GRAY_8;
    case PixelLayout::La8: return TYPE_GRAYA_8;
    case PixelLayout::Rgb8: return TYPE_RGB_8;
    case PixelLayout::Rgba8: return TYPE_RGBA_8;
    case PixelLayout::L16: return TYPE_GRAY_16;
    case PixelLayout::La16: return TYPE_GRAYA_16;
    case PixelLayout::Rgb16: return TYPE_RGB_16;
    case PixelLayout::Rgba16: return TYPE_RGBA_16;
    case PixelLayout::Rgb32F: return TYPE_RGB_FLT;
    case PixelLayout::Rgba32F: return TYPE_RGBA_FLT;
    case PixelLayout::L32F: return TYPE_GRAY_FLT;
    case PixelLayout::La32F: return TYPE_GRAYA_FLT;
  }
  return TYPE_RGB_8;
}

std::optional<ColourTransform> make_transform(cmsHPROFILE from, cmsUInt32Number in_format, cmsHPROFILE to,
                                              cmsUInt32Number out_format) {
  if (!from || !to) return std::nullopt;
  cmsHTRANSFORM transform = cmsCreateTransform(from, in_format, to, out_format, INTENT_RELATIVE_COLORIMETRIC,
                                               cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_COPY_ALPHA);
  if (!transform) return std::nullopt;
  return ColourTransform(transform);
}

// True when the transform leaves 8-bit ramps of `channels` samples as they are: grey, and for RGB
// each primary on its own.
bool keeps_ramps(const ColourTransform& transform, int channels) {
  std::vector<std::uint8_t> ramps;
  for (int part = 0; part < (channels == 1 ? 1 : 4); ++part) {
    for (int v = 0; v < 256; ++v) {
      for (int c = 0; c < channels; ++c)
        ramps.push_back(static_cast<std::uint8_t>(part == 0 || part == c + 1 ? v : 0));
    }
  }
  std::vector<std::uint8_t> out(ramps.size());
  transform.run(ramps.data(), out.data(), static_cast<std::uint32_t>(ramps.size() / channels));
  return out == ramps;
}

}  // namespace

void ColourTransform::Deleter::operator()(void* transform) const {
  cmsDeleteTransform(transform);
}

void ColourTransform::run(const void* in, void* out, std::uint32_t pixels) const {
  cmsDoTransform(transform_.get(), in, out, pixels);
}

ProfileSpace profile_space(std::span<const std::uint8_t> profile) {
  if (profile.size() < 20) return ProfileSpace::Other;
  const char* space = reinterpret_cast<const char*>(profile.data() + 16);
  if (std::memcmp(space, "RGB ", 4) == 0) return ProfileSpace::Rgb;
  if (std::memcmp(space, "GRAY", 4) == 0) return ProfileSpace::Grey;
  if (std::memcmp(space, "CMYK", 4) == 0) return ProfileSpace::Cmyk;
  return ProfileSpace::Other;
}

bool describes_srgb(std::span<const std::uint8_t> profile) {
  if (png::is_standard_srgb_profile(profile)) return true;
  const ProfileSpace space = profile_space(profile);
  if (space != ProfileSpace::Rgb && space != ProfileSpace::Grey) return false;
  const bool grey = space == ProfileSpace::Grey;
  const auto transform = srgb_transform(profile, grey ? PixelLayout::L8 : PixelLayout::Rgb8);
  return !transform || keeps_ramps(*transform, grey ? 1 : 3);
}

std::optional<ColourTransform> srgb_transform(std::span<const std::uint8_t> profile, PixelLayout layout) {
  Profile from = open_profile(profile);
  if (!from) return std::nullopt;
  const cmsColorSpaceSignature space = cmsGetColorSpace(from.get());
  const bool grey_pixels = channel_count(layout) <= 2;
  const cmsUInt32Number format = lcms_format(layout);
  if (space == cmsSigRgbData) {
    if (grey_pixels) return std::nullopt;
    Profile srgb(cmsCreate_sRGBProfile());
    return make_transform(from.get(), format, srgb.get(), format);
  }
  if (space != cmsSigGrayData) return std::nullopt;
  if (grey_pixels) {
    Profile srgb_grey = srgb_grey_profile();
    return make_transform(from.get(), format, srgb_grey.get(), format);
  }
  Profile expanded = rgb_with_grey_curve(from.get());
  Profile srgb(cmsCreate_sRGBProfile());
  return make_transform(expanded.get(), format, srgb.get(), format);
}

std::optional<ColourTransform> cmyk_to_srgb(std::span<const std::uint8_t> profile, CmykSamples samples) {
  Profile from = open_profile(profile);
  if (!from || cmsGetColorSpace(from.get()) != cmsSigCmykData) return std::nullopt;
  const cmsUInt32Number format = samples == CmykSamples::Plain8      ? TYPE_CMYK_8
                                 : samples == CmykSamples::Inverted8 ? TYPE_CMYK_8_REV
                                                                     : TYPE_CMYK_16;
  Profile srgb(cmsCreate_sRGBProfile());
  return make_transform(from.get(), format, srgb.get(), TYPE_RGB_8);
}

}  // namespace velmora::engine
