#include "core/engine/ops/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/base/status_macros.h"
#include "core/engine/ops/fused_products.h"
#include "core/engine/ops/geometry.h"
#include "core/engine/ops/premultiply.h"
#include "core/engine/ops/resample_u8.h"

namespace velmora::engine {

namespace {

constexpr int kPrecisionBits = kU8WeightBits;

float filter_support(ResampleFilter filter) {
  switch (filter) {
    case ResampleFilter::Nearest: return 0.5f;
    case ResampleFilter::Triangle: return 1.0f;
    case ResampleFilter::CatmullRom: return 2.0f;
    case ResampleFilter::Lanczos3: return 3.0f;
  }
  return 1.0f;
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double a = x * std::numbers::pi;
  return std::sin(a) / a;
}

double filter_value(ResampleFilter filter, double x) {
  const double t = std::fabs(x);
  switch (filter) {
    case ResampleFilter::Nearest: return t <= 0.5 ? 1.0 : 0.0;
    case ResampleFilter::Triangle: return t < 1.0 ? 1.0 - t : 0.0;
    case ResampleFilter::CatmullRom:
      // Cubic with B = 0, C = 0.5.
      if (t < 1.0) return (1.5 * t - 2.5) * t * t + 1.0;
      if (t < 2.0) return ((-0.5 * t + 2.5) * t - 4.0) * t + 2.0;
      return 0.0;
    case ResampleFilter::Lanczos3: return t < 3.0 ? sinc(t) * sinc(t / 3.0) : 0.0;
  }
  return 0.0;
}

struct Windows {
  ResampleWindow x, y;
};

Windows whole_windows(std::uint32_t in_width, std::uint32_t in_height) {
  return {{0.0, static_cast<double>(in_width)}, {0.0, static_cast<double>(in_height)}};
}

bool whole(ResampleWindow window, std::uint32_t in_size) {
  return window.origin == 0.0 && window.extent == static_cast<double>(in_size);
}

// For each output position along one axis: the first input index, the tap count, and the weights
// (normalised to sum 1), laid out at a fixed stride.
struct AxisWeights {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::size_t stride = 0;
  std::vector<float> weights;
  std::vector<std::int32_t> fixed;  // weights × 2^kPrecisionBits
};

// The output spans `window` of an input axis of in_size pixels; taps reach only the input pixels
// that overlap the window.
AxisWeights compute_weights(std::uint32_t in_size, std::uint32_t out_size, ResampleFilter filter,
                            ResampleWindow window) {
  AxisWeights axis;
  const double ratio = window.extent / out_size;
  const double scale = std::max(ratio, 1.0);
  const double support = filter_support(filter) * scale;
  const std::int64_t first = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(window.origin)));
  const std::int64_t end =
      std::min<std::int64_t>(in_size, static_cast<std::int64_t>(std::ceil(window.origin + window.extent)));
  axis.stride = static_cast<std::size_t>(std::ceil(support)) * 2 + 1;
  axis.first.resize(out_size);
  axis.count.resize(out_size);
  axis.weights.assign(axis.stride * out_size, 0.0f);
  axis.fixed.assign(axis.stride * out_size, 0);
  std::vector<double> w(axis.stride);
  for (std::uint32_t o = 0; o < out_size; ++o) {
    const double center = window.origin + (o + 0.5) * ratio;
    std::int64_t lo = static_cast<std::int64_t>(std::floor(center - support));
    std::int64_t hi = static_cast<std::int64_t>(std::ceil(center + support));
    lo = std::max<std::int64_t>(lo, first);
    hi = std::min<std::int64_t>(hi, end);
    if (filter == ResampleFilter::Nearest) {
      // The input pixel whose area holds the output pixel's centre.
      lo = std::clamp<std::int64_t>(static_cast<std::int64_t>(center), first, end - 1);
      hi = lo + 1;
    }
    std::size_t n = 0;
    double total = 0.0;
    for (std::int64_t i = lo; i < hi && n < axis.stride; ++i) {
      const double v =
          filter == ResampleFilter::Nearest ? 1.0 : filter_value(filter, (i + 0.5 - center) / scale);
      w[n++] = v;
      total += v;
    }
    // Drop zero taps at both ends so that the inner loops stay short.
    std::size_t start = 0;
    while (start + 1 < n && w[start] == 0.0) ++start;
    while (n > start + 1 && w[n - 1] == 0.0) --n;
    if (total == 0.0) total = 1.0;
    axis.first[o] = static_cast<std::uint32_t>(lo + static_cast<std::int64_t>(start));
    axis.count[o] = static_cast<std::uint32_t>(n - start);
    float* wf = &axis.weights[o * axis.stride];
    std::int32_t* wi = &axis.fixed[o * axis.stride];
    for (std::size_t k = start; k < n; ++k) {
      const double normalised = w[k] / total;
      wf[k - start] = static_cast<float>(normalised);
      wi[k - start] = static_cast<std::int32_t>(std::lround(normalised * (1 << kPrecisionBits)));
    }
  }
  return axis;
}

