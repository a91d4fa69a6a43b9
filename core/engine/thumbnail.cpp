#include "core/engine/thumbnail.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "core/engine/ops/convert.h"
#include "core/engine/ops/premultiply.h"
#include "core/engine/ops/resample.h"

namespace velmora::engine {

namespace {

constexpr int kShift = 14;
constexpr std::int32_t kOne = 1 << kShift;

// For each output index, `taps` consecutive source indexes from `first`, with fixed-point weights
// that sum to kOne.
struct AxisWeights {
  std::uint32_t taps = 0;
  std::vector<std::uint32_t> first;
  std::vector<std::int32_t> weights;  // taps per output index
};

void normalise(std::int32_t* w, const std::vector<double>& raw) {
  double total = 0;
  for (double v : raw) total += v;
  std::int32_t sum = 0;
  std::size_t largest = 0;
  for (std::size_t k = 0; k < raw.size(); ++k) {
    w[k] = static_cast<std::int32_t>(std::lround(raw[k] / total * kOne));
    sum += w[k];
    if (raw[k] > raw[largest]) largest = k;
  }
  w[largest] += kOne - sum;
}

// The output spans the first `extent` source pixels (src, or less for a decode whose last pixels
// cover less than the others).
AxisWeights axis_weights(std::uint32_t src, std::uint32_t dst, double extent) {
  AxisWeights a;
  a.first.resize(dst);
  const double scale = extent / dst;
  if (dst < src) {
    // Each output pixel averages the source span it covers, partial pixels by their share.
    a.taps = std::min(static_cast<std::uint32_t>(std::ceil(scale)) + 1, src);
    a.weights.assign(static_cast<std::size_t>(dst) * a.taps, 0);
    std::vector<double> raw;
    for (std::uint32_t i = 0; i < dst; ++i) {
      const double lo = i * scale;
      const double hi = std::min<double>((i + 1) * scale, extent);
      const auto start = std::min(static_cast<std::uint32_t>(lo), src - 1);
      raw.clear();
      for (std::uint32_t s = start; s < src && s < hi && raw.size() < a.taps; ++s)
        raw.push_back(std::min<double>(s + 1, hi) - std::max<double>(s, lo));
      // Every tap stays inside the source; the weights start where the span does.
      a.first[i] = std::min(start, src - a.taps);
      std::vector<double> placed(a.taps, 0.0);
      std::copy(raw.begin(), raw.end(), placed.begin() + (start - a.first[i]));
      normalise(&a.weights[static_cast<std::size_t>(i) * a.taps], placed);
    }
  } else {
    a.taps = 2;
    a.weights.assign(static_cast<std::size_t>(dst) * 2, 0);
    for (std::uint32_t i = 0; i < dst; ++i) {
      const double centre = std::clamp((i + 0.5) * scale - 0.5, 0.0, static_cast<double>(src - 1));
      auto left = static_cast<std::uint32_t>(centre);
      if (left + 1 >= src) left = src >= 2 ? src - 2 : 0;
      const double f = src >= 2 ? centre - left : 0.0;
      a.first[i] = left;
      std::int32_t* w = &a.weights[static_cast<std::size_t>(i) * 2];
      w[1] = src >= 2 ? static_cast<std::int32_t>(std::lround(f * kOne)) : 0;
      w[0] = kOne - w[1];
    }
  }
  return a;
}

// Samples of 8 bits, or of 16 bits holding colour weighed by alpha (at most 255 × 255, so that a sum
// of them by weights of kOne stays within 32 bits).
template <typename T>
T round_sample(std::int32_t acc) {
  constexpr std::int32_t max = std::is_same_v<T, std::uint8_t> ? 255 : 65535;
  return static_cast<T>(std::clamp((acc + kOne / 2) >> kShift, 0, max));
}

template <typename T>
DecodedImage scale_rows(const DecodedImage& src, std::uint32_t width, double extent) {
  const int ch = channel_count(src.layout);
  const AxisWeights a = axis_weights(src.width, width, extent);
  DecodedImage out = make_image(width, src.height, src.layout);
  for (std::uint32_t y = 0; y < src.height; ++y) {
    const T* row = src.samples<T>() + static_cast<std::size_t>(y) * src.width * ch;
    T* dst = out.samples<T>() + static_cast<std::size_t>(y) * width * ch;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::int32_t* w = &a.weights[static_cast<std::size_t>(x) * a.taps];
      const T* s = row + static_cast<std::size_t>(a.first[x]) * ch;
      for (int c = 0; c < ch; ++c) {
        std::int32_t acc = 0;
        for (std::uint32_t k = 0; k < a.taps; ++k) acc += s[k * ch + c] * w[k];
        dst[static_cast<std::size_t>(x) * ch + c] = round_sample<T>(acc);
      }
    }
  }
  return out;
}

template <typename T>
DecodedImage scale_columns(const DecodedImage& src, std::uint32_t height, double extent) {
  const AxisWeights a = axis_weights(src.height, height, extent);
  DecodedImage out = make_image(src.width, height, src.layout);
  const std::size_t row_samples = src.row_bytes() / sizeof(T);
  std::vector<std::int32_t> acc(row_samples);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0);
    const std::int32_t* w = &a.weights[static_cast<std::size_t>(y) * a.taps];
    for (std::uint32_t k = 0; k < a.taps; ++k) {
      if (w[k] == 0) continue;
      const T* row = src.samples<T>() + (a.first[y] + k) * row_samples;
      const std::int32_t weight = w[k];
      for (std::size_t i = 0; i < row_samples; ++i) acc[i] += row[i] * weight;
    }
    T* dst = out.samples<T>() + y * row_samples;
    for (std::size_t i = 0; i < row_samples; ++i) dst[i] = round_sample<T>(acc[i]);
  }
  return out;
}

// Both passes, the shrinking axis first, so that the second works on fewer pixels.
template <typename T>
DecodedImage scale(DecodedImage image, std::uint32_t width, std::uint32_t height, double extent_x,
                   double extent_y) {
  const bool whole_x = extent_x == image.width, whole_y = extent_y == image.height;
  if (width < image.width) {
    image = scale_rows<T>(image, width, extent_x);
    if (height != image.height || !whole_y) image = scale_columns<T>(image, height, extent_y);
  } else {
    if (height != image.height || !whole_y) image = scale_columns<T>(image, height, extent_y);
    if (width != image.width || !whole_x) image = scale_rows<T>(image, width, extent_x);
  }
  return image;
}

}  // namespace

DecodedImage thumbnail(const DecodedImage& image, std::uint32_t width, std::uint32_t height) {
  return thumbnail(image, width, height, image.width, image.height);
}

DecodedImage thumbnail(const DecodedImage& image, std::uint32_t width, std::uint32_t height, double extent_x,
                       double extent_y) {
  DecodedImage eight = sample_type(image.layout) == SampleType::U8 ? image : to_8bit(image);
  // Colour weighed by alpha where some is transparent, so that what it hides does not show.
  if (has_transparency(eight))
    return unpremultiplied(scale<std::uint16_t>(premultiplied(eight), width, height, extent_x, extent_y),
                           eight.layout);
  return scale<std::uint8_t>(std::move(eight), width, height, extent_x, extent_y);
}

DecodedImage thumbnail_to_fit(const DecodedImage& image, std::uint32_t box) {
  const FitSize size = fit_inside(image.width, image.height, box, box);
  return thumbnail(image, size.width, size.height);
}

}  // namespace velmora::engine
