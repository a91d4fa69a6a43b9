#include "core/engine/codecs/jpeg/trellis.h"

#include <bit>
#include <cmath>

#include "core/engine/codecs/jpeg/block.h"
#include "core/engine/codecs/jpeg/huffman.h"

namespace velmora::engine::detail {

namespace {

constexpr unsigned kEob = 0x00, kZrl = 0xF0;

// How many blocks between two fittings of the code to the symbols counted.
constexpr int kBlocksPerFit = 256;

// The mean squared AC coefficient at which a block's errors weigh twice those of a flat block's.
constexpr float kBusyEnergy = 300;

// The bits of a symbol that has no code yet: as long as a code may be.
constexpr float kUncodedBits = 16;

// Whether `symbol` is one that an AC table of an 8-bit frame may hold.
constexpr bool ac_symbol(unsigned symbol) {
  const unsigned size = symbol & 15;
  return symbol == kEob || symbol == kZrl || (size >= 1 && size <= 10);
}

// λ × bits of every symbol, from the code lengths of those that have a code.
void set_costs(JpegTrellis& m, const std::array<std::uint8_t, 256>& length,
               const std::array<bool, 256>& coded) {
  for (unsigned s = 0; s < 256; ++s) {
    const float bits = coded[s] ? static_cast<float>(length[s]) : kUncodedBits;
    m.cost[s] = m.lambda * (bits + static_cast<float>(s & 15));
  }
}

// The code fitted to the counts so far, every symbol given at least a share, so that one not
// chosen yet is not priced out for good.
void fit(JpegTrellis& m) {
  std::array<std::uint32_t, 256> counts{};
  for (unsigned s = 0; s < 256; ++s)
    if (ac_symbol(s)) counts[s] = 2 * m.counts[s] + 1;
  const HuffmanTable t = optimal_huffman_table(counts);
  std::array<bool, 256> coded{};
  for (int i = 0; i < t.count; ++i) coded[t.values[i]] = true;
  set_costs(m, t.length, coded);
}

}  // namespace

JpegTrellis jpeg_trellis(const std::uint8_t* bits, const std::uint8_t* values, float lambda) {
  JpegTrellis m;
  m.lambda = lambda;
  std::array<std::uint8_t, 256> length{};
  std::array<bool, 256> coded{};
  int p = 0;
  for (int len = 1; len <= 16; ++len) {
    for (int i = 0; i < bits[len]; ++i, ++p) {
      length[values[p]] = static_cast<std::uint8_t>(len);
      coded[values[p]] = true;
    }
  }
  set_costs(m, length, coded);
  return m;
}

void jpeg_trellis_block(const JpegQuantizer& q, JpegTrellis& m, const float* dct, std::int16_t* out) {
  const int dc = static_cast<int>(std::fabs(dct[0]) * q.reciprocals[0] + 0.5f);
  out[0] = static_cast<std::int16_t>(dct[0] < 0 ? -dc : dc);
  // The positions whose nearest step is not zero: the others stay zero on every path, so their
  // distortion is the same on all and left out. Node 0 is the DC, before the first position.
  int position[64];
  float magnitude[64];
  int nearest[64];
  int count = 0;
  position[0] = 0;
  // A busy block's errors weigh more: its detail is what it is seen by, and it is zeroed less.
  float energy = 0;
  for (int n = 1; n < 64; ++n) energy += dct[n] * dct[n];
  const float weight = 1.0f + energy / (63.0f * kBusyEnergy);
  for (int k = 1; k < 64; ++k) {
    const int n = kJpegNaturalOrder[k];
    out[n] = 0;
    const float a = std::fabs(dct[n]) * q.reciprocals[n];
    const int r = static_cast<int>(a + 0.5f);
    if (r == 0) continue;
    ++count;
    position[count] = k;
    magnitude[count] = a;
    nearest[count] = r;
  }
  // zeroed[i]: the distortion of zeroing nodes 1 to i.
  float zeroed[64];
  zeroed[0] = 0;
  for (int i = 1; i <= count; ++i) zeroed[i] = zeroed[i - 1] + weight * magnitude[i] * magnitude[i];
  // base[j]: the least cost of a path whose last nonzero coefficient is node j, less zeroed[j], so
  // that the cost of going on from j to i is base[j] + zeroed[i - 1] + the symbol at i.
  float base[64];
  int from[64], value[64];
  base[0] = 0;
  for (int i = 1; i <= count; ++i) {
    const int r = nearest[i];
    const float a = magnitude[i];
    // The nearest step, and one nearer zero where that takes an extra bit off.
    const int choices = r > 1 && std::has_single_bit(static_cast<unsigned>(r)) ? 2 : 1;
    float best = INFINITY;
    int best_from = 0, best_value = r;
    for (int c = 0; c < choices; ++c) {
      const int v = r - c;
      const unsigned size = bit_width(static_cast<unsigned>(v));
      const float error = weight * (a - static_cast<float>(v)) * (a - static_cast<float>(v));
      for (int j = 0; j < i; ++j) {
        const unsigned run = static_cast<unsigned>(position[i] - position[j] - 1);
        const float cost =
            base[j] + static_cast<float>(run >> 4) * m.cost[kZrl] + m.cost[(run & 15) << 4 | size];
        if (cost + error < best) {
          best = cost + error;
          best_from = j;
          best_value = v;
        }
      }
    }
    base[i] = best + zeroed[i - 1] - zeroed[i];
    from[i] = best_from;
    value[i] = best_value;
  }
  // The end: after the last nonzero node, the rest zeroed and an EOB unless that is at 63.
  float best = INFINITY;
  int last = 0;
  for (int j = 0; j <= count; ++j) {
    const float cost = base[j] + (position[j] < 63 ? m.cost[kEob] : 0);
    if (cost < best) {
      best = cost;
      last = j;
    }
  }
  if (position[last] < 63) ++m.counts[kEob];
  for (int i = last; i != 0; i = from[i]) {
    const int n = kJpegNaturalOrder[position[i]];
    const int v = value[i];
    out[n] = static_cast<std::int16_t>(dct[n] < 0 ? -v : v);
    const unsigned run = static_cast<unsigned>(position[i] - position[from[i]] - 1);
    m.counts[kZrl] += run >> 4;
    ++m.counts[(run & 15) << 4 | bit_width(static_cast<unsigned>(v))];
  }
  if (++m.blocks % kBlocksPerFit == 0) fit(m);
}

}  // namespace velmora::engine::detail