// One tap of weight 1 per position: an axis that is only cut, not scaled.
AxisWeights identity_weights(std::uint32_t size) {
  AxisWeights axis;
  axis.stride = 1;
  axis.first.resize(size);
  for (std::uint32_t o = 0; o < size; ++o) axis.first[o] = o;
  axis.count.assign(size, 1);
  axis.weights.assign(size, 1.0f);
  axis.fixed.assign(size, std::int32_t{1} << kPrecisionBits);
  return axis;
}

// The weights of an axis cut out at `offset` of an axis of `full` pixels, counted on the whole
// axis, from its far end when `mirrored` (then the outputs come in the reverse order too, each
// with its taps reversed, so every output still sums the same inputs with the same weights).
AxisWeights place_weights(AxisWeights axis, std::uint32_t offset, std::uint32_t full, bool mirrored) {
  for (std::uint32_t& f : axis.first) f += offset;
  if (!mirrored) return axis;
  const std::size_t n = axis.first.size(), stride = axis.stride;
  AxisWeights out;
  out.stride = stride;
  out.first.resize(n);
  out.count.resize(n);
  out.weights.assign(axis.weights.size(), 0.0f);
  out.fixed.assign(axis.fixed.size(), 0);
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t o = n - 1 - j;
    const std::uint32_t c = axis.count[o];
    out.first[j] = full - (axis.first[o] + c);
    out.count[j] = c;
    for (std::uint32_t k = 0; k < c; ++k) {
      out.weights[j * stride + k] = axis.weights[o * stride + c - 1 - k];
      out.fixed[j * stride + k] = axis.fixed[o * stride + c - 1 - k];
    }
  }
  return out;
}

template <typename T>
struct SampleTraits;

template <>
struct SampleTraits<std::uint8_t> {
  using Acc = std::int32_t;
  using W = std::int32_t;
  static Acc init() { return Acc{1} << (kPrecisionBits - 1); }
  static const std::int32_t* weights(const AxisWeights& a) { return a.fixed.data(); }
  static std::uint8_t store(Acc v) {
    v >>= kPrecisionBits;
    return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
  }
};

template <>
struct SampleTraits<std::uint16_t> {
  using Acc = float;
  using W = float;
  static Acc init() { return 0.0f; }
  static const float* weights(const AxisWeights& a) { return a.weights.data(); }
  static std::uint16_t store(Acc v) {
    v = std::round(v);
    return static_cast<std::uint16_t>(v < 0.0f ? 0.0f : v > 65535.0f ? 65535.0f : v);
  }
};

template <>
struct SampleTraits<float> {
  using Acc = float;
  using W = float;
  static Acc init() { return 0.0f; }
  static const float* weights(const AxisWeights& a) { return a.weights.data(); }
  static float store(Acc v) { return v; }
};

// The vertical pass's kernel over n samples of `taps` rows `stride` samples apart:
// acc[i] + Σ_k rows[k·stride + i] · w[k], starting from the rounding term instead of acc when
// `fresh`; stored as samples to `dst` when it is given, else kept in acc. The taps are summed in
// their order, so a sum split across calls comes out as one made at once. Each tap is added with
// one rounding, by the CPU's fused multiply-add where `kFma`, else by add_fused_products, which
// gives the same bits.
template <typename T, bool kFma>
[[gnu::always_inline]] inline void vertical_taps(const T* rows, std::size_t stride,
                                                 const typename SampleTraits<T>::W* w, std::uint32_t taps,
                                                 std::size_t n, typename SampleTraits<T>::Acc* acc,
                                                 bool fresh, T* dst) {
  using Traits = SampleTraits<T>;
  using Acc = typename Traits::Acc;
  static_assert(std::is_same_v<Acc, float>, "8-bit samples are summed by sum_u8_rows");
  constexpr std::size_t kBlock = 512;  // sums held in the core's first cache
  Acc a[kBlock];
  for (std::size_t i0 = 0; i0 < n; i0 += kBlock) {
    const std::size_t m = std::min(kBlock, n - i0);
    if (fresh) {
      std::fill(a, a + m, Traits::init());
    } else {
      std::copy(acc + i0, acc + i0 + m, a);
    }
    if constexpr (kFma) {
      for (std::uint32_t k = 0; k < taps; ++k) {
        const T* __restrict src = rows + k * stride + i0;
        const auto wk = w[k];
        for (std::size_t i = 0; i < m; ++i) a[i] = std::fma(static_cast<Acc>(src[i]), wk, a[i]);
      }
    } else {
      add_fused_products(rows + i0, stride, w, taps, m, a);
    }
    if (dst) {
      for (std::size_t i = 0; i < m; ++i) dst[i0 + i] = Traits::store(a[i]);
    } else {
      std::copy(a, a + m, acc + i0);
    }
  }
}

