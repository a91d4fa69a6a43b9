/*
 * Shrinks and reorders the palette of 8-bit indexed images, rewriting the pixels so that the
 * picture stays the same. compact_palette merges and drops entries, while the sorts compute an
 * order and hand it to apply_palette_order, which renumbers the pixels. The luma sort goes by
 * alpha and brightness. The Battiato and mzeng sorts instead place entries that often touch in the
 * image close together: both count neighbours with palette_adjacency, rank the pairs with
 * weighted_pairs and turn the result with start_at_popular_entry.
 */
#include "core/png_optimiser/internal/reduction/palette.h"

#include <algorithm>
#include <array>
#include <numeric>

#include "core/png_optimiser/internal/ordered_set.h"
#include "core/png_optimiser/internal/png/scan_lines.h"

namespace velmora::png {
namespace {

bool is_8bit_indexed(const UnfilteredImage& image) {
  return image.header.color_mode.kind == ColorKind::Indexed && image.header.depth == SampleDepth::Eight;
}

// Sorting upwards by this key puts lower alpha first and, within equal alpha, brighter colours
// first. The weighted sum reaches at most 1000 * 255 = 255000, less than the 524288 of one step of
// a / 2, so brightness cannot outweigh such a step. The lowest alpha bit adds just 1. The largest
// key, 127 * 524288 + 1, fits in 32 bits.
int32_t luma_key(const Rgba& e) {
  return static_cast<int32_t>((e.a / 2) * 524288 + (e.a % 2)) - (299 * e.r + 587 * e.g + 114 * e.b);
}

// Battiato chains: each index is free, an end of a chain, or inside one.
struct Chains {
  // A chain that has been merged into another stays here as an empty vector, so the numbers in
  // chain_of remain valid.
  std::vector<std::vector<uint16_t>> chains;
  std::vector<int> chain_of;  // -1: free
  explicit Chains(std::size_t n) : chain_of(n, -1) {}

