#pragma once
// Internal: counting the symbols of a JPEG scan as libjpeg's encoder would send them, and the
// optimal tables and the bits that follow from the counts.

#include <array>
#include <bit>
#include <cstdint>

#include "core/engine/codecs/jpeg/block.h"
#include "core/engine/codecs/jpeg/huffman.h"
#include "core/engine/codecs/jpeg/scan_script.h"

namespace velmora::engine::detail {

// How often each symbol of a scan occurs in each of its tables, and the bits it sends besides
// the symbols and the extra bits that follow from them (see extra_bits).
struct SymbolCounts {
  // The first table_count(scan) are cleared when the counting starts; the rest are never used.
  std::array<std::array<std::uint32_t, 256>, 4> freq;
  std::uint64_t raw_bits = 0;
};

// The extra bits after a symbol: a DC symbol is their count; an AC symbol's low four bits are, but
// for an EOB run (low bits zero) the high four (ZRL, 0xF0, has none).
constexpr unsigned extra_bits(bool dc, unsigned symbol) {
  if (dc) return symbol;
  if (symbol & 15) return symbol & 15;
  return symbol == 0xF0 ? 0 : symbol >> 4;
}

// Where one AC scan of the progressive script stands between the first pass's calls: its open EOB
// run, the correction bits that wait for it, and the bits it sends besides its symbols.
struct AcRun {
  std::uint32_t eob_run = 0;
  unsigned pending = 0;
  std::uint64_t raw_bits = 0;
};

// Counts one AC scan's symbols as libjpeg's encoder would send them. Used as a local over a row of
// blocks, so that its state stays in registers; gives it back when it ends.
class AcCounter {
 public:
  AcCounter(std::array<std::uint32_t, 256>& freq, AcRun& run)
      : freq_(freq.data()), run_(run), eob_run_(run.eob_run), pending_(run.pending) {}
  ~AcCounter() {
    run_.eob_run = eob_run_;
    run_.pending = pending_;
    run_.raw_bits += raw_bits_;
  }
  AcCounter(const AcCounter&) = delete;
  AcCounter& operator=(const AcCounter&) = delete;

  [[gnu::always_inline]] void end_run() {
    if (eob_run_ == 0) return;
    ++freq_[(bit_width(eob_run_) - 1) << 4];
    eob_run_ = 0;
    raw_bits_ += pending_;
    pending_ = 0;
  }

  // First pass over the band ss..se with point transform al; `m`: its positions whose magnitude
  // survives the transform, `magnitude_at(k)` the magnitude at position k.
  template <int kSs, int kSe, int kAl, typename Magnitude>
  [[gnu::always_inline]] void first(std::uint64_t m, Magnitude magnitude_at) {
    if (m == 0) {
      if (++eob_run_ == kMaxEobRun) end_run();
      return;
    }
    end_run();
    int prev = kSs - 1;
    do {
      const int k = std::countr_zero(m);
      m &= m - 1;
      auto run = static_cast<unsigned>(k - prev - 1);
      prev = k;
      if (run > 15) [[unlikely]] {
        freq_[0xF0] += run >> 4;
        run &= 15;
      }
      ++freq_[run << 4 | (bit_width(magnitude_at(k)) - kAl)];
    } while (m);
    if (prev < kSe && ++eob_run_ == kMaxEobRun) end_run();
  }

  // Refinement of the band 1..63; `nonzero`: the positions whose magnitude >> al is not zero;
  // `fresh`: those where it is 1, which become nonzero in this scan. The others get a correction
  // bit. The zeros between two fresh positions are those positions less the corrections among
  // them, each 16 of them a ZRL before the fresh symbol; the corrections after the last fresh one
  // wait with the EOB run.
  [[gnu::always_inline]] void refine(std::uint64_t nonzero, std::uint64_t fresh) {
    const std::uint64_t corrections = nonzero & ~fresh;
    if (fresh == 0) {
      pending_ += static_cast<unsigned>(std::popcount(corrections));
      if (++eob_run_ == kMaxEobRun || pending_ > kMaxPendingBits) end_run();
      return;
    }
    end_run();
    // The positions below k that are no correction, counted at each fresh k: the zeros before a
    // fresh position are the difference of two such counts, less the fresh one before it.
    const std::uint64_t others = ~corrections;
    int prev = 0, others_before = 0;
    do {
      const int k = std::countr_zero(fresh);
      fresh &= fresh - 1;
      const int others_to_k = std::popcount(others & below(k));
      auto run = static_cast<unsigned>(others_to_k - others_before - 1);
      others_before = others_to_k;
      prev = k;
      if (run > 15) [[unlikely]] {
        freq_[0xF0] += run >> 4;
        run &= 15;
      }
      ++freq_[run << 4 | 1];
    } while (fresh);
    const auto before = static_cast<unsigned>(prev - others_before);  // the corrections below prev
    raw_bits_ += before;
    if (prev < 63) {
      pending_ += static_cast<unsigned>(std::popcount(corrections)) - before;
      if (++eob_run_ == kMaxEobRun || pending_ > kMaxPendingBits) end_run();
    }
  }

 private:
  std::uint32_t* freq_;
  AcRun& run_;
  std::uint32_t eob_run_;
  unsigned pending_;
  std::uint64_t raw_bits_ = 0;
};

struct ScanTables {
  std::array<HuffmanTable, 4> tables;
  std::uint64_t bits = 0;  // the scan's entropy-coded bits, without the final padding
};

inline ScanTables build_tables(const SymbolCounts& c, int scan) {
  ScanTables t;
  t.bits = c.raw_bits;
  for (int i = 0; i < table_count(scan); ++i) {
    t.tables[i] = optimal_huffman_table(c.freq[i]);
    // Baseline tables 0 and 2 and both of a first DC scan code DC differences.
    const bool dc = scan == kDcFirst || scan == kDcWhole || (scan == kBaseline && i % 2 == 0);
    for (int p = 0; p < t.tables[i].count; ++p) {
      const unsigned sym = t.tables[i].values[p];
      t.bits += std::uint64_t{c.freq[i][sym]} * (t.tables[i].length[sym] + extra_bits(dc, sym));
    }
  }
  return t;
}

}  // namespace velmora::engine::detail