// The kernel of wider samples compiled for AVX2 with FMA, chosen at run time; inlined, so that it
// is vectorised for that target.
template <typename T>
__attribute__((target("avx2,fma"))) void vertical_taps_avx2(const T* rows, std::size_t stride,
                                                            const typename SampleTraits<T>::W* w,
                                                            std::uint32_t taps, std::size_t n,
                                                            typename SampleTraits<T>::Acc* acc, bool fresh,
                                                            T* dst) {
  vertical_taps<T, true>(rows, stride, w, taps, n, acc, fresh, dst);
}

template <typename T>
void vertical_taps_baseline(const T* rows, std::size_t stride, const typename SampleTraits<T>::W* w,
                            std::uint32_t taps, std::size_t n, typename SampleTraits<T>::Acc* acc, bool fresh,
                            T* dst) {
  vertical_taps<T, false>(rows, stride, w, taps, n, acc, fresh, dst);
}

// out (h pixels wide, w rows) = in (w pixels wide, h rows) transposed, in cache-sized tiles.
template <typename T, int C>
void transpose(const T* in, std::uint32_t w, std::uint32_t h, T* out) {
  constexpr std::uint32_t kTile = 32;
  for (std::uint32_t by = 0; by < h; by += kTile) {
    const std::uint32_t ey = std::min(h, by + kTile);
    for (std::uint32_t bx = 0; bx < w; bx += kTile) {
      const std::uint32_t ex = std::min(w, bx + kTile);
      for (std::uint32_t x = bx; x < ex; ++x) {
        T* dst = out + (static_cast<std::size_t>(x) * h + by) * C;
        const T* col = in + (static_cast<std::size_t>(by) * w + x) * C;
        for (std::uint32_t y = by; y < ey; ++y, dst += C, col += static_cast<std::size_t>(w) * C) {
          for (int c = 0; c < C; ++c) dst[c] = col[c];
        }
      }
    }
  }
}

template <typename T>
void run_vertical_taps(const T* rows, std::size_t stride, const typename SampleTraits<T>::W* w,
                       std::uint32_t taps, std::size_t n, typename SampleTraits<T>::Acc* acc, bool fresh,
                       T* dst) {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    sum_u8_rows(rows, stride, w, taps, n, acc, fresh, dst);
  } else if (resample_isa() >= ResampleIsa::Avx2 && __builtin_cpu_supports("fma")) {
    vertical_taps_avx2<T>(rows, stride, w, taps, n, acc, fresh, dst);
  } else {
    vertical_taps_baseline<T>(rows, stride, w, taps, n, acc, fresh, dst);
  }
}

// Output rows [y_begin, y_end) of a vertical pass over the rows of `in` (whose first row is input
// row in_row0), written to `out` from its first row on: each output row a weighted sum of whole
// input rows.
template <typename T>
void run_vertical_pass(const T* in, std::uint32_t in_row0, std::size_t row_samples, T* out,
                       const AxisWeights& axis, std::uint32_t y_begin, std::uint32_t y_end) {
  const auto* weights = SampleTraits<T>::weights(axis);
  for (std::uint32_t y = y_begin; y < y_end; ++y) {
    run_vertical_taps<T>(in + static_cast<std::size_t>(axis.first[y] - in_row0) * row_samples, row_samples,
                         weights + y * axis.stride, axis.count[y], row_samples, nullptr, true,
                         out + static_cast<std::size_t>(y - y_begin) * row_samples);
  }
}

// Output rows per band: the band's three working buffers stay within the core's own cache.
std::uint32_t band_rows(std::uint32_t in_width, std::size_t pixel_size) {
  constexpr std::size_t kBandBytes = std::size_t{192} << 10;
  const std::size_t row = std::max<std::size_t>(1, std::size_t{in_width} * pixel_size);
  return static_cast<std::uint32_t>(std::clamp<std::size_t>(kBandBytes / row, 8, 64));
}

