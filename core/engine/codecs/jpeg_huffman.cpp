/*
 * Builds a JPEG Huffman table from 256 symbol counts. Merging the two rarest groups repeatedly
 * gives code lengths, the histogram of lengths is then cut to 16 bits, and symbols sorted by their
 * uncut lengths take consecutive codes from it.
 */
#include "core/engine/codecs/jpeg_huffman.h"

#include <algorithm>
#include <vector>

namespace velmora::engine::detail {

HuffmanTable optimal_huffman_table(const std::array<std::uint32_t, 256>& counts) {
  std::array<std::uint64_t, 257> freq{};
  std::copy(counts.begin(), counts.end(), freq.begin());
  freq[256] = 1;  // reserves the all-ones code
  std::array<int, 257> codesize{};
  // Links the symbols of a merged group into a chain; -1 ends it.
  std::array<int, 257> others;
  others.fill(-1);
  std::vector<int> active;
  for (int i = 0; i <= 256; ++i)
    if (freq[i]) active.push_back(i);
  while (true) {
    // The two smallest frequencies; on ties the larger symbol.
    int c1 = -1, c2 = -1;
    std::uint64_t v = UINT64_MAX;
    for (int i : active)
      if (freq[i] <= v) v = freq[i], c1 = i;
    v = UINT64_MAX;
    for (int i : active)
      if (i != c1 && freq[i] <= v) v = freq[i], c2 = i;
    if (c2 < 0) break;
    freq[c1] += freq[c2];
    freq[c2] = 0;
    active.erase(std::find(active.begin(), active.end(), c2));
    // Every symbol of both groups sinks one level; c1 stops at its chain's tail, where c2's chain
    // is attached.
    ++codesize[c1];
    while (others[c1] >= 0) ++codesize[c1 = others[c1]];
    others[c1] = c2;
    ++codesize[c2];
    while (others[c2] >= 0) ++codesize[c2 = others[c2]];
  }
  std::array<int, 258> bits{};
  int longest = 0;
  for (int i = 0; i <= 256; ++i) {
    if (codesize[i]) ++bits[codesize[i]];
    longest = std::max(longest, codesize[i]);
  }
  // No code may be longer than 16 bits: move pairs of the longest up, as the standard says.
  int i = longest;
  for (; i > 16; --i) {
    while (bits[i] > 0) {
      int j = i - 2;
      while (bits[j] == 0) --j;
      // Two codes of 17 with j = 15: one takes their 16-bit prefix, the other shares the split
      // 15-bit code, making three of 16.
      bits[i] -= 2;
      ++bits[i - 1];
      bits[j + 1] += 2;
      --bits[j];
    }
  }
  while (bits[i] == 0) --i;
  --bits[i];  // the reserved code
  HuffmanTable t;
  for (int n = 1; n <= 16; ++n) {
    t.bits[n] = static_cast<std::uint8_t>(bits[n]);
    t.count += bits[n];
  }
  int p = 0;
  // Limiting changed only the histogram, so codesize still gives the order, commonest first.
  for (int len = 1; len <= longest; ++len)
    for (int s = 0; s < 256; ++s)
      if (codesize[s] == len) t.values[p++] = static_cast<std::uint8_t>(s);
  unsigned code = 0;
  p = 0;
  for (int len = 1; len <= 16; ++len) {
    for (int c = 0; c < t.bits[len]; ++c, ++p, ++code) {
      t.code[t.values[p]] = static_cast<std::uint16_t>(code);
      t.length[t.values[p]] = static_cast<std::uint8_t>(len);
    }
    // One 2-bit code 00 is followed by 3-bit codes 010 and 011.
    code <<= 1;
  }
  return t;
}

}  // namespace velmora::engine::detail
