/*
 * Turns raw name bytes into valid UTF-8: ASCII is copied, well-formed longer sequences pass
 * through whole, and damaged ones become replacement characters.
 */
#include "core/png_optimiser/internal/png/chunk_name.h"

#include <cstddef>

namespace velmora::png {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at `i`, or 0 with `bad` set to the length of the
// invalid prefix that one replacement character stands for.
std::size_t valid_sequence(const ChunkName& s, std::size_t i, std::size_t& bad) {
  const uint8_t b0 = s[i];
  std::size_t need = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // E0 followed by less than A0 would be an overlong form; ED followed by more than 9F would be
    // a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    // The same guard for four bytes: F0 80 would be overlong, and F4 90 lies above U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t j = 1;
  for (; j <= need; ++j) {
    if (i + j >= s.size()) break;
    const uint8_t b = s[i + j];
    const uint8_t first_lo = j == 1 ? lo : 0x80;
    const uint8_t first_hi = j == 1 ? hi : 0xBF;
    if (b < first_lo || b > first_hi) break;
  }
  if (j == need + 1) return need + 1;
  // The byte that failed is not counted, so E2 82 41 gives bad = 2 and 41 is then read as ASCII.
  bad = j;
  return 0;
}

}  // namespace

std::string chunk_name_text(const ChunkName& name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    if (name[i] < 0x80) {
      out.push_back(static_cast<char>(name[i]));
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t n = valid_sequence(name, i, bad);
    if (n > 0) {
      out.append(reinterpret_cast<const char*>(name.data() + i), n);
      i += n;
    } else {
      out += kReplacement;
      i += bad;
    }
  }
  return out;
}

}  // namespace velmora::png
