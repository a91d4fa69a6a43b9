#pragma once
// Internal: writing the symbols of JPEG scans: DC differences, the blocks of first AC scans and of
// refinements, and EOB runs with the correction bits that wait for them.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "core/engine/codecs/jpeg/bit_writer.h"
#include "core/engine/codecs/jpeg/block.h"
#include "core/engine/codecs/jpeg/huffman.h"
#include "core/engine/codecs/jpeg/scan_script.h"

namespace velmora::engine::detail {

// A symbol of `table` and `nbits` extra bits (at most 16), the low ones of `extra`.
[[gnu::always_inline]] inline void put_symbol(JpegBitWriter& bits, const HuffmanTable& table, unsigned symbol,
                                              std::uint32_t extra, unsigned nbits) {
  bits.put(std::uint64_t{table.code[symbol]} << nbits | (extra & ((1u << nbits) - 1)),
           table.length[symbol] + nbits);
}
[[gnu::always_inline]] inline void put_symbol(JpegBitWriter& bits, const HuffmanTable& table,
                                              unsigned symbol) {
  bits.put(table.code[symbol], table.length[symbol]);
}
// `n` bits (at most 64) of `value`, the highest first.
[[gnu::always_inline]] inline void put_raw(JpegBitWriter& bits, std::uint64_t value, unsigned n) {
  if (n > 32) [[unlikely]] {
    bits.put(value >> 32 & ((1ull << (n - 32)) - 1), n - 32);
    n = 32;
  }
  if (n > 0) bits.put(value & ((1ull << n) - 1), n);
}
// A DC difference. Without branches: its sign and whether it is zero are as good as random.
[[gnu::always_inline]] inline void put_dc(JpegBitWriter& bits, const HuffmanTable& table, int diff) {
  const int negative = diff >> 31;  // all ones or none
  const auto a = static_cast<unsigned>((diff ^ negative) - negative);
  const auto nbits = static_cast<unsigned>(32 - std::countl_zero(a));
  // A negative difference sends the low bits of diff - 1.
  put_symbol(bits, table, nbits, static_cast<std::uint32_t>(diff + negative), nbits);
}

// The EOB run of an AC scan in the second pass.
[[gnu::always_inline]] inline void put_eob_run(JpegBitWriter& bits, const HuffmanTable& table,
                                               std::uint32_t& eob_run) {
  if (eob_run == 0) return;
  const unsigned nbits = bit_width(eob_run) - 1;
  put_symbol(bits, table, nbits << 4, eob_run, nbits);
  eob_run = 0;
}

// The open EOB run of a refinement scan and the correction bits that wait for it, oldest first.
struct PendingBits {
  std::uint32_t eob_run = 0;
  unsigned count = 0;
  std::array<std::uint64_t, 17> words;  // the highest bit of words[0] is the oldest

  [[gnu::always_inline]] void append(std::uint64_t bits, unsigned n) {  // n ≤ 63
    if (n == 0) return;
    const unsigned w = count / 64, used = count % 64, room = 64 - used;
    if (used == 0) words[w] = 0;
    if (n <= room) {
      words[w] |= bits << (room - n);
    } else {
      words[w] |= bits >> (n - room);
      words[w + 1] = bits << (64 - (n - room));
    }
    count += n;
  }