  bool is_free(uint16_t v) const { return chain_of[v] < 0; }
  bool is_end(uint16_t v) const {
    if (chain_of[v] < 0) return false;
    const auto& c = chains[chain_of[v]];
    return c.front() == v || c.back() == v;
  }
};

}  // namespace

// Walks the indices that occur, in rising order, and gives each distinct colour the next free
// position. With entries A, B, A and pixels 0 and 2, index 2 finds A at position 0, so one entry
// remains and both pixels become 0. An index past the palette gets an opaque black entry of its
// own or shares an equal one.
SharedImage compact_palette(const UnfilteredImage& image, bool alpha_cleanup) {
  if (!is_8bit_indexed(image)) return nullptr;
  const std::vector<Rgba>& palette = image.header.color_mode.palette;
  std::array<bool, 256> occurs{};
  for (uint8_t v : image.samples) occurs[v] = true;
  InsertionOrderedSet<uint32_t> colors;
  std::vector<Rgba> new_palette;
  std::array<uint8_t, 256> renumber{};
  bool changed = false;
  for (unsigned i = 0; i < 256; ++i) {
    if (!occurs[i]) continue;
    Rgba color = i < palette.size() ? palette[i] : Rgba{0, 0, 0, 255};
    if (alpha_cleanup && color.a == 0) color = {0, 0, 0, 0};
    const uint32_t key = uint32_t{color.r} << 24 | uint32_t{color.g} << 16 | uint32_t{color.b} << 8 | color.a;
    // A key is inserted only when this search fails, at the same time as its colour is added, so
    // positions in colors and new_palette stay in step.
    std::size_t position = 0;
    while (position < new_palette.size() && colors[position] != key) ++position;
    if (position == new_palette.size()) {
      colors.insert(key);
      new_palette.push_back(color);
    }
    renumber[i] = static_cast<uint8_t>(position);
    if (position != i) changed = true;
  }
  // Without any renumbering, a shorter or longer palette is still a result: unused entries at the
  // end have gone, or indices past the end have gained one.
  if (!changed && new_palette.size() == palette.size()) return nullptr;
  std::vector<uint8_t> data = image.samples;
  if (changed) {
    for (uint8_t& v : data) v = renumber[v];
  }
  ImageHeader header = image.header;
  header.color_mode.palette = std::move(new_palette);
  return make_image(std::move(header), std::move(data));
}

// order[p] is the old index that moves to position p, and renumber is its inverse. For order 2, 0,
// 1, old index 2 becomes 0, 0 becomes 1 and 1 becomes 2. The order must name each palette entry
// once; a missing entry would be lost. Indices past the palette keep their value. An empty or
// unchanged order gives null.
SharedImage apply_palette_order(const UnfilteredImage& image, std::span<const uint16_t> order) {
  bool identity = true;
  for (std::size_t p = 0; p < order.size(); ++p) identity = identity && order[p] == p;
  if (order.empty() || identity) return nullptr;
  const std::vector<Rgba>& palette = image.header.color_mode.palette;
  std::array<uint8_t, 256> renumber;
  for (unsigned v = 0; v < 256; ++v) renumber[v] = static_cast<uint8_t>(v);
  std::vector<Rgba> new_palette(order.size());
  for (std::size_t p = 0; p < order.size(); ++p) {
    new_palette[p] = palette[order[p]];
    if (order[p] < 256) renumber[order[p]] = static_cast<uint8_t>(p);
  }
  std::vector<uint8_t> data(image.samples.size());
  for (std::size_t k = 0; k < data.size(); ++k) data[k] = renumber[image.samples[k]];
  ImageHeader header = image.header;
  header.color_mode.palette = std::move(new_palette);
  return make_image(std::move(header), std::move(data));
}

// Sorts by luma_key, except that one entry may be put first: the index found most often at the two
// ends of lines.
SharedImage sort_palette_luma(const UnfilteredImage& image) {
  if (!is_8bit_indexed(image)) return nullptr;
  const std::vector<Rgba>& palette = image.header.color_mode.palette;
  const std::size_t n = palette.size();
  // Positions are stored in index bytes, so a longer palette cannot be renumbered.
  if (n < 2 || n > 256) return nullptr;

  std::array<uint32_t, 256> edges{};
  LineWalk walk(8, image.samples.size(), image.header.width, image.header.height, image.header.interlaced,
                false);
  std::size_t offset = 0;
  while (auto line = walk.next()) {
    if (line->width >= 2) {
      ++edges[image.samples[offset]];
      ++edges[image.samples[offset + line->length - 1]];
    }
    offset += line->length;
  }
  std::size_t edge = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // On equal counts the later index wins, but a tie also switches use_edge off below.
    if (edges[i] >= edges[edge]) edge = i;
  }
  // The top count must belong to one index out of all 256. When no line has two pixels, every
  // count is 0 and no entry is put first.
  const bool use_edge = std::count(edges.begin(), edges.end(), edges[edge]) == 1;

  std::vector<uint16_t> order;
  order.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!(use_edge && i == edge)) order.push_back(static_cast<uint16_t>(i));
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](uint16_t a, uint16_t b) { return luma_key(palette[a]) < luma_key(palette[b]); });
  if (use_edge) order.insert(order.begin(), static_cast<uint16_t>(edge));
  return apply_palette_order(image, order);
}

// Counts how often two palette indices touch, left to right and with the line above. Both cells of
// a pair are raised, so the table is symmetric. The left neighbour carries over from the end of
// one line to the start of the next. The two sorts that use this refuse interlaced images, which
// keeps column x of one line under column x of the line before.
AdjacencyCounts palette_adjacency(std::size_t n, const UnfilteredImage& image) {
  AdjacencyCounts counts{n, std::vector<uint32_t>(n * n, 0)};
  LineWalk walk(8, image.samples.size(), image.header.width, image.header.height, image.header.interlaced,
                false);
  const uint8_t* data = image.samples.data();
  std::size_t offset = 0;
  std::size_t above = 0;
  bool has_above = false;
  int previous = -1;
  while (auto line = walk.next()) {
    for (std::size_t x = 0; x < line->length; ++x) {
      const unsigned c = data[offset + x];
      // An index past the palette has no row in the table. Skipping it leaves previous as it was,
      // so the valid pixels on either side count as neighbours.
      if (c >= n) continue;
      if (previous >= 0) {
        ++counts.cells[previous * n + c];
        ++counts.cells[c * n + previous];
      }
      if (has_above) {
        const unsigned a = data[above + x];
        if (a < n) {
          ++counts.cells[a * n + c];
          ++counts.cells[c * n + a];
        }
      }
      previous = static_cast<int>(c);
    }
    above = offset;
    has_above = true;
    offset += line->length;
  }
  return counts;
}

