/*
 * Blurs an image with a Gaussian and, for sharpening, adds each sample's difference from the blur
 * back to it. Both entry points go through dispatch, which picks the sample type; unsharp_typed
 * then copies the input and rewrites the copy row by row as blur_rows hands over blurred rows. The
 * blur reads the untouched input, so rows already rewritten do not affect later ones.
 */
#include "core/engine/ops/unsharp.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

namespace velmora::engine {

namespace {

std::vector<float> gaussian_kernel(float sigma) {
  // The weights reach three sigmas to each side, and at least one sample: sigma 1.5 gives
  // ceil(4.5) = 5, so 11 weights.
  const int radius = std::max(1, static_cast<int>(std::ceil(3.0f * sigma)));
  std::vector<float> kernel(2 * radius + 1);
  float total = 0.0f;
  for (int i = -radius; i <= radius; ++i) {
    const float v = std::exp(-static_cast<float>(i * i) / (2.0f * sigma * sigma));
    kernel[i + radius] = v;
    total += v;
  }
  // Dividing by the sum makes the weights add up to 1, so a flat area keeps its level although the
  // tails are cut off.
  for (float& v : kernel) v /= total;
  return kernel;
}

template <typename T>
T store_sample(float v) {
  if constexpr (std::is_same_v<T, float>) {
    return v;
  } else {
    const float max = static_cast<float>(std::numeric_limits<T>::max());
    // Clamped before the cast, since converting an out-of-range float to an integer type is
    // undefined.
    return static_cast<T>(std::clamp(std::round(v), 0.0f, max));
  }
}

// Blurs every sample of a w × h image of `channels` interleaved samples, row by row: each source
// row is blurred horizontally once into a ring of 2·radius + 1 rows, and each output row is the
// vertical sum over the ring, so the working memory is a few rows, not a float copy of the image.
// `emit(y, blurred_row)` receives each output row.
template <typename T, typename Emit>
void blur_rows(const T* in, std::uint32_t w, std::uint32_t h, int channels, float sigma, Emit emit) {
  const std::vector<float> kernel = gaussian_kernel(sigma);
  const int radius = static_cast<int>(kernel.size() / 2);
  const std::size_t row = static_cast<std::size_t>(w) * channels;
  const std::size_t ring_rows = kernel.size();
  std::vector<float> ring(ring_rows * row);
  // The source row each slot holds; -1 matches no row, so a slot is filled on first use.
  std::vector<std::int64_t> ring_source(ring_rows, -1);
  std::vector<float> line(static_cast<std::size_t>(w + 2 * radius) * channels);
  std::vector<float> acc(row);
  auto blur_source_row = [&](std::int64_t sy, float* dst) {
    const T* src = in + static_cast<std::size_t>(sy) * row;
    // The row with its border pixel repeated radius times on each side.
    for (int x = -radius; x < static_cast<int>(w) + radius; ++x) {
      const int cx = std::clamp(x, 0, static_cast<int>(w) - 1);
      for (int c = 0; c < channels; ++c)
        line[(x + radius) * channels + c] = static_cast<float>(src[cx * channels + c]);
    }
    std::fill(dst, dst + row, 0.0f);
    for (std::size_t k = 0; k < kernel.size(); ++k) {
      const float wk = kernel[k];
      // Shifting the padded row by k pixels lines up source pixel x + k − radius with output pixel
      // x.
      const float* s = line.data() + k * channels;
      for (std::size_t i = 0; i < row; ++i) dst[i] += s[i] * wk;
    }
  };
  for (std::uint32_t y = 0; y < h; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (int k = -radius; k <= radius; ++k) {
      const std::int64_t sy = std::clamp<std::int64_t>(std::int64_t{y} + k, 0, h - 1);
      // Any 2·radius + 1 consecutive rows fall into different slots. With radius 5, row 11 takes
      // slot 0 from row 0 at y = 6, whose window starts at row 1. Near the edges the clamp repeats
      // a row, which is then found in its slot.
      const std::size_t slot = static_cast<std::size_t>(sy) % ring_rows;
      float* blurred = ring.data() + slot * row;
      if (ring_source[slot] != sy) {
        blur_source_row(sy, blurred);
        ring_source[slot] = sy;
      }
      const float wk = kernel[k + radius];
      for (std::size_t i = 0; i < row; ++i) acc[i] += blurred[i] * wk;
    }
    emit(y, acc.data());
  }
}

template <typename T>
DecodedImage unsharp_typed(const DecodedImage& image, float sigma, std::int32_t threshold, bool blur_only) {
  DecodedImage out = image;
  const int channels = channel_count(image.layout);
  const std::size_t row = static_cast<std::size_t>(image.width) * channels;
  blur_rows(image.samples<T>(), image.width, image.height, channels, sigma,
            [&](std::uint32_t y, const float* blurred) {
              T* p = out.samples<T>() + y * row;
              for (std::size_t i = 0; i < row; ++i) {
                const T b = store_sample<T>(blurred[i]);
                if (blur_only) {
                  p[i] = b;
                  continue;
                }
                if constexpr (std::is_same_v<T, float>) {
                  const float d = p[i] - b;
                  if (std::fabs(d) > static_cast<float>(threshold)) p[i] = std::clamp(p[i] + d, 0.0f, 1.0f);
                } else {
                  const std::int64_t s = p[i];
                  const std::int64_t d = s - static_cast<std::int64_t>(b);
                  // The threshold counts in the sample's own units. In 8 bits with threshold 2, s
                  // = 250 over a blur of 230 gives 270, clamped to 255; s = 231 stays.
                  if ((d < 0 ? -d : d) > threshold) {
                    p[i] = static_cast<T>(std::clamp<std::int64_t>(s + d, 0, std::numeric_limits<T>::max()));
                  }
                }
              }
            });
  return out;
}

DecodedImage dispatch(const DecodedImage& image, float sigma, std::int32_t threshold, bool blur_only) {
  // With a width of 0 the border clamp in blur_rows would have an upper bound of -1, below its
  // lower one.
  if (image.width == 0 || image.height == 0) return image;
  switch (sample_type(image.layout)) {
    case SampleType::U8: return unsharp_typed<std::uint8_t>(image, sigma, threshold, blur_only);
    case SampleType::U16: return unsharp_typed<std::uint16_t>(image, sigma, threshold, blur_only);
    default: return unsharp_typed<float>(image, sigma, threshold, blur_only);
  }
}

}  // namespace

DecodedImage unsharp_mask(const DecodedImage& image, float sigma, std::int32_t threshold) {
  return dispatch(image, sigma, threshold, false);
}

DecodedImage gaussian_blur(const DecodedImage& image, float sigma) {
  return dispatch(image, sigma, 0, true);
}

}  // namespace velmora::engine