  // The run's EOB and then its correction bits.
  [[gnu::always_inline]] void end_run(JpegBitWriter& out, const HuffmanTable& table) {
    put_eob_run(out, table, eob_run);
    for (unsigned w = 0; count > 0; ++w) {
      const unsigned n = std::min(count, 64u);
      put_raw(out, words[w] >> (64 - n), n);
      count -= n;
    }
  }
};

// One block of a first AC scan over ss..se with point transform al; `m`: the band's positions
// whose magnitude survives the transform; `nonzero` and `values`: the block's nonzero positions
// and their values.
template <int kSs, int kSe, int kAl>
[[gnu::always_inline]] inline void write_first_block(JpegBitWriter& bits, const HuffmanTable& table,
                                                     std::uint32_t& eob_run, std::uint64_t m,
                                                     std::uint64_t nonzero, const std::int16_t* values) {
  if (m == 0) {
    if (++eob_run == kMaxEobRun) [[unlikely]] {
      bits.make_room();
      put_eob_run(bits, table, eob_run);
    }
    return;
  }
  bits.make_room();
  put_eob_run(bits, table, eob_run);
  int prev = kSs - 1;
  do {
    const int k = std::countr_zero(m);
    m &= m - 1;
    int run = k - prev - 1;
    prev = k;
    while (run > 15) [[unlikely]] {
        put_symbol(bits, table, 0xF0);
        run -= 16;
      }
    const int v = values[std::popcount(nonzero & below(k))];
    const unsigned a = magnitude(v) >> kAl;
    const auto nbits = static_cast<unsigned>(32 - std::countl_zero(a));  // a is not zero: no branch
    put_symbol(bits, table, static_cast<unsigned>(run << 4) | nbits, v < 0 ? ~a : a, nbits);
  } while (m);
  if (prev < kSe && ++eob_run == kMaxEobRun) put_eob_run(bits, table, eob_run);
}

// The positions after `prev` up to the fresh one `k` of a refinement whose zeros (not counting the
// corrections `c` among them) make ZRLs, or whose corrections are more than 15: position by
// position, as libjpeg goes, each ZRL written at the first coefficient after its sixteenth zero and
// followed by the corrections before it.
[[gnu::always_inline]] inline void write_refine_with_zrl(JpegBitWriter& bits, const HuffmanTable& table,
                                                         int prev, int k, std::uint64_t c,
                                                         std::uint64_t sent) {
  int zeros = 0, last = prev;
  std::uint64_t held = 0;
  unsigned nheld = 0;
  for (std::uint64_t positions = c | 1ull << k; positions; positions &= positions - 1) {
    const int j = std::countr_zero(positions);
    zeros += j - last - 1;
    last = j;
    while (zeros > 15) {
      put_symbol(bits, table, 0xF0);
      put_raw(bits, held, nheld);
      held = 0;
      nheld = 0;
      zeros -= 16;
    }
    if (j < k) {
      held = held << 1 | (sent >> j & 1);
      ++nheld;
    }
  }
  put_symbol(bits, table, static_cast<unsigned>(zeros << 4) | 1, static_cast<std::uint32_t>(sent >> k & 1),
             1);
  put_raw(bits, held, nheld);
}

// The codes of a refinement's fresh symbols, r << 4 | 1 after r zeros, by r: each shifted to make
// room for the sign after it, and its length with the sign. Zero for those the table lacks.
struct FreshCodes {
  explicit FreshCodes(const HuffmanTable& table) {
    for (int i = 0; i < table.count; ++i) {
      const unsigned symbol = table.values[i];
      if ((symbol & 15) != 1) continue;
      code[symbol >> 4] = std::uint32_t{table.code[symbol]} << 1;
      length[symbol >> 4] = static_cast<std::uint8_t>(table.length[symbol] + 1);
    }
  }

  std::array<std::uint32_t, 16> code{};
  std::array<std::uint8_t, 16> length{};
};

// One block of a refinement over 1..63; `nonzero` and `fresh` as for AcCounter::refine, `sent`
// what each position sends, `packed` the bits its corrections send, the first the highest.
[[gnu::always_inline]] inline void write_refine_block(JpegBitWriter& bits, const HuffmanTable& table,
                                                      const FreshCodes& codes, PendingBits& run,
                                                      std::uint64_t nonzero, std::uint64_t fresh,
                                                      std::uint64_t sent, std::uint64_t packed) {
  std::uint64_t corrections = nonzero & ~fresh;                   // those not yet passed
  auto left = static_cast<unsigned>(std::popcount(corrections));  // their bits: the low ones of packed
  int next = 1;                                                   // the position after the last fresh one
  if (fresh) {
    bits.make_room();  // for all that the block writes
    if (run.eob_run > 0) run.end_run(bits, table);
    // Fresh positions with no ZRL before them and fewer than 16 corrections, each its symbol, its
    // sign and those corrections in one put.
    do {
      const int k = std::countr_zero(fresh);
      const std::uint64_t c = corrections & (fresh ^ (fresh - 1));  // those below k
      const auto n = static_cast<unsigned>(std::popcount(c));
      const auto zeros = static_cast<unsigned>(k - next) - n;
      if ((zeros | n) > 15) [[unlikely]]
        break;
      fresh &= fresh - 1;
      corrections ^= c;
      left -= n;
      const std::uint64_t held = packed >> left & ((1ull << n) - 1);
      bits.put((std::uint64_t{codes.code[zeros]} | (sent >> k & 1)) << n | held, codes.length[zeros] + n);
      next = k + 1;
    } while (fresh);
    // The rest of the block after one that is not.
    while (fresh) [[unlikely]] {
        const int k = std::countr_zero(fresh);
        const std::uint64_t c = corrections & (fresh ^ (fresh - 1));
        write_refine_with_zrl(bits, table, next - 1, k, c, sent);
        fresh &= fresh - 1;
        corrections ^= c;
        left -= static_cast<unsigned>(std::popcount(c));
        next = k + 1;
      }
  }
  if (next < 64) {
    run.append(packed & ((1ull << left) - 1), left);
    if (++run.eob_run == kMaxEobRun || run.count > kMaxPendingBits) [[unlikely]] {
      bits.make_room();
      run.end_run(bits, table);
    }
  }
}

}  // namespace velmora::engine::detail