// The input rows [lo, hi) that output rows [y0, y0 + n) read; both ends never decrease from one
// band to the next, so a window of rows can move down the image with them.
struct RowSpan {
  std::uint32_t lo;
  std::uint32_t hi;
};

std::vector<RowSpan> band_spans(const AxisWeights* vy, std::uint32_t in_height, std::uint32_t height,
                                std::uint32_t band) {
  std::vector<RowSpan> spans;
  for (std::uint32_t y0 = 0; y0 < height; y0 += band) {
    const std::uint32_t n = std::min(band, height - y0);
    if (!vy) {
      spans.push_back({y0, y0 + n});
      continue;
    }
    std::uint32_t hi = spans.empty() ? 0 : spans.back().hi;
    for (std::uint32_t y = y0; y < y0 + n; ++y) hi = std::max(hi, vy->first[y] + vy->count[y]);
    spans.push_back({in_height, std::min(hi, in_height)});
  }
  if (vy) {
    // The lowest row any later output row still reads.
    std::uint32_t lo = in_height;
    for (std::size_t b = spans.size(); b-- > 0;) {
      const std::uint32_t y0 = static_cast<std::uint32_t>(b) * band;
      const std::uint32_t n = std::min(band, height - y0);
      for (std::uint32_t y = y0; y < y0 + n; ++y) lo = std::min(lo, vy->first[y]);
      spans[b].lo = std::min(lo, spans[b].hi);
    }
  }
  return spans;
}

// Input rows for the resampler: `rows(span)` gives a pointer to input row span.lo with the rows up
// to span.hi after it, contiguous; nullptr when they cannot be had.
struct WholeImageRows {
  const std::uint8_t* pixels;
  std::size_t row_bytes;
  const std::uint8_t* rows(RowSpan span) { return pixels + span.lo * row_bytes; }
};

// Output rows for the resampler: `rows(y0)` is where the band of output rows from y0 on goes,
// `done(y0, n)` is told once its n rows are there.
struct WholeImageOutput {
  DecodedImage& image;
  std::uint8_t* rows(std::uint32_t y0) { return image.pixels.data() + y0 * image.row_bytes(); }
  void done(std::uint32_t, std::uint32_t) {}
};

// Bands of premultiplied rows, each brought back to the image's own layout as it is done, so that
// no wide copy of the whole output is held.
struct UnpremultipliedOutput {
  DecodedImage& image;
  std::vector<std::uint8_t> band;  // room for one band of wide rows
  std::uint8_t* rows(std::uint32_t) { return band.data(); }
  void done(std::uint32_t y0, std::uint32_t n) {
    unpremultiply_pixels(image.layout, band.data(), std::size_t{n} * image.width,
                         image.pixels.data() + y0 * image.row_bytes());
  }
};

// The horizontal pass over bands of up to `band` rows: run as a vertical one between two
// transpositions of the band (the weighted sums are the same, in the same order, but run over
// contiguous rows).
// 8-bit pixels of three or four samples go along their rows without the transpositions where the
// CPU has the instructions for it.
template <typename T, int C>
struct HorizontalPass {
  const AxisWeights& hx;
  std::uint32_t in_width, width;
  std::optional<U8PixelTaps> along;
  std::unique_ptr<T[]> turned, filtered;

  HorizontalPass(const AxisWeights& axis, std::uint32_t in_w, std::uint32_t out_w, std::uint32_t band)
      : hx(axis), in_width(in_w), width(out_w) {
    if (std::is_same_v<T, std::uint8_t> && sums_u8_pixels(C)) {
      along = split_u8_taps(hx.first, hx.count, hx.fixed.data(), hx.stride);
    } else {
      turned.reset(new T[std::size_t{band} * in_w * C]);
      filtered.reset(new T[std::size_t{band} * out_w * C]);
    }
  }

  void run(const T* rows, std::uint32_t n, T* dst) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      if (along) {
        const std::size_t in_row = std::size_t{in_width} * C, out_row = std::size_t{width} * C;
        sum_u8_pixels(C, rows, in_row, n, *along, dst, out_row);
        return;
      }
    }
    transpose<T, C>(rows, in_width, n, turned.get());
    run_vertical_pass<T>(turned.get(), 0, static_cast<std::size_t>(n) * C, filtered.get(), hx, 0, width);
    transpose<T, C>(filtered.get(), n, width, dst);
  }
};

