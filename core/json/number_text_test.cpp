/*
 * Pins the exact text of numbers and the rounding of doubles to floats, with cases chosen next to
 * the points where the layout or the result changes. Floats are compared as text, since a digit
 * too many would still read back as the same number.
 */
#include "core/json/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora::json {
namespace {

std::string f64(double v) {
  return f64_text(v);
}
std::string f32(float v) {
  std::string s;
  append_f32(s, v);
  return s;
}

// 1e15 and 0.00001 are the last powers of ten laid out positionally; 1e16 and 0.000001 are the
// first with an exponent. Doubles near 1234567890123456.7 lie 0.25 apart, so the stored value ends
// in .75 and its shortest round-trip text ends in .8.
TEST(NumberText, DoubleLayoutSwitchesToExponentOutsideMinus5To15) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.8446744073709552e19, "1.8446744073709552e+19"},
      {1e20, "1e+20"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-1234.5, "-1234.5"},
      {123456789012345.6, "123456789012345.6"},
      {1234567890123456.7, "1234567890123456.8"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(f64(c.v), c.text) << c.v;
}

// 1.5e13 has decimal exponent 13, one past the positional range of floats.
TEST(NumberText, FloatLayoutSwitchesToExponentOutsideMinus6To12) {
  EXPECT_EQ(f32(0.015f), "0.015");
  EXPECT_EQ(f32(1.5e13f), "1.5e+13");
  EXPECT_EQ(f32(999999.9f), "999999.9");
  EXPECT_EQ(f32(-3.25e-9f), "-3.25e-9");
}

TEST(NumberText, Integers) {
  std::string s;
  append_u64(s, std::numeric_limits<std::uint64_t>::max());
  s.push_back(' ');
  append_i64(s, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(s, "18446744073709551615 -9223372036854775808");
}

// The double just below the midpoint still rounds to the largest float, and the midpoint itself
// already gives infinity. 1e-50 is smaller than the smallest float above zero and becomes 0.
TEST(NumberText, NarrowingRoundsToNearestAndOverflowsPastTheMidpoint) {
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr double kMidpoint = 3.4028235677973366e+38;
  EXPECT_EQ(narrow_to_f32(kMax), std::numeric_limits<float>::max());
  EXPECT_EQ(narrow_to_f32(std::nextafter(kMidpoint, 0.0)), std::numeric_limits<float>::max());
  EXPECT_EQ(narrow_to_f32(kMidpoint), std::numeric_limits<float>::infinity());
  EXPECT_EQ(narrow_to_f32(-1e39), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(narrow_to_f32(1e300), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::signbit(narrow_to_f32(-0.0)));
  EXPECT_EQ(narrow_to_f32(1e-50), 0.0f);
  EXPECT_EQ(narrow_to_f32(0.15), 0.15f);
}

}  // namespace
}  // namespace velmora::json
