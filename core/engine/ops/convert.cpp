/*
 * Converts images between pixel layouts, which differ in sample type and in channel count.
 * convert_layout picks the source type, convert_from the target type, and convert_pixels then
 * handles the channels for that pair of types. The named helpers at the end only choose the target
 * layout.
 */
#include "core/engine/ops/convert.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace velmora::engine {

namespace {

// Sample conversions between the three sample types.
inline std::uint8_t to_u8(std::uint8_t v) {
  return v;
}
inline std::uint8_t to_u8(std::uint16_t v) {
  // Adding 32767, half the divisor, rounds to the nearest value: 128 gives 0 and 129 gives 1. The
  // largest sum is about 16.7 million and fits in 32 bits.
  return static_cast<std::uint8_t>((std::uint32_t{v} * 255 + 32767) / 65535);
}
inline std::uint8_t to_u8(float v) {
  const float c = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;  // NaN becomes 0
  return static_cast<std::uint8_t>(std::round(c * 255.0f));
}
inline std::uint16_t to_u16(std::uint8_t v) {
  // 255 × 257 = 65535, so the full range is reached, and converting back to 8 bits returns the
  // same value.
  return static_cast<std::uint16_t>(v * 257);
}
inline std::uint16_t to_u16(std::uint16_t v) {
  return v;
}
inline std::uint16_t to_u16(float v) {
  // Clamped before the cast, because converting a NaN or an out-of-range float to an integer is
  // undefined.
  const float c = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
  return static_cast<std::uint16_t>(std::round(c * 65535.0f));
}
inline float to_f32(std::uint8_t v) {
  return static_cast<float>(v) / 255.0f;
}
inline float to_f32(std::uint16_t v) {
  return static_cast<float>(v) / 65535.0f;
}
inline float to_f32(float v) {
  // Not clamped, so floats outside 0..1 survive a change between two float layouts.
  return v;
}

template <typename Out, typename In>
Out convert_sample(In v) {
  if constexpr (std::is_same_v<Out, std::uint8_t>) {
    return to_u8(v);
  } else if constexpr (std::is_same_v<Out, std::uint16_t>) {
    return to_u16(v);
  } else {
    return to_f32(v);
  }
}

template <typename T>
constexpr T opaque() {
  if constexpr (std::is_same_v<T, float>) {
    return 1.0f;
  } else {
    return std::numeric_limits<T>::max();
  }
}

// One or two channels mean grey, three or four mean colour, and an even count means that alpha
// comes last. In and Out must match the sample types of the two layouts, as the pointers advance
// in those units.
template <typename In, typename Out>
void convert_pixels(const DecodedImage& src, DecodedImage& dst) {
  const int ci = channel_count(src.layout);
  const int co = channel_count(dst.layout);
  const std::size_t n = static_cast<std::size_t>(src.width) * src.height;
  const In* in = src.samples<In>();
  Out* out = dst.samples<Out>();
  const bool grey_in = ci <= 2;
  const bool grey_out = co <= 2;
  for (std::size_t i = 0; i < n; ++i, in += ci, out += co) {
    if (grey_in == grey_out) {
      const int colour = grey_in ? 1 : 3;
      for (int c = 0; c < colour; ++c) out[c] = convert_sample<Out>(in[c]);
    } else if (grey_in) {
      // Converted once and written three times, so the grey stays neutral.
      const Out v = convert_sample<Out>(in[0]);
      out[0] = v;
      out[1] = v;
      out[2] = v;
    } else {
      // Colour to grey: Rec. 709 luma (only the reverse widenings of convert_layout reach this).
      const float l = 0.2126f * to_f32(in[0]) + 0.7152f * to_f32(in[1]) + 0.0722f * to_f32(in[2]);
      out[0] = convert_sample<Out>(l);
    }
    // Alpha is scaled like a colour sample, or set to opaque if the source has none. A target
    // without alpha drops it with no blending, so transparent pixels keep their stored colour.
    if (co % 2 == 0) out[co - 1] = ci % 2 == 0 ? convert_sample<Out>(in[ci - 1]) : opaque<Out>();
  }
}

template <typename In>
void convert_from(const DecodedImage& src, DecodedImage& dst) {
  switch (sample_type(dst.layout)) {
    case SampleType::U8: convert_pixels<In, std::uint8_t>(src, dst); break;
    case SampleType::U16: convert_pixels<In, std::uint16_t>(src, dst); break;
    case SampleType::F32: convert_pixels<In, float>(src, dst); break;
  }
}

}  // namespace

DecodedImage convert_layout(const DecodedImage& image, PixelLayout layout) {
  // The caller gets an image of its own here too, with the samples unchanged.
  if (image.layout == layout) return image;
  DecodedImage out = make_image(image.width, image.height, layout);
  switch (sample_type(image.layout)) {
    case SampleType::U8: convert_from<std::uint8_t>(image, out); break;
    case SampleType::U16: convert_from<std::uint16_t>(image, out); break;
    case SampleType::F32: convert_from<float>(image, out); break;
  }
  return out;
}

DecodedImage to_rgb8(const DecodedImage& image) {
  return convert_layout(image, PixelLayout::Rgb8);
}
DecodedImage to_rgba8(const DecodedImage& image) {
  return convert_layout(image, PixelLayout::Rgba8);
}
DecodedImage to_8bit(const DecodedImage& image) {
  // Keeps the channel count and changes only the sample type, so grey stays grey and alpha is
  // kept.
  const int channels = channel_count(image.layout);
  return convert_layout(image, channels == 1   ? PixelLayout::L8
                               : channels == 2 ? PixelLayout::La8
                               : channels == 3 ? PixelLayout::Rgb8
                                               : PixelLayout::Rgba8);
}

}  // namespace velmora::engine
