#include "core/engine/ops/fused_products.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::engine {
namespace {

// Sums near the halfway points between floats, where rounding the double sum to a float would round
// twice: for each sum a source value and a weight whose product is about half the sum's last place
// (give or take a few of the weight's last places), over sums of every size, both signs and both
// parities of the last bit, and sums that are not near such a point.
template <typename T>
struct Cases {
  std::vector<T> src;
  std::vector<float> w;
  std::vector<float> acc;
};

template <typename T>
Cases<T> cases(std::mt19937& random, T (*source)(std::mt19937&), int lowest, int highest) {
  Cases<T> c;
  std::uniform_int_distribution<int> exponent(lowest, highest);
  for (int n = 0; n < 20000; ++n) {
    const float a = std::ldexp(1.0f + static_cast<float>(random() & 0x7fffff) / 0x800000, exponent(random)) *
                    (random() & 1 ? 1.0f : -1.0f);
    const T x = source(random);
    if (x == T{0}) continue;
    // In a double: half the last place of a subnormal sum is no float.
    const double half =
        (static_cast<double>(std::nextafter(std::fabs(a), std::numeric_limits<float>::infinity())) -
         std::fabs(a)) /
        2;
    float w = static_cast<float>(half / static_cast<double>(x)) * (random() & 1 ? 1.0f : -1.0f);
    for (int step = static_cast<int>(random() % 7) - 3; step != 0; step += step > 0 ? -1 : 1)
      w = std::nextafter(w, step > 0 ? 1e30f : -1e30f);
    if (n % 5 == 0) w = static_cast<float>(random() % 2000) / 1000.0f - 0.5f;  // an ordinary weight
    c.src.push_back(x);
    c.w.push_back(w);
    c.acc.push_back(a);
  }
  return c;
}

std::uint32_t bits_of(float f) {
  return std::bit_cast<std::uint32_t>(f);
}

// Each sum against std::fma, bit for bit, alone, in runs (the vector body and the scalar tail) and
// tap after tap; and the cases must hold sums that rounding twice gets wrong, or they would show
// nothing.
template <typename T>
void expect_fused(const Cases<T>& c) {
  std::size_t twice_wrong = 0, wrong = 0;
  auto check = [&](float got, float expected, const std::string& what) {
    if (bits_of(got) != bits_of(expected) && ++wrong < 5)
      ADD_FAILURE() << std::hexfloat << what << ": " << got << ", fused " << expected;
  };
  for (std::size_t i = 0; i < c.src.size(); ++i) {
    const float fused = std::fma(static_cast<float>(c.src[i]), c.w[i], c.acc[i]);
    const float twice = static_cast<float>(static_cast<double>(c.src[i]) * c.w[i] + c.acc[i]);
    twice_wrong += bits_of(twice) != bits_of(fused);
    for (std::size_t n : {std::size_t{1}, std::size_t{4}, std::size_t{7}}) {
      if (i + n > c.src.size()) continue;
      std::vector<float> acc(c.acc.begin() + i, c.acc.begin() + i + n);
      add_fused_products(c.src.data() + i, 0, c.w.data() + i, 1, n, acc.data());
      std::ostringstream what;
      what << std::hexfloat << c.src[i] << " * " << c.w[i] << " + " << c.acc[i] << " (n " << n << ")";
      check(acc[0], fused, what.str());
    }
  }
  // Six taps over nine sums, rows eleven apart.
  constexpr std::size_t kStride = 11, kTaps = 6, kN = 9;
  for (std::size_t at = 0; at + kTaps * kStride <= c.src.size(); at += kTaps * kStride) {
    std::vector<float> acc(c.acc.begin() + at, c.acc.begin() + at + kN);
    add_fused_products(c.src.data() + at, kStride, c.w.data() + at, kTaps, kN, acc.data());
    for (std::size_t j = 0; j < kN; ++j) {
      float expected = c.acc[at + j];
      for (std::size_t k = 0; k < kTaps; ++k)
        expected = std::fma(static_cast<float>(c.src[at + k * kStride + j]), c.w[at + k], expected);
      check(acc[j], expected, "tap after tap at " + std::to_string(at + j));
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(twice_wrong, 0u) << "no case that rounding twice gets wrong";
}

TEST(FusedProducts, SixteenBitSamplesAreRoundedOnce) {
  std::mt19937 random(75);
  auto sample = [](std::mt19937& r) {
    return static_cast<std::uint16_t>(r() % 2 ? r() & 0xffff : r() % 300);
  };
  // Sums up to 2^40, as weighted 16-bit samples reach them, and below 1.
  expect_fused(cases<std::uint16_t>(random, +sample, -20, 40));
}

TEST(FusedProducts, FloatSamplesAreRoundedOnceAcrossTheWholeRange) {
  std::mt19937 random(76);
  auto sample = [](std::mt19937& r) {
    return std::ldexp(1.0f + static_cast<float>(r() & 0x7fffff) / 0x800000, static_cast<int>(r() % 120) - 80);
  };
  // From sums in the floats' subnormal range to near the largest float.
  expect_fused(cases<float>(random, +sample, -148, 126));
  // Products a hair below half a last place, (1 + 2^-20)(1 - 2^-20) of it, added to sums whose last
  // bit is odd, subnormal ones among them: the double sum lies exactly halfway, though the sum does
  // not.
  Cases<float> hair;
  for (int e = -137; e < 128; ++e) {
    for (float sign : {1.0f, -1.0f}) {
      // 2^e and an odd number of last places, 2^(e - 23) or 2^-149 below the normal floats.
      const int last = std::max(e - 23, -149);
      const float a =
          sign * std::ldexp(std::ldexp(1.0f, e - last) + static_cast<float>(2 * (e & 0x3f) + 1), last);
      const int k = (last - 1) / 2;
      hair.src.push_back(std::ldexp(1.0f + 0x1p-20f, k));
      hair.w.push_back(sign * std::ldexp(1.0f - 0x1p-20f, last - 1 - k));
      hair.acc.push_back(a);
    }
  }
  expect_fused(hair);

  // Zeros of both signs, infinities and exact cancellation.
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> src = {0.0f, -0.0f, 1.0f, inf, 2.0f, 3.0f, 1e-30f, 0.5f};
  const std::vector<float> acc = {-0.0f, -0.0f, -1.0f, 1.0f, -inf, 3e38f, -1e-45f, 0.0f};
  for (float w : {1.0f, -1.0f, 2.5e38f}) {
    std::vector<float> got = acc;
    add_fused_products(src.data(), 0, &w, 1, src.size(), got.data());
    for (std::size_t i = 0; i < src.size(); ++i) {
      const float expected = std::fma(src[i], w, acc[i]);
      EXPECT_TRUE(std::bit_cast<std::uint32_t>(got[i]) == std::bit_cast<std::uint32_t>(expected) ||
                  (std::isnan(got[i]) && std::isnan(expected)))
          << src[i] << " * " << w << " + " << acc[i] << ": " << got[i] << ", fused " << expected;
    }
  }
}

}  // namespace
}  // namespace velmora::engine
