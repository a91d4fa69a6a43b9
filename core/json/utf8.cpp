/*
 * Converts between UTF-8 bytes and code points and finds where well-formed text ends. The prefix
 * scan steps over ASCII itself and hands other characters to the decoder, whose zero result stops
 * it. Encoding does no checks, so the caller must pass a legal code point.
 */
#include "core/json/utf8.h"

#include <cstring>
#include <string>

namespace velmora::json {

std::size_t decode_utf8(std::string_view s, std::uint32_t& cp) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // C0 and C1 are excluded because they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
    // E0 80 to E0 9F would spell values up to 0x7FF, which fit in two bytes.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Must precede the reads below, which would otherwise run past a truncated character.
  if (s.size() < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  // Each later byte adds six bits: C3 A9 starts as 3, then (3 << 6) | 0x29 gives 0xE9.
  cp = (cp << 6) | (b(1) & 0x3F);
  for (std::size_t i = 2; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return len;
}

std::size_t utf8_valid_prefix(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // The mask tests the top bit of all eight bytes, so byte order is irrelevant; a mixed block
      // falls through to single steps.
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::uint32_t cp;
    std::size_t len = decode_utf8(s.substr(i), cp);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace velmora::json