// Resamples the in_width × in_height input that `input` gives into width × height rows of
// `output`: down the columns with `vy`, then along the rows with `hx`; a null axis is not resampled
// (its size stays). False when the input failed.
template <typename T, int C, typename Input, typename Output>
bool resample(std::uint32_t in_width, std::uint32_t in_height, Input& input, std::uint32_t width,
              std::uint32_t height, Output& output, const AxisWeights* vy, const AxisWeights* hx) {
  const std::size_t in_row = static_cast<std::size_t>(in_width) * C;
  const std::uint32_t band = band_rows(in_width, sizeof(T) * C);
  const std::vector<RowSpan> spans = band_spans(vy, in_height, height, band);
  auto band_input = [&](std::size_t b) { return reinterpret_cast<const T*>(input.rows(spans[b])); };
  auto band_output = [&](std::uint32_t y0) { return reinterpret_cast<T*>(output.rows(y0)); };
  if (!hx) {
    for (std::uint32_t y0 = 0, b = 0; y0 < height; y0 += band, ++b) {
      const T* in = band_input(b);
      if (!in) return false;
      const std::uint32_t n = std::min(band, height - y0);
      if (vy) {
        run_vertical_pass<T>(in, spans[b].lo, in_row, band_output(y0), *vy, y0, y0 + n);
      } else {
        std::memcpy(band_output(y0), in, n * in_row * sizeof(T));
      }
      output.done(y0, n);
    }
    return true;
  }
  // The vertical pass first: it is the cheap, fully vectorised one, and it shrinks the rows that
  // the horizontal pass then has to walk. Both run band by band of output rows, so the rows
  // between them never make a whole image.
  std::unique_ptr<T[]> rows(vy ? new T[band * in_row] : nullptr);
  HorizontalPass<T, C> horizontal(*hx, in_width, width, band);
  for (std::uint32_t y0 = 0, b = 0; y0 < height; y0 += band, ++b) {
    const std::uint32_t n = std::min(band, height - y0);
    const T* band_rows_in = band_input(b);
    if (!band_rows_in) return false;
    if (vy) {
      run_vertical_pass<T>(band_rows_in, spans[b].lo, in_row, rows.get(), *vy, y0, y0 + n);
      band_rows_in = rows.get();
    }
    horizontal.run(band_rows_in, n, band_output(y0));
    output.done(y0, n);
  }
  return true;
}

// Calls fn.operator()<T, C>() with the layout's sample type and channel count.
template <typename Fn>
auto with_layout(PixelLayout layout, Fn&& fn) {
  auto with = [&]<typename T>() {
    switch (channel_count(layout)) {
      case 1: return fn.template operator()<T, 1>();
      case 2: return fn.template operator()<T, 2>();
      case 3: return fn.template operator()<T, 3>();
      default: return fn.template operator()<T, 4>();
    }
  };
  switch (sample_type(layout)) {
    case SampleType::U8: return with.template operator()<std::uint8_t>();
    case SampleType::U16: return with.template operator()<std::uint16_t>();
    default: return with.template operator()<float>();
  }
}

// The weights of both axes for resampling an in_width × in_height input's windows to
// width × height; none for an axis that keeps its size over its whole window.
struct PlannedAxes {
  std::optional<AxisWeights> y, x;
  const AxisWeights* vy() const { return y ? &*y : nullptr; }
  const AxisWeights* hx() const { return x ? &*x : nullptr; }
};

PlannedAxes plan_axes(std::uint32_t in_width, std::uint32_t in_height, const Windows& windows,
                      std::uint32_t width, std::uint32_t height, ResampleFilter filter) {
  PlannedAxes axes;
  if (height != in_height || !whole(windows.y, in_height))
    axes.y = compute_weights(in_height, height, filter, windows.y);
  if (width != in_width || !whole(windows.x, in_width))
    axes.x = compute_weights(in_width, width, filter, windows.x);
  return axes;
}

// The rows of `source` (in_width pixels wide) filtered along their length by `hx` as they are
// read, out_width pixels wide: a horizontal pass that runs before the vertical one, a few rows at a
// time, as the resampler's own horizontal pass does.
template <typename T, int C>
RowSource filtered_rows(const RowSource& source, std::uint32_t in_width, const AxisWeights& hx,
                        std::uint32_t out_width) {
  const std::uint32_t chunk = band_rows(in_width, sizeof(T) * C);
  const std::size_t in_row = static_cast<std::size_t>(in_width) * C;
  const std::size_t out_row = static_cast<std::size_t>(out_width) * C;
  auto raw = std::make_shared<std::vector<T>>(chunk * in_row);
  auto horizontal = std::make_shared<HorizontalPass<T, C>>(hx, in_width, out_width, chunk);
  return [&source, chunk, out_row, raw, horizontal](std::uint8_t* dst,
                                                    std::uint32_t count) -> std::expected<void, std::string> {
    for (std::uint32_t done = 0; done < count;) {
      const std::uint32_t n = std::min(chunk, count - done);
      VELMORA_RETURN_IF_ERROR(source(reinterpret_cast<std::uint8_t*>(raw->data()), n));
      horizontal->run(raw->data(), n, reinterpret_cast<T*>(dst) + done * out_row);
      done += n;
    }
    return {};
  };
}

