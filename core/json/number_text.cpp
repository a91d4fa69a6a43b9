#include "core/json/number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace velmora::json {

namespace {

// Lays out significant digits d1..dn with d1 at decimal exponent e; fixed layouts for lo <= e <= hi.
void append_layout(std::string& out, bool negative, const char* digits, int n, int e, int lo, int hi) {
  if (negative) out.push_back('-');
  if (e < lo || e > hi) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    append_u64(out, static_cast<std::uint64_t>(e < 0 ? -e : e));
  } else if (e < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out.append(digits, n);
  } else if (e <= n - 2) {
    out.append(digits, e + 1);
    out.push_back('.');
    out.append(digits + e + 1, n - e - 1);
  } else {
    out.append(digits, n);
    out.append(static_cast<std::size_t>(e + 1 - n), '0');
    out.append(".0");
  }
}

// Shortest round-trip digits of |v| (v finite, not zero) through to_chars' scientific form.
template <class F>
void append_shortest(std::string& out, F v, int lo, int hi) {
  bool negative = std::signbit(v);
  if (v == 0) {
    out.append(negative ? "-0.0" : "0.0");
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, negative ? -v : v, std::chars_format::scientific);
  // "d[.ddd]e±xx"
  char digits[32];
  int n = 0;
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int e = 0;
  std::from_chars(p + (p[1] == '+' ? 2 : 1), res.ptr, e);
  append_layout(out, negative, digits, n, e, lo, hi);
}

}  // namespace

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_f32(std::string& out, float v) {
  append_shortest(out, v, -6, 12);
}

void append_f64(std::string& out, double v) {
  append_shortest(out, v, -5, 15);
}

std::string f64_text(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}

}  // namespace velmora::json

namespace velmora::json {

float narrow_to_f32(double d) {
  // Casting a double outside the float range is undefined; the midpoint between the largest
  // float and 2^128 rounds to even, which is the infinity.
  constexpr double kMax = 3.4028234663852886e+38;       // largest finite float
  constexpr double kMidpoint = 3.4028235677973366e+38;  // kMax + half its last unit
  double m = std::fabs(d);
  if (m >= kMidpoint) return std::signbit(d) ? -HUGE_VALF : HUGE_VALF;
  if (m > kMax) return std::signbit(d) ? -static_cast<float>(kMax) : static_cast<float>(kMax);
  return static_cast<float>(d);
}

}  // namespace velmora::json