// Lists each pair once with j < i, heaviest first. Pairs of weight 0 are included, so entries that
// never touch can still be joined. The stable sort keeps ties in the order in which the loops made
// them: 0-1, 0-2, 1-2, 0-3.
std::vector<WeightedPair> weighted_pairs(const AdjacencyCounts& counts) {
  std::vector<WeightedPair> pairs;
  pairs.reserve(counts.n * (counts.n - (counts.n > 0)) / 2);
  for (std::size_t i = 0; i < counts.n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      pairs.push_back({static_cast<uint16_t>(j), static_cast<uint16_t>(i), counts.at(i, j)});
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const WeightedPair& a, const WeightedPair& b) { return a.weight > b.weight; });
  return pairs;
}

// Turns the order so that the most frequent index comes first, provided it covers about 15 percent
// of the pixels: 15 out of 100. The order is treated as a ring, so entries next to each other stay
// so except where the ring is cut.
std::vector<uint16_t> start_at_popular_entry(std::span<const uint8_t> data, std::vector<uint16_t> order) {
  const std::size_t length = order.size();
  if (length == 0) return order;
  std::array<uint32_t, 256> counts{};
  for (uint8_t v : data) ++counts[v];
  std::size_t f = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(length, 256); ++i) {
    if (counts[i] >= counts[f]) f = i;
  }
  const uint32_t threshold = static_cast<uint32_t>(3u * static_cast<uint32_t>(data.size())) / 20u;
  if (counts[f] < threshold) return order;
  const std::size_t p = static_cast<std::size_t>(std::find(order.begin(), order.end(), f) - order.begin());
  if (p == length) return order;
  // The shorter side of f moves to the far end. In 4, 1, 3, 0, 2 with f = 0, p is 3: reversing
  // gives 2, 0, 3, 1, 4, and rotating by 5 - 1 - 3 = 1 gives 0, 3, 1, 4, 2.
  if (p < length / 2) {
    std::rotate(order.begin(), order.begin() + p, order.end());
  } else {
    std::reverse(order.begin(), order.end());
    std::rotate(order.begin(), order.begin() + (length - 1 - p), order.end());
  }
  return order;
}

// Takes the pairs from the heaviest down and links their entries into chains: two free entries
// start a chain, a free one extends a chain at its end, and two ends of different chains join
// them. A pair with an entry inside a chain, or with both ends of the same chain, is skipped, as
// it would break a link or close a ring.
SharedImage sort_palette_battiato(const UnfilteredImage& image) {
  if (!is_8bit_indexed(image) || image.header.interlaced) return nullptr;
  const std::size_t n = image.header.color_mode.palette.size();
  if (n < 3 || n > 256) return nullptr;
  const AdjacencyCounts counts = palette_adjacency(n, image);
  const std::vector<WeightedPair> pairs = weighted_pairs(counts);

  Chains state(n);
  for (const WeightedPair& pair : pairs) {
    const uint16_t a = pair.j, b = pair.i;
    if (state.is_free(a) && state.is_free(b)) {
      state.chain_of[a] = state.chain_of[b] = static_cast<int>(state.chains.size());
      state.chains.push_back({a, b});
    } else if ((state.is_end(a) && state.is_free(b)) || (state.is_free(a) && state.is_end(b))) {
      const uint16_t end = state.is_end(a) ? a : b;
      const uint16_t added = end == a ? b : a;
      auto& chain = state.chains[state.chain_of[end]];
      if (chain.front() == end) {
        chain.insert(chain.begin(), added);
      } else {
        chain.push_back(added);
      }
      state.chain_of[added] = state.chain_of[end];
    } else if (state.is_end(a) && state.is_end(b) && state.chain_of[a] != state.chain_of[b]) {
      // The lower-numbered chain survives a merge, so chain 0 is never emptied and can grow to
      // hold the full order.
      const bool a_lower = state.chain_of[a] < state.chain_of[b];
      const uint16_t k = a_lower ? a : b, d = a_lower ? b : a;
      const int kn = state.chain_of[k], dn = state.chain_of[d];
      std::vector<uint16_t> kept = std::move(state.chains[kn]);
      std::vector<uint16_t> merged = std::move(state.chains[dn]);
      state.chains[dn].clear();
      const bool d_first = merged.front() == d;
      // k and d have to meet at the joint. With kept 5, 2 and k = 2, and merged 7, 3 and d = 3,
      // the second is reversed to 3, 7 and appended, giving 5, 2, 3, 7.
      if (kept.front() == k) {
        // d must end up right before k.
        if (d_first) std::reverse(merged.begin(), merged.end());
        merged.insert(merged.end(), kept.begin(), kept.end());
        kept = std::move(merged);
      } else {
        if (!d_first) std::reverse(merged.begin(), merged.end());
        kept.insert(kept.end(), merged.begin(), merged.end());
      }
      // Must be done before the next pair: an entry still pointing at the emptied chain would make
      // is_end read the front of an empty vector.
      for (uint16_t v : kept) state.chain_of[v] = kn;
      state.chains[kn] = std::move(kept);
    }
    if (!state.chains.empty() && state.chains[0].size() == n) break;
  }
  std::vector<uint16_t> order = state.chains.empty() ? std::vector<uint16_t>{} : state.chains[0];
  if (order.size() != n) return nullptr;
  return apply_palette_order(image, start_at_popular_entry(image.samples, std::move(order)));
}

