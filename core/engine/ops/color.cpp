/*
 * Changes brightness, contrast, saturation, exposure and gamma, each time on a copy of the image.
 * Brightness and contrast run in the image's own sample type: by_sample_type picks the type from
 * the layout and map_colour_samples walks the pixels, leaving alpha out. The joint adjustment
 * converts to 8-bit RGBA first and then works in place on that copy.
 */
#include "core/engine/ops/color.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "core/engine/ops/convert.h"

namespace velmora::engine {

namespace {

// Applies fn to every colour sample (not alpha) of a copy of the image.
template <typename T, typename Fn>
DecodedImage map_colour_samples(const DecodedImage& image, Fn fn) {
  // T has to be the sample type of the image's layout, which by_sample_type ensures; `p` steps
  // through the buffer in units of T.
  DecodedImage out = image;
  const int channels = channel_count(image.layout);
  const int colour = has_alpha(image.layout) ? channels - 1 : channels;
  const std::size_t n = static_cast<std::size_t>(image.width) * image.height;
  T* p = out.samples<T>();
  for (std::size_t i = 0; i < n; ++i, p += channels) {
    for (int c = 0; c < colour; ++c) p[c] = fn(p[c]);
  }
  return out;
}

template <typename Fn>
DecodedImage by_sample_type(const DecodedImage& image, Fn&& fn) {
  switch (sample_type(image.layout)) {
    case SampleType::U8: return fn.template operator()<std::uint8_t>();
    case SampleType::U16: return fn.template operator()<std::uint16_t>();
    default: return fn.template operator()<float>();
  }
}

template <typename T>
constexpr float sample_max() {
  if constexpr (std::is_same_v<T, float>) {
    return 1.0f;
  } else {
    return static_cast<float>(std::numeric_limits<T>::max());
  }
}

}  // namespace

DecodedImage brighten(const DecodedImage& image, std::int32_t n) {
  return by_sample_type(image, [&]<typename T>() {
    if constexpr (std::is_same_v<T, float>) {
      const float add = static_cast<float>(n) / 255.0f;
      return map_colour_samples<T>(image, [add](float v) { return std::clamp(v + add, 0.0f, 1.0f); });
    } else {
      // n counts 8-bit steps: 257 of them per step in 16 bits.
      const std::int64_t max = std::numeric_limits<T>::max();
      // 65535 / 255 = 257, so n = 10 adds 2570 in 16 bits and 10 in 8 bits. The 64-bit sum cannot
      // overflow before it is clamped.
      const std::int64_t add = std::int64_t{n} * (max / 255);
      return map_colour_samples<T>(image, [add, max](T v) {
        return static_cast<T>(std::clamp<std::int64_t>(std::int64_t{v} + add, 0, max));
      });
    }
  });
}

DecodedImage adjust_contrast(const DecodedImage& image, float c) {
  // Samples move away from or towards the middle of the range. For c = 20, p = 1.44 and an 8-bit
  // 200 becomes 231; for c = −100, p = 0 and every 8-bit sample becomes 127.
  const float q = (100.0f + c) / 100.0f;
  const float p = q * q;
  return by_sample_type(image, [&]<typename T>() {
    constexpr float max = sample_max<T>();
    return map_colour_samples<T>(image, [p, max](T v) {
      const float r = ((static_cast<float>(v) / max - 0.5f) * p + 0.5f) * max;
      return static_cast<T>(std::clamp(r, 0.0f, max));
    });
  });
}

DecodedImage adjust_colour(const DecodedImage& image, float saturation, float gamma, float exposure) {
  DecodedImage out = to_rgba8(image);
  const float s = saturation / 100.0f + 1.0f;
  const float k = std::pow(2.0f, exposure);
  // A gamma above 1 brightens: with gamma 2 and the other settings neutral, a grey of 64 becomes
  // 127. Gamma must not be zero.
  const float e = 1.0f / gamma;
  std::uint8_t* p = out.pixels.data();
  const std::size_t n = static_cast<std::size_t>(out.width) * out.height;
  for (std::size_t i = 0; i < n; ++i, p += 4) {
    // All three channels are read before the inner loop overwrites them, so each channel uses the
    // same luma.
    const float r = p[0], g = p[1], b = p[2];
    const float l = (0.7152f * g + 0.2126f * r) + 0.0722f * b;
    for (int c = 0; c < 3; ++c) {
      // The lower bound of 0 is needed before std::pow, which gives NaN for a negative base with a
      // fractional exponent. A strong saturation can push a channel below zero.
      float v = std::max(((static_cast<float>(p[c]) - l) * s + l) / 255.0f, 0.0f) * k;
      v = std::pow(v, e);
      p[c] = static_cast<std::uint8_t>(std::min(std::max(v * 255.0f, 0.0f), 255.0f));
    }
  }
  return out;
}

}  // namespace velmora::engine