// The rows of each chunk of `chunk` input rows that each output row of `vy` reads: the output rows
// [done, reach) are the ones begun and not yet all stored.
struct ChunkWalk {
  const AxisWeights& vy;
  std::uint32_t in_height, height, chunk;
  std::vector<std::uint32_t> lowest;  // lowest[y]: the lowest first row of the outputs from y on

  ChunkWalk(const AxisWeights& axis, std::uint32_t in_h, std::uint32_t h, std::uint32_t c)
      : vy(axis), in_height(in_h), height(h), chunk(c), lowest(h + 1, in_h) {
    for (std::uint32_t y = h; y-- > 0;) lowest[y] = std::min(lowest[y + 1], vy.first[y]);
  }
  std::uint32_t end(std::uint32_t y) const { return vy.first[y] + vy.count[y]; }
  // The output rows from `done` on that the chunk ending at r1 reaches.
  std::uint32_t reach(std::uint32_t done, std::uint32_t r1) const {
    while (done < height && lowest[done] < r1) ++done;
    return done;
  }
  // The most output rows open at once.
  std::uint32_t most_open() const {
    std::uint32_t most = 1;
    for (std::uint32_t r0 = 0, done = 0; r0 < in_height; r0 += chunk) {
      const std::uint32_t r1 = std::min(in_height, r0 + chunk);
      most = std::max(most, reach(done, r1) - done);
      while (done < height && end(done) <= r1) ++done;
    }
    return most;
  }
};

// Resamples the in_width × in_height image that `source` gives into width × height rows of
// `output`, reading its rows once from the top a chunk at a time: each output row's vertical sum
// is built up as the chunks that hold its taps go by, so only a chunk of input rows and the sums
// of the output rows still open are held, however many input rows an output row reads.
template <typename T, int C, typename Output>
std::expected<void, std::string> resample_rows(std::uint32_t in_width, std::uint32_t in_height,
                                               const RowSource& source, std::uint32_t width,
                                               std::uint32_t height, Output& output, const AxisWeights* vy,
                                               const AxisWeights* hx) {
  using Acc = typename SampleTraits<T>::Acc;
  const std::size_t in_row = static_cast<std::size_t>(in_width) * C;
  const std::uint32_t band = band_rows(in_width, sizeof(T) * C);
  std::optional<HorizontalPass<T, C>> horizontal;
  if (hx) horizontal.emplace(*hx, in_width, width, band);
  auto read = [&](T* dst, std::uint32_t n) { return source(reinterpret_cast<std::uint8_t*>(dst), n); };
  if (!vy) {
    std::unique_ptr<T[]> rows(new T[band * in_row]);
    for (std::uint32_t y0 = 0; y0 < height; y0 += band) {
      const std::uint32_t n = std::min(band, height - y0);
      T* dst = reinterpret_cast<T*>(output.rows(y0));
      VELMORA_RETURN_IF_ERROR(read(horizontal ? rows.get() : dst, n));
      if (horizontal) horizontal->run(rows.get(), n, dst);
      output.done(y0, n);
    }
    return {};
  }
  // Enlarging, fewer input rows a chunk, so that the output rows open at once stay few.
  const std::uint32_t chunk =
      height <= in_height
          ? band
          : static_cast<std::uint32_t>(std::max<std::uint64_t>(2, std::uint64_t{band} * in_height / height));
  const ChunkWalk walk(*vy, in_height, height, chunk);
  const std::uint32_t pool = walk.most_open();
  std::unique_ptr<Acc[]> sums(new Acc[pool * in_row]);
  std::unique_ptr<T[]> in(new T[chunk * in_row]);
  std::unique_ptr<T[]> rows(horizontal ? new T[band * in_row] : nullptr);
  std::vector<bool> stored(height);
  const auto* weights = SampleTraits<T>::weights(*vy);
  std::uint32_t y0 = 0, done = 0;
  auto band_dst = [&] { return horizontal ? rows.get() : reinterpret_cast<T*>(output.rows(y0)); };
  T* dst = band_dst();
  for (std::uint32_t r0 = 0; r0 < in_height; r0 += chunk) {
    const std::uint32_t r1 = std::min(in_height, r0 + chunk);
    VELMORA_RETURN_IF_ERROR(read(in.get(), r1 - r0));
    const std::uint32_t reach = walk.reach(done, r1);
    for (std::uint32_t y = done; y < reach; ++y) {
      const std::uint32_t first = vy->first[y], end = walk.end(y);
      const std::uint32_t lo = std::max(first, r0), hi = std::min(end, r1);
      if (lo >= hi) continue;
      // A row all of whose taps are now summed goes straight to its band when it is the one filling.
      const bool to_band = end <= r1 && y < y0 + band;
      run_vertical_taps<T>(in.get() + (lo - r0) * in_row, in_row, weights + y * vy->stride + (lo - first),
                           hi - lo, in_row, sums.get() + (y % pool) * in_row, first >= r0,
                           to_band ? dst + (y - y0) * in_row : nullptr);
      stored[y] = to_band;
    }
    for (; done < height && walk.end(done) <= r1; ++done) {
      if (!stored[done])
        run_vertical_taps<T>(nullptr, 0, nullptr, 0, in_row, sums.get() + (done % pool) * in_row, false,
                             dst + (done - y0) * in_row);
      if (done + 1 == std::min(height, y0 + band)) {
        const std::uint32_t n = done + 1 - y0;
        if (horizontal) horizontal->run(rows.get(), n, reinterpret_cast<T*>(output.rows(y0)));
        output.done(y0, n);
        y0 += n;
        if (y0 < height) dst = band_dst();
      }
    }
  }
  return {};
}