// Starts from the heaviest pair and keeps adding the entry with the most contacts to those already
// placed, at the front or the back. With at least 3 entries there is always a first pair to read.
SharedImage sort_palette_mzeng(const UnfilteredImage& image) {
  if (!is_8bit_indexed(image) || image.header.interlaced) return nullptr;
  const std::size_t n = image.header.color_mode.palette.size();
  if (n < 3 || n > 256) return nullptr;
  const AdjacencyCounts counts = palette_adjacency(n, image);
  const std::vector<WeightedPair> pairs = weighted_pairs(counts);
  const uint16_t j0 = pairs[0].j, i0 = pairs[0].i;
  std::vector<uint16_t> order{j0, i0};

  std::vector<uint16_t> candidates;
  // For each candidate this holds the sum of its contacts with all placed entries, and it is
  // brought up to date after each placement instead of being summed anew.
  std::vector<uint64_t> weight(n, 0);
  for (std::size_t c = 0; c < n; ++c) {
    if (c == j0 || c == i0) continue;
    candidates.push_back(static_cast<uint16_t>(c));
    weight[c] = uint64_t{counts.at(c, i0)} + counts.at(c, j0);
  }
  auto choose = [&] {
    std::size_t best = 0;
    for (std::size_t k = 1; k < candidates.size(); ++k) {
      if (weight[candidates[k]] > weight[candidates[best]]) best = k;
    }
    return best;
  };
  std::size_t pick = choose();
  while (!candidates.empty()) {
    const uint16_t e = candidates[pick];
    const int64_t k = static_cast<int64_t>(order.size());
    int64_t s = 0;
    // Compares the pull of the two sides: positions near the front weigh positive, those near the
    // back negative. With two placed entries the factors are 1 and -1, so contacts of 5 and 3 give
    // s = 2 and e goes to the front. A balance of 0 sends it to the back.
    for (int64_t p = 0; p < k; ++p) s += (k - 1 - 2 * p) * static_cast<int64_t>(counts.at(e, order[p]));
    if (s >= 1) {
      order.insert(order.begin(), e);
    } else {
      order.push_back(e);
    }
    // Removes the entry by moving the last candidate into its place. This changes the order of the
    // list, and with it which candidate wins a tie in choose.
    candidates[pick] = candidates.back();
    candidates.pop_back();
    if (candidates.empty()) break;
    for (uint16_t c : candidates) weight[c] += counts.at(e, c);
    pick = choose();
  }
  return apply_palette_order(image, start_at_popular_entry(image.samples, std::move(order)));
}

}  // namespace velmora::png
