#include "core/engine/ops/unsharp.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

namespace velmora::engine {

namespace {

std::vector<float> gaussian_kernel(float sigma) {
  const int radius = std::max(1, static_cast<int>(std::ceil(3.0f * sigma)));
  std::vector<float> kernel(2 * radius + 1);
  float total = 0.0f;
  for (int i = -radius; i <= radius; ++i) {
    const float v = std::exp(-static_cast<float>(i * i) / (2.0f * sigma * sigma));
    kernel[i + radius] = v;
    total += v;
  }
  for (float& v : kernel) v /= total;
  return kernel;
}

template <typename T>
T store_sample(float v) {
  if constexpr (std::is_same_v<T, float>) {
    return v;
  } else {
    const float max = static_cast<float>(std::numeric_limits<T>::max());
    return static_cast<T>(std::clamp(std::round(v), 0.0f, max));
  }
}

// Blurs every sample plane of a w × h image of `channels` interleaved samples into floats.
template <typename T>
std::vector<float> blur_planes(const T* in, std::uint32_t w, std::uint32_t h, int channels, float sigma) {
  const std::vector<float> kernel = gaussian_kernel(sigma);
  const int radius = static_cast<int>(kernel.size() / 2);
  const std::size_t row = static_cast<std::size_t>(w) * channels;
  std::vector<float> horizontal(row * h);
  std::vector<float> line(static_cast<std::size_t>(w + 2 * radius) * channels);
  for (std::uint32_t y = 0; y < h; ++y) {
    const T* src = in + y * row;
    // The row with its border pixel repeated radius times on each side.
    for (int x = -radius; x < static_cast<int>(w) + radius; ++x) {
      const int cx = std::clamp(x, 0, static_cast<int>(w) - 1);
      for (int c = 0; c < channels; ++c)
        line[(x + radius) * channels + c] = static_cast<float>(src[cx * channels + c]);
    }
    float* dst = horizontal.data() + y * row;
    std::fill(dst, dst + row, 0.0f);
    for (int k = 0; k < static_cast<int>(kernel.size()); ++k) {
      const float wk = kernel[k];
      const float* s = line.data() + static_cast<std::size_t>(k) * channels;
      for (std::size_t i = 0; i < row; ++i) dst[i] += s[i] * wk;
    }
  }
  std::vector<float> out(row * h, 0.0f);
  for (std::uint32_t y = 0; y < h; ++y) {
    float* dst = out.data() + y * row;
    for (int k = -radius; k <= radius; ++k) {
      const int sy = std::clamp(static_cast<int>(y) + k, 0, static_cast<int>(h) - 1);
      const float wk = kernel[k + radius];
      const float* s = horizontal.data() + static_cast<std::size_t>(sy) * row;
      for (std::size_t i = 0; i < row; ++i) dst[i] += s[i] * wk;
    }
  }
  return out;
}

template <typename T>
DecodedImage unsharp_typed(const DecodedImage& image, float sigma, std::int32_t threshold, bool blur_only) {
  DecodedImage out = image;
  const int channels = channel_count(image.layout);
  const std::vector<float> blurred =
      blur_planes(image.samples<T>(), image.width, image.height, channels, sigma);
  T* p = out.samples<T>();
  const std::size_t n = blurred.size();
  for (std::size_t i = 0; i < n; ++i) {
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
      if ((d < 0 ? -d : d) > threshold) {
        p[i] = static_cast<T>(std::clamp<std::int64_t>(s + d, 0, std::numeric_limits<T>::max()));
      }
    }
  }
  return out;
}

DecodedImage dispatch(const DecodedImage& image, float sigma, std::int32_t threshold, bool blur_only) {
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