template <typename Output>
std::expected<void, std::string> resample_streamed(std::uint32_t in_width, std::uint32_t in_height,
                                                   PixelLayout layout, const RowSource& source,
                                                   std::uint32_t width, std::uint32_t height, Output& output,
                                                   const AxisWeights* vy, const AxisWeights* hx) {
  return with_layout(layout, [&]<typename T, int C>() {
    return resample_rows<T, C>(in_width, in_height, source, width, height, output, vy, hx);
  });
}

std::expected<void, std::string> resample_streamed(std::uint32_t in_width, std::uint32_t in_height,
                                                   const RowSource& source, DecodedImage& out,
                                                   const AxisWeights* vy, const AxisWeights* hx) {
  WholeImageOutput output{out};
  return resample_streamed(in_width, in_height, out.layout, source, out.width, out.height, output, vy, hx);
}

// The image's windows resampled weighed by alpha: its rows premultiplied a band at a time as the
// resampler reads them and its output brought back a band at a time, so that neither side is held
// whole in the wide samples.
DecodedImage resample_premultiplied(const DecodedImage& image, const Windows& windows, std::uint32_t width,
                                    std::uint32_t height, ResampleFilter filter) {
  const PixelLayout wide = premultiplied_layout(image.layout);
  std::uint32_t next = 0;
  const RowSource rows = [&](std::uint8_t* dst, std::uint32_t count) -> std::expected<void, std::string> {
    premultiply_pixels(image.layout, image.pixels.data() + next * image.row_bytes(),
                       std::size_t{count} * image.width, dst);
    next += count;
    return {};
  };
  DecodedImage out = make_image(width, height, image.layout);
  UnpremultipliedOutput output{
      out, std::vector<std::uint8_t>(std::size_t{band_rows(image.width, pixel_bytes(wide))} * width *
                                     pixel_bytes(wide))};
  const PlannedAxes axes = plan_axes(image.width, image.height, windows, width, height, filter);
  (void)resample_streamed(image.width, image.height, wide, rows, width, height, output, axes.vy(), axes.hx());
  return out;
}

// The image's windows resampled as they are, to width × height (both at least 1).
DecodedImage resample_whole(const DecodedImage& image, const Windows& windows, std::uint32_t width,
                            std::uint32_t height, ResampleFilter filter) {
  DecodedImage out = make_image(width, height, image.layout);
  WholeImageRows input{image.pixels.data(), image.row_bytes()};
  WholeImageOutput output{out};
  const PlannedAxes axes = plan_axes(image.width, image.height, windows, width, height, filter);
  with_layout(image.layout, [&]<typename T, int C>() {
    return resample<T, C>(image.width, image.height, input, width, height, output, axes.vy(), axes.hx());
  });
  return out;
}

}  // namespace

DecodedImage resize_exact(const DecodedImage& image, std::uint32_t width, std::uint32_t height,
                          ResampleFilter filter) {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  if (width == image.width && height == image.height) return image;
  const Windows whole = whole_windows(image.width, image.height);
  return resize_window(image, whole.x, whole.y, width, height, filter);
}

