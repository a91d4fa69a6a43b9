#include "core/engine/codecs/jpeg/huffman.h"

#include <algorithm>

namespace velmora::engine::detail {

HuffmanTable optimal_huffman_table(const std::array<std::uint32_t, 256>& counts) {
  // The standard's procedure merges the two smallest frequencies, on ties those of the larger
  // symbol, and the sum stays with the first of the two. That order is a strict one on (frequency,
  // symbol), so a heap picks the same pairs as the standard's linear search does.
  struct Node {
    std::uint64_t freq;
    int symbol;
  };
  // Whether a comes out of the heap after b.
  const auto later = [](const Node& a, const Node& b) {
    return a.freq != b.freq ? a.freq > b.freq : a.symbol < b.symbol;
  };
  // The symbols that occur, in order, and 256, which reserves the all-ones code.
  std::array<int, 257> used;
  int n = 0;  // how many occur
  // Most tables are sparse: skip four absent symbols at a time.
  for (int i = 0; i < 256; i += 4) {
    if ((counts[i] | counts[i + 1] | counts[i + 2] | counts[i + 3]) == 0) continue;
    for (int j = i; j < i + 4; ++j)
      if (counts[j]) used[n++] = j;
  }
  std::array<Node, 257> heap;
  for (int i = 0; i < n; ++i) heap[i] = {counts[used[i]], used[i]};
  heap[n] = {1, 256};
  int size = n + 1;
  std::make_heap(heap.begin(), heap.begin() + size, later);
  std::array<int, 257> codesize{};
  std::array<int, 257> others;
  others.fill(-1);
  while (size > 1) {
    std::pop_heap(heap.begin(), heap.begin() + size--, later);
    const Node first = heap[size];
    std::pop_heap(heap.begin(), heap.begin() + size--, later);
    const Node second = heap[size];
    heap[size++] = {first.freq + second.freq, first.symbol};
    std::push_heap(heap.begin(), heap.begin() + size, later);
    int c1 = first.symbol, c2 = second.symbol;
    ++codesize[c1];
    while (others[c1] >= 0) ++codesize[c1 = others[c1]];
    others[c1] = c2;
    ++codesize[c2];
    while (others[c2] >= 0) ++codesize[c2 = others[c2]];
  }
  std::array<int, 258> bits{};
  int longest = codesize[256];
  ++bits[longest];
  for (int i = 0; i < n; ++i) {
    ++bits[codesize[used[i]]];
    longest = std::max(longest, codesize[used[i]]);
  }
  // The symbols by code size, each size in symbol order (a counting sort).
  std::array<int, 258> start{};
  for (int i = 0; i < n; ++i) ++start[codesize[used[i]] + 1];
  for (int len = 1; len <= longest; ++len) start[len + 1] += start[len];
  std::array<std::uint8_t, 256> by_size;
  for (int i = 0; i < n; ++i) by_size[start[codesize[used[i]]]++] = static_cast<std::uint8_t>(used[i]);
  // No code may be longer than 16 bits: move pairs of the longest up, as the standard says.
  int i = longest;
  for (; i > 16; --i) {
    while (bits[i] > 0) {
      int j = i - 2;
      while (bits[j] == 0) --j;
      bits[i] -= 2;
      ++bits[i - 1];
      bits[j + 1] += 2;
      --bits[j];
    }
  }
  while (bits[i] == 0) --i;
  --bits[i];  // the reserved code
  HuffmanTable t;
  for (int len = 1; len <= 16; ++len) {
    t.bits[len] = static_cast<std::uint8_t>(bits[len]);
    t.count += bits[len];
  }
  std::copy(by_size.begin(), by_size.begin() + t.count, t.values.begin());
  unsigned code = 0;
  int p = 0;
  for (int len = 1; len <= 16; ++len) {
    for (int c = 0; c < t.bits[len]; ++c, ++p, ++code) {
      t.code[t.values[p]] = static_cast<std::uint16_t>(code);
      t.length[t.values[p]] = static_cast<std::uint8_t>(len);
    }
    code <<= 1;
  }
  return t;
}

}  // namespace velmora::engine::detail
