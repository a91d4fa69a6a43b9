// The AVX-512 block analysis against the portable one and against the definitions of what it
// makes: the masks, the baseline scan's symbols and the refinements' correction bits.

#include "core/engine/codecs/jpeg/block.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/engine/codecs/jpeg/block_wide.h"

namespace velmora::engine::detail {
namespace {

using Block = std::array<std::int16_t, 64>;  // natural order

// The correction bits of one refinement as the scans send them, the lowest position first:
// bit `bit` of each AC magnitude of at least `from`.
std::vector<int> corrections(const Block& natural, int from, int bit) {
  std::vector<int> out;
  for (int k = 1; k < 64; ++k) {
    const int a = std::abs(natural[kJpegNaturalOrder[k]]);
    if (a >= from) out.push_back(a >> bit & 1);
  }
  return out;
}

// `n` packed bits, the first the highest.
std::vector<int> unpack(std::uint64_t packed, std::size_t n) {
  std::vector<int> out;
  for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<int>(packed >> i & 1));
  return out;
}

std::vector<Block> blocks() {
  std::vector<Block> out;
  out.push_back(Block{});
  Block dc_only{};
  dc_only[0] = -1024;
  out.push_back(dc_only);
  // Every magnitude class at every position, both signs, around the class edges.
  for (int v : {1, -1, 2, -2, 3, -3, 4, -4, 5, 7, -8, 1023, -1023, 2047, -2048}) {
    Block all;
    all.fill(static_cast<std::int16_t>(v));
    out.push_back(all);
    Block one{};
    one[63] = static_cast<std::int16_t>(v);
    one[0] = static_cast<std::int16_t>(-v);
    out.push_back(one);
  }
  std::mt19937 random(7);
  for (int i = 0; i < 2000; ++i) {
    Block b{};
    const int density = static_cast<int>(random() % 64);
    for (int n = 0; n < 64; ++n) {
      if (static_cast<int>(random() % 64) >= density) continue;
      const int scale = 1 << (random() % 11);
      b[n] = static_cast<std::int16_t>(static_cast<int>(random() % (2 * scale + 1)) - scale);
    }
    out.push_back(b);
  }
  return out;
}

TEST(JpegBlockBits, WideAnalysisEqualsThePortableOne) {
#if defined(VELMORA_JPEG_WIDE)
  if (!jpeg_wide_blocks()) GTEST_SKIP() << "this CPU has no AVX-512";
  for (const Block& natural : blocks()) {
    alignas(64) std::int16_t zigzag[64];
    std::array<std::int16_t, 63> values;
    std::array<std::uint8_t, 64> symbols;
    const JpegBlockBits narrow = jpeg_block_bits(natural.data(), zigzag);
    const JpegWideBlockBits wide = jpeg_wide_block_bits(natural.data(), values.data(), symbols.data());
    EXPECT_EQ(wide.bits.nonzero, narrow.nonzero);
    EXPECT_EQ(wide.bits.ge2, narrow.ge2);
    EXPECT_EQ(wide.bits.ge4, narrow.ge4);
    EXPECT_EQ(wide.bits.refine1, narrow.refine1);
    EXPECT_EQ(wide.bits.refine0, narrow.refine0);
    // The baseline scan's AC symbols: zero run and bit width of each nonzero value.
    std::vector<int> want_values, got_values, want_symbols, got_symbols;
    unsigned want_zero_runs = 0;
    int prev = 0;
    for (int k = 1; k < 64; ++k) {
      const int v = natural[kJpegNaturalOrder[k]];
      if (v == 0) continue;
      want_values.push_back(v);
      want_zero_runs += static_cast<unsigned>(k - prev - 1) / 16;
      want_symbols.push_back((k - prev - 1) % 16 * 16 +
                             static_cast<int>(std::bit_width(static_cast<unsigned>(std::abs(v)))));
      prev = k;
    }
    ASSERT_EQ(wide.count, want_values.size());
    for (unsigned i = 0; i < wide.count; ++i) {
      got_values.push_back(values[i]);
      got_symbols.push_back(symbols[i]);
    }
    EXPECT_EQ(got_values, want_values);
    EXPECT_EQ(got_symbols, want_symbols);
    EXPECT_EQ(wide.zero_runs, want_zero_runs);
    const std::vector<int> refine1 = corrections(natural, 4, 1), refine0 = corrections(natural, 2, 0);
    EXPECT_EQ(unpack(wide.packed1, refine1.size()), refine1);
    EXPECT_EQ(unpack(wide.packed0, refine0.size()), refine0);
    EXPECT_EQ(wide.packed1 >> refine1.size(), 0u);  // at most 63 bits each
    EXPECT_EQ(wide.packed0 >> refine0.size(), 0u);
  }
#else
  GTEST_SKIP() << "not built for x86-64";
#endif
}

}  // namespace
}  // namespace velmora::engine::detail