DecodedImage resize_window(const DecodedImage& image, ResampleWindow x, ResampleWindow y, std::uint32_t width,
                           std::uint32_t height, ResampleFilter filter) {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  if (image.width == 0 || image.height == 0) return make_image(width, height, image.layout);
  if (filter != ResampleFilter::Nearest && has_transparency(image))
    return resample_premultiplied(image, Windows{x, y}, width, height, filter);
  return resample_whole(image, Windows{x, y}, width, height, filter);
}

std::expected<DecodedImage, std::string> resize_upright_rows(
    std::uint32_t stored_width, std::uint32_t stored_height, PixelLayout layout, const RowSource& source,
    std::uint16_t orientation, UprightAxis x, UprightAxis y, std::uint32_t width, std::uint32_t height,
    ResampleFilter filter, bool alpha) {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  if (orientation < 1 || orientation > 8) orientation = 1;
  const bool turned = orientation >= 5;
  const bool mirror_x = orientation == 2 || orientation == 3 || orientation == 6 || orientation == 7;
  const bool mirror_y = orientation == 3 || orientation == 4 || orientation == 7 || orientation == 8;
  const std::uint32_t upright_w = turned ? stored_height : stored_width;
  const std::uint32_t upright_h = turned ? stored_width : stored_height;
  if (stored_width == 0 || stored_height == 0) return make_image(width, height, layout);
  if (alpha && has_alpha(layout) && filter != ResampleFilter::Nearest) {
    // No decode gives such rows (only JPEG decodes row by row): read whole, they are weighed by
    // their alpha as resize_window weighs them.
    DecodedImage stored = make_image(stored_width, stored_height, layout);
    VELMORA_RETURN_IF_ERROR(source(stored.pixels.data(), stored_height));
    const DecodedImage frame =
        crop_image(apply_orientation(std::move(stored), orientation), x.offset, y.offset, x.size, y.size);
    return resize_window(frame, x.window, y.window, width, height, filter);
  }
  // Each upright axis weighed as resize_window weighs the cut-out image's, then counted on the
  // stored axis it lies along: the same sums of the same source pixels.
  auto axis_weights = [filter](UprightAxis a, std::uint32_t out, std::uint32_t full,
                               bool mirrored) -> std::optional<AxisWeights> {
    const bool scaled = out != a.size || !whole(a.window, a.size);
    if (!scaled && a.offset == 0 && a.size == full) return std::nullopt;
    return place_weights(scaled ? compute_weights(a.size, out, filter, a.window) : identity_weights(a.size),
                         a.offset, full, mirrored);
  };
  const std::optional<AxisWeights> ux = axis_weights(x, width, upright_w, mirror_x);
  const std::optional<AxisWeights> uy = axis_weights(y, height, upright_h, mirror_y);
  auto ptr = [](const std::optional<AxisWeights>& a) { return a ? &*a : nullptr; };
  DecodedImage stored = make_image(turned ? height : width, turned ? width : height, layout);
  if (!turned) {
    VELMORA_RETURN_IF_ERROR(resample_streamed(stored_width, stored_height, source, stored, ptr(uy), ptr(ux)));
  } else if (!uy) {
    VELMORA_RETURN_IF_ERROR(resample_streamed(stored_width, stored_height, source, stored, ptr(ux), nullptr));
  } else {
    // The upright image's columns are the stored rows: its vertical pass, which comes first, runs
    // along each stored row as it is read.
    const RowSource along = with_layout(layout, [&]<typename T, int C>() {
      return filtered_rows<T, C>(source, stored_width, *uy, stored.width);
    });
    VELMORA_RETURN_IF_ERROR(resample_streamed(stored.width, stored_height, along, stored, ptr(ux), nullptr));
  }
  return apply_orientation(std::move(stored), orientation);
}

FitSize fit_inside(std::uint32_t width, std::uint32_t height, std::uint32_t box_width,
                   std::uint32_t box_height) {
  const double f = std::min(static_cast<double>(box_width) / width, static_cast<double>(box_height) / height);
  auto side = [f](std::uint32_t v) {
    const double r = std::round(v * f);
    return static_cast<std::uint32_t>(std::clamp(r, 1.0, 4294967295.0));
  };
  return FitSize{side(width), side(height)};
}

DecodedImage resize_to_fit(const DecodedImage& image, std::uint32_t box_width, std::uint32_t box_height,
                           ResampleFilter filter) {
  const FitSize size = fit_inside(image.width, image.height, box_width, box_height);
  return resize_exact(image, size.width, size.height, filter);
}

}  // namespace velmora::engine
