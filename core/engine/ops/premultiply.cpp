/*
 * Converts pixels to and from a wider form in which colour is multiplied by alpha, so that a
 * filter can run in between. with_alpha_layout picks the sample types and channel count at run
 * time, and both directions go through it, so they agree on the wide type and the alpha scale. The
 * whole-image functions allocate the result and pass all its pixels to the packed-pixel ones,
 * which keep no state between calls and so can work band by band.
 */
#include "core/engine/ops/premultiply.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace velmora::engine {

namespace {

// Calls fn.operator()<T, Wide, C>() for a layout with alpha: its sample type, the wider one, and its
// channel count (2 or 4).
template <typename Fn>
auto with_alpha_layout(PixelLayout layout, Fn&& fn) {
  // Any count other than 2 is taken as 4, so callers must pass a layout with alpha;
  // has_transparency checks that first.
  auto with = [&]<typename T, typename Wide>() {
    if (channel_count(layout) == 2) return fn.template operator()<T, Wide, 2>();
    return fn.template operator()<T, Wide, 4>();
  };
  switch (sample_type(layout)) {
    case SampleType::U8: return with.template operator()<std::uint8_t, std::uint16_t>();
    case SampleType::U16: return with.template operator()<std::uint16_t, float>();
    default: return with.template operator()<float, float>();
  }
}

// 8-bit alpha a is held as a·255, so that colour c·a keeps every bit.
template <typename T>
constexpr double kAlphaScale = std::is_same_v<T, std::uint8_t> ? 255.0 : 1.0;

}  // namespace

bool has_transparency(const DecodedImage& image) {
  if (!has_alpha(image.layout)) return false;
  return with_alpha_layout(image.layout, [&]<typename T, typename, int C>() {
    const T max = std::is_floating_point_v<T> ? T(1) : std::numeric_limits<T>::max();
    const T* p = image.samples<T>();
    const std::size_t n = static_cast<std::size_t>(image.width) * image.height;
    bool opaque = true;
    // Alpha is the last channel. A NaN alpha fails the comparison and counts as transparent, a
    // float above 1 counts as opaque, and an image without pixels stays opaque.
    for (std::size_t i = 0; i < n; ++i) opaque &= p[i * C + C - 1] >= max;
    return !opaque;
  });
}

PixelLayout premultiplied_layout(PixelLayout layout) {
  // Must match the Wide types with_alpha_layout passes, as buffers allocated in this layout are
  // written through them.
  return with_sample_type(layout, sample_type(layout) == SampleType::U8 ? SampleType::U16 : SampleType::F32);
}

void premultiply_pixels(PixelLayout layout, const std::uint8_t* in, std::size_t pixels, std::uint8_t* out) {
  with_alpha_layout(layout, [&]<typename T, typename Wide, int C>() {
    const std::size_t n = pixels * C;
    const T* s = reinterpret_cast<const T*>(in);
    Wide* w = reinterpret_cast<Wide*>(out);
    for (std::size_t i = 0; i < n; i += C) {
      const double a = s[i + C - 1];
      // For 8-bit samples the largest product is 255·255 = 65025, which fits 16 bits. Colour 200
      // at alpha 128 becomes 25600, with alpha held as 32640.
      for (int c = 0; c < C - 1; ++c) w[i + c] = static_cast<Wide>(s[i + c] * a);
      w[i + C - 1] = static_cast<Wide>(a * kAlphaScale<T>);
    }
  });
}

void unpremultiply_pixels(PixelLayout layout, const std::uint8_t* wide, std::size_t pixels,
                          std::uint8_t* out) {
  with_alpha_layout(layout, [&]<typename T, typename Wide, int C>() {
    auto store = [](double v) {
      if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(v);
      } else {
        // Filters with negative weights can overshoot, so the value is clamped before the cast;
        // float samples are stored unclamped.
        return static_cast<T>(std::clamp(std::round(v), 0.0, double{std::numeric_limits<T>::max()}));
      }
    };
    const std::size_t n = pixels * C;
    const Wide* s = reinterpret_cast<const Wide*>(wide);
    T* o = reinterpret_cast<T*>(out);
    for (std::size_t i = 0; i < n; i += C) {
      const double a = s[i + C - 1];
      // Testing for above 0 avoids dividing by zero and also catches negative filtered alpha. In
      // the 8-bit case 25600 / 32640 · 255 gives back 200.
      for (int c = 0; c < C - 1; ++c) o[i + c] = a > 0.0 ? store(s[i + c] / a * kAlphaScale<T>) : T(0);
      o[i + C - 1] = store(a / kAlphaScale<T>);
    }
  });
}

DecodedImage premultiplied(const DecodedImage& image) {
  DecodedImage wide = make_image(image.width, image.height, premultiplied_layout(image.layout));
  premultiply_pixels(image.layout, image.pixels.data(), static_cast<std::size_t>(image.width) * image.height,
                     wide.pixels.data());
  return wide;
}

DecodedImage unpremultiplied(const DecodedImage& wide, PixelLayout layout) {
  DecodedImage out = make_image(wide.width, wide.height, layout);
  unpremultiply_pixels(layout, wide.pixels.data(), static_cast<std::size_t>(wide.width) * wide.height,
                       out.pixels.data());
  return out;
}

}  // namespace velmora::engine
