#include "core/engine/codecs/colour_profile.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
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

struct ColourTransform::MatrixShaper8 {
  static constexpr int kSteps = 16383;  // of linear light, fine enough for sRGB's 8-bit steps near black
  int channels = 3;
  float linear[3][256];
  float matrix[3][3];
  std::uint8_t encoded[kSteps + 1];
};

namespace {

bool invert(const double m[3][3], double out[3][3]) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  if (std::fabs(det) < 1e-12) return false;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      out[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
    }
  }
  return true;
}

// The colorants of a matrix-shaper profile as the columns of its RGB-to-XYZ matrix (PCS, D50).
bool colorants(cmsHPROFILE profile, double m[3][3]) {
  const cmsTagSignature tags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
  for (int c = 0; c < 3; ++c) {
    const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, tags[c]));
    if (!xyz) return false;
    m[0][c] = xyz->X, m[1][c] = xyz->Y, m[2][c] = xyz->Z;
  }
  return true;
}

// The fast path for 8-bit RGB from a matrix-shaper profile, or nothing when the profile is not one.
std::shared_ptr<const ColourTransform::MatrixShaper8> matrix_shaper_to_srgb(cmsHPROFILE from, int channels) {
  if (!cmsIsMatrixShaper(from)) return nullptr;
  const cmsTagSignature curves[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
  auto fast = std::make_shared<ColourTransform::MatrixShaper8>();
  fast->channels = channels;
  for (int c = 0; c < 3; ++c) {
    const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(from, curves[c]));
    if (!curve) return nullptr;
    for (int v = 0; v < 256; ++v) fast->linear[c][v] = cmsEvalToneCurveFloat(curve, v / 255.0f);
  }
  Profile srgb(cmsCreate_sRGBProfile());
  double source[3][3], target[3][3], inverse[3][3];
  if (!colorants(from, source) || !colorants(srgb.get(), target) || !invert(target, inverse)) return nullptr;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      double sum = 0.0;
      for (int k = 0; k < 3; ++k) sum += inverse[r][k] * source[k][c];
      fast->matrix[r][c] = static_cast<float>(sum);
    }
  }
  for (int i = 0; i <= ColourTransform::MatrixShaper8::kSteps; ++i) {
    const double l = static_cast<double>(i) / ColourTransform::MatrixShaper8::kSteps;
    const double e = l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055;
    fast->encoded[i] = static_cast<std::uint8_t>(std::clamp(std::lround(e * 255.0), 0L, 255L));
  }
  return fast;
}

}  // namespace

void ColourTransform::Deleter::operator()(void* transform) const {
  cmsDeleteTransform(transform);
}

void ColourTransform::run(const void* in, void* out, std::uint32_t pixels) const {
  if (!fast_) {
    cmsDoTransform(transform_.get(), in, out, pixels);
    return;
  }
  const MatrixShaper8& f = *fast_;
  const auto* src = static_cast<const std::uint8_t*>(in);
  auto* dst = static_cast<std::uint8_t*>(out);
  const int n = f.channels;
  constexpr float kScale = MatrixShaper8::kSteps;
  for (std::uint32_t i = 0; i < pixels; ++i, src += n, dst += n) {
    const float r = f.linear[0][src[0]], g = f.linear[1][src[1]], b = f.linear[2][src[2]];
    if (n == 4) dst[3] = src[3];
    for (int c = 0; c < 3; ++c) {
      const float l = f.matrix[c][0] * r + f.matrix[c][1] * g + f.matrix[c][2] * b;
      dst[c] = f.encoded[static_cast<int>(std::clamp(l, 0.0f, 1.0f) * kScale + 0.5f)];
    }
  }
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
    if (layout == PixelLayout::Rgb8 || layout == PixelLayout::Rgba8) {
      if (auto fast = matrix_shaper_to_srgb(from.get(), channel_count(layout)))
        return ColourTransform(std::move(fast));
    }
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
