#include "core/engine/ops/resample_u8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/engine/image.h"
#include "core/engine/ops/resample.h"

namespace velmora::engine {
namespace {

constexpr ResampleIsa kIsas[] = {ResampleIsa::Scalar, ResampleIsa::Sse2, ResampleIsa::Ssse3,
                                 ResampleIsa::Avx2, ResampleIsa::Avx512};

const char* isa_name(ResampleIsa isa) {
  switch (isa) {
    case ResampleIsa::Scalar: return "scalar";
    case ResampleIsa::Sse2: return "sse2";
    case ResampleIsa::Ssse3: return "ssse3";
    case ResampleIsa::Avx2: return "avx2";
    case ResampleIsa::Avx512: return "avx512";
  }
  return "?";
}

// Restores the version the process chose when a test is done with it.
struct IsaScope {
  ResampleIsa saved = resample_isa();
  ~IsaScope() { set_resample_isa(saved); }
};

// The sums as written out by hand: the rounding term, then each tap, then shifted and clamped.
std::vector<std::uint8_t> reference(const std::vector<std::uint8_t>& rows, std::size_t stride,
                                    const std::vector<std::int32_t>& w, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::int64_t a = std::int64_t{1} << (kU8WeightBits - 1);
    for (std::size_t k = 0; k < w.size(); ++k) a += std::int64_t{rows[k * stride + i]} * w[k];
    a >>= kU8WeightBits;
    out[i] = static_cast<std::uint8_t>(a < 0 ? 0 : a > 255 ? 255 : a);
  }
  return out;
}

// Every version, in one call or split across two as the streamed resampler splits a row's taps,
// gives the exact sums: tails that fill no whole register, an odd last tap, filters longer than the
// weights held at once, negative weights and weights near the largest allowed, samples at both ends.
TEST(SumU8RowsTest, EveryVersionGivesTheExactSums) {
  IsaScope scope;
  std::mt19937 random(69);
  const std::uint32_t tap_counts[] = {1, 2, 3, 8, 13, 300};
  const std::size_t widths[] = {1, 15, 16, 17, 31, 32, 33, 64, 100, 127};
  for (ResampleIsa isa : kIsas) {
    if (set_resample_isa(isa) != isa) continue;  // not on this CPU
    for (std::uint32_t taps : tap_counts) {
      for (std::size_t n : widths) {
        const std::size_t stride = n + 3;
        std::vector<std::uint8_t> rows(taps * stride);
        for (std::uint8_t& s : rows) s = random() % 3 == 0 ? 255 * (random() & 1) : random() & 0xff;
        std::vector<std::int32_t> w(taps);
        for (std::int32_t& x : w) {
          const std::int32_t largest = (std::int32_t{1} << 23) - 1;
          x = random() % 4 == 0 ? (random() & 1 ? largest : -largest / 8)
                                : static_cast<std::int32_t>(random() % (1 << 23)) - (1 << 21);
        }
        // As a filter's normalised weights do, their magnitudes sum to at most 2^23 less the
        // rounding term, within which the sums of 8-bit samples fit 32 bits.
        std::int64_t total = 0;
        for (std::int32_t x : w) total += x < 0 ? -std::int64_t{x} : x;
        const std::int64_t limit = (std::int64_t{1} << 23) - (std::int64_t{1} << 22);
        if (total > limit)
          for (std::int32_t& x : w) x = static_cast<std::int32_t>(x * limit / total);
        const std::vector<std::uint8_t> expected = reference(rows, stride, w, n);
        std::vector<std::uint8_t> once(n), split(n);
        sum_u8_rows(rows.data(), stride, w.data(), taps, n, nullptr, true, once.data());
        std::vector<std::int32_t> acc(n);
        const std::uint32_t half = taps / 2;
        sum_u8_rows(rows.data(), stride, w.data(), half, n, acc.data(), true, nullptr);
        sum_u8_rows(rows.data() + half * stride, stride, w.data() + half, taps - half, n, acc.data(), false,
                    split.data());
        const std::string where = std::string(isa_name(isa)) + ", " + std::to_string(taps) + " taps, " +
                                  std::to_string(n) + " samples";
        EXPECT_EQ(once, expected) << where;
        EXPECT_EQ(split, expected) << where;
      }
    }
  }
}

std::vector<std::uint8_t> bytes_of(const DecodedImage& image) {
  return {image.pixels.data(), image.pixels.data() + image.pixels.size()};
}

// The whole resampler gives the same bytes in every version, read whole or streamed, across the
// axes' lengths (odd and even row counts, shrinking and enlarging) and channel counts; and so do
// images with transparent pixels and 16-bit ones, which are summed in floats (where a version with
// fused multiply-adds must not round otherwise than the others).
TEST(SumU8RowsTest, ResizesAreTheSameInEveryVersion) {
  IsaScope scope;
  std::mt19937 random(7);
  struct Case {
    PixelLayout layout;
    std::uint32_t width, height, out_width, out_height;
    bool transparent;
  };
  const Case cases[] = {
      {PixelLayout::Rgb8, 301, 203, 97, 63, false}, {PixelLayout::Rgb8, 50, 31, 173, 77, false},
      {PixelLayout::Rgba8, 64, 90, 150, 33, false}, {PixelLayout::L8, 257, 129, 3, 2, false},
      {PixelLayout::La8, 40, 300, 39, 301, false},  {PixelLayout::Rgba8, 301, 203, 97, 63, true},
      {PixelLayout::Rgba8, 50, 31, 173, 77, true},  {PixelLayout::La8, 257, 129, 40, 301, true},
      {PixelLayout::Rgba16, 211, 97, 71, 50, true}, {PixelLayout::Rgb16, 211, 97, 71, 150, false},
      {PixelLayout::Rgba32F, 97, 61, 40, 90, true},
  };
  for (const Case& c : cases) {
    DecodedImage image = make_image(c.width, c.height, c.layout);
    // Opaque unless said otherwise; transparent pixels at both ends of the alpha and in between.
    const std::size_t size = sample_bytes(c.layout), channels = channel_count(c.layout);
    const bool alpha = has_alpha(c.layout);
    std::uint8_t* bytes = image.pixels.data();
    for (std::size_t s = 0; s < image.pixels.size() / size; ++s) {
      const bool is_alpha = alpha && s % channels == channels - 1;
      const std::uint32_t r = random();
      if (sample_type(c.layout) == SampleType::F32) {
        float v = static_cast<float>(r % 4097) / 4096.0f;
        if (is_alpha) v = !c.transparent || r % 3 == 0 ? 1.0f : r % 3 == 1 ? 0.0f : v;
        std::memcpy(bytes + s * size, &v, sizeof v);
      } else {
        for (std::size_t b = 0; b < size; ++b) {
          std::uint8_t v = static_cast<std::uint8_t>(r >> (8 * b));
          if (is_alpha) v = !c.transparent || r % 3 == 0 ? 0xff : r % 3 == 1 ? 0 : v;
          bytes[s * size + b] = v;
        }
      }
    }
    std::vector<std::vector<std::uint8_t>> whole, streamed;
    for (ResampleIsa isa : kIsas) {
      if (set_resample_isa(isa) != isa) continue;
      whole.push_back(bytes_of(resize_exact(image, c.out_width, c.out_height, ResampleFilter::Lanczos3)));
      std::uint32_t next = 0;
      const RowSource rows = [&](std::uint8_t* dst, std::uint32_t count) -> std::expected<void, std::string> {
        std::copy_n(image.pixels.data() + next * image.row_bytes(), count * image.row_bytes(), dst);
        next += count;
        return {};
      };
      auto out =
          resize_upright_rows(c.width, c.height, c.layout, rows, 1, {0, c.width, {0.0, double(c.width)}},
                              {0, c.height, {0.0, double(c.height)}}, c.out_width, c.out_height,
                              ResampleFilter::Lanczos3, c.transparent);
      ASSERT_TRUE(out.has_value());
      streamed.push_back(bytes_of(*out));
    }
    ASSERT_GE(whole.size(), 2u) << "the scalar and SSE2 versions run everywhere";
    const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
                             std::to_string(int(c.layout)) + (c.transparent ? " transparent" : "");
    for (std::size_t v = 1; v < whole.size(); ++v) {
      EXPECT_EQ(whole[v], whole[0]) << isa_name(kIsas[v]) << " " << what;
      EXPECT_EQ(streamed[v], streamed[0]) << isa_name(kIsas[v]) << " " << what;
    }
    EXPECT_EQ(streamed[0], whole[0]) << "streamed " << what;
  }
}

}  // namespace
}  // namespace velmora::engine
