#include "core/engine/codecs/jpeg_scans.h"

#include <algorithm>
#include <bit>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "core/engine/codecs/jpeg_bit_writer.h"
#include "core/engine/codecs/jpeg_block.h"
#include "core/engine/codecs/jpeg_huffman.h"
#include "core/engine/codecs/jpeg_pixel_array.h"
#include "core/engine/codecs/jpeg_symbols.h"

// The pass over the blocks and the writing of the recorded symbols are built three times on
// x86-64, for the CPUs with the bit instructions of x86-64-v3 (tzcnt, lzcnt, BMI2), for those with
// popcnt (x86-64-v2) and for the rest, and picked when the program loads.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VELMORA_JPEG_HOT __attribute__((target_clones("arch=x86-64-v3", "arch=x86-64-v2", "default")))
#else
#define VELMORA_JPEG_HOT
#endif

namespace velmora::engine::detail {

namespace {

constexpr std::uint64_t kBand1To5 = 0x3Eull;
constexpr std::uint64_t kBand6To63 = ~0x3Full;
constexpr std::uint32_t kMaxEobRun = 0x7FFF;
// Correction bits held back for an EOB run; libjpeg forces the run out past this many.
constexpr unsigned kMaxPendingBits = 1000 - 64 + 1;

// The scans, the progressive ones in file order, then the baseline one.
enum Scan : int {
  kDcFirst,
  kLumaLow,  // luma AC 1-5
  kCrFirst,
  kCbFirst,
  kLumaHigh,  // luma AC 6-63
  kLumaRefine1,
  kDcRefine,
  kCrRefine,
  kCbRefine,
  kLumaRefine0,
  kBaseline,
  kScanCount
};
constexpr int kProgressiveScans = kBaseline;

// libjpeg's jpeg_simple_progression for YCbCr, less the two DC scans.
struct AcScanParams {
  Scan scan;
  int component, ss, se, ah, al;
};
constexpr std::array<AcScanParams, 8> kAcScans = {{{kLumaLow, 0, 1, 5, 0, 2},
                                                   {kCrFirst, 2, 1, 63, 0, 1},
                                                   {kCbFirst, 1, 1, 63, 0, 1},
                                                   {kLumaHigh, 0, 6, 63, 0, 2},
                                                   {kLumaRefine1, 0, 1, 63, 2, 1},
                                                   {kCrRefine, 2, 1, 63, 1, 0},
                                                   {kCbRefine, 1, 1, 63, 1, 0},
                                                   {kLumaRefine0, 0, 1, 63, 1, 0}}};
// Indexes into kAcScans.
enum AcScanIndex : int {
  kAcLumaLow,
  kAcCrFirst,
  kAcCbFirst,
  kAcLumaHigh,
  kAcLumaRefine1,
  kAcCrRefine,
  kAcCbRefine,
  kAcLumaRefine0
};

// How many Huffman tables each scan codes with: baseline luma DC, luma AC, chroma DC, chroma AC;
// the first DC scan luma and chroma; the DC refinement none.
constexpr int table_count(int scan) {
  return scan == kBaseline ? 4 : scan == kDcFirst ? 2 : scan == kDcRefine ? 0 : 1;
}

inline unsigned bit_width(unsigned v) {
  return static_cast<unsigned>(std::bit_width(v));
}

inline unsigned magnitude(int v) {
  return static_cast<unsigned>(v < 0 ? -v : v);
}

// Zigzag positions below k (k ≤ 63), and strictly between p and k (p < k).
inline std::uint64_t below(int k) {
  return (1ull << k) - 1;
}
inline std::uint64_t between(int p, int k) {
  return below(k) & ~((2ull << p) - 1);
}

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

// The most tokens one block adds to one scan, with the EOB run and held correction bits it may
// force out before and after it.
constexpr std::size_t kMaxTokensPerBlock = 320;

// Correction bits of a refinement scan that wait for the next EOB run to be sent, oldest first.
struct PendingBits {
  std::array<std::uint64_t, 17> words;  // the highest bit of words[0] is the oldest
  unsigned count = 0;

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
};

// What one scan has recorded so far: its symbols, and for an AC scan of the
// progressive script the EOB run still open and the correction bits that wait for it.
struct ScanRecord {
  JpegSymbols symbols;
  std::uint32_t eob_run = 0;
  PendingBits pending;
};

// Records and counts one scan's symbols as libjpeg's encoder sends them. Used as a local over a
// run of blocks, so that its state stays in registers; gives it back when it ends.
class SymbolRecorder {
 public:
  SymbolRecorder(ScanRecord& record, SymbolCounts& counts)
      : record_(record),
        counts_(counts),
        next_(record.symbols.next()),
        limit_(record.symbols.limit()),
        eob_run_(record.eob_run) {}
  ~SymbolRecorder() {
    record_.symbols.set_next(next_);
    counts_.raw_bits += raw_bits_;
    record_.eob_run = eob_run_;
  }
  SymbolRecorder(const SymbolRecorder&) = delete;
  SymbolRecorder& operator=(const SymbolRecorder&) = delete;

  // Before each block.
  [[gnu::always_inline]] void make_room() {
    if (static_cast<std::size_t>(limit_ - next_) < kMaxTokensPerBlock) [[unlikely]] {
      next_ = record_.symbols.grow(next_, kMaxTokensPerBlock);
      limit_ = record_.symbols.limit();
    }
  }

  // A symbol of `table` and `nbits` extra bits (at most 16), the low ones of `extra`.
  [[gnu::always_inline]] void symbol(unsigned table, unsigned symbol, std::uint32_t extra, unsigned nbits) {
    ++counts_.freq[table][symbol];
    *next_++ = jpeg_token(table * 256 + symbol, extra & ((1u << nbits) - 1), nbits);
  }
  [[gnu::always_inline]] void symbol(unsigned table, unsigned symbol) {
    ++counts_.freq[table][symbol];
    *next_++ = jpeg_token(table * 256 + symbol, 0, 0);
  }
  // `n` bits (at most 64) of `value`, the highest first.
  [[gnu::always_inline]] void raw(std::uint64_t value, unsigned n) {
    raw_bits_ += n;
    while (n > 16) [[unlikely]] {
        n -= 16;
        *next_++ = jpeg_token(kJpegRawBits, static_cast<std::uint32_t>(value >> n & 0xFFFF), 16);
      }
    if (n > 0) *next_++ = jpeg_token(kJpegRawBits, static_cast<std::uint32_t>(value & ((1u << n) - 1)), n);
  }

  // The EOB run of an AC scan, and then the correction bits that waited for it.
  [[gnu::always_inline]] void end_run(PendingBits& pending) {
    if (eob_run_ == 0) return;
    const unsigned nbits = bit_width(eob_run_) - 1;
    symbol(0, nbits << 4, eob_run_, nbits);
    eob_run_ = 0;
    for (unsigned w = 0; pending.count > 0; ++w) {
      const unsigned n = std::min(pending.count, 64u);
      raw(pending.words[w] >> (64 - n), n);
      pending.count -= n;
    }
  }
  [[gnu::always_inline]] void end_run() {
    if (eob_run_ == 0) return;
    const unsigned nbits = bit_width(eob_run_) - 1;
    symbol(0, nbits << 4, eob_run_, nbits);
    eob_run_ = 0;
  }

  // One block of a first AC scan over ss..se with point transform al; `m`: the band's positions
  // whose magnitude survives the transform; `zigzag`: the block's coefficients.
  template <int kSs, int kSe, int kAl>
  [[gnu::always_inline]] void first(std::uint64_t m, const std::int16_t* zigzag) {
    if (m == 0) {
      if (++eob_run_ == kMaxEobRun) end_run();
      return;
    }
    end_run();
    int prev = kSs - 1;
    do {
      const int k = std::countr_zero(m);
      m &= m - 1;
      int run = k - prev - 1;
      prev = k;
      while (run > 15) [[unlikely]] {
          symbol(0, 0xF0);
          run -= 16;
        }
      const int v = zigzag[k];
      const unsigned a = magnitude(v) >> kAl;
      const unsigned nbits = bit_width(a);
      symbol(0, static_cast<unsigned>(run << 4) | nbits, v < 0 ? ~a : a, nbits);
    } while (m);
    if (prev < kSe && ++eob_run_ == kMaxEobRun) end_run();
  }

  // One block of a refinement over 1..63; `nonzero`: the positions whose magnitude >> al is not
  // zero; `fresh`: those where it is 1, which become nonzero in this scan and send their sign; the
  // others send a correction bit. `sent`: what each position sends; `packed`: the bits the
  // corrections send, the first the highest.
  [[gnu::always_inline]] void refine(PendingBits& pending, std::uint64_t nonzero, std::uint64_t fresh,
                                     std::uint64_t sent, std::uint64_t packed) {
    const std::uint64_t corrections = nonzero & ~fresh;
    auto left = static_cast<unsigned>(std::popcount(corrections));  // the low `left` bits of packed wait
    int prev = 0;
    if (fresh) {
      end_run(pending);
      do {
        const int k = std::countr_zero(fresh);
        fresh &= fresh - 1;
        const std::uint64_t c = corrections & between(prev, k);
        const auto n = static_cast<unsigned>(std::popcount(c));
        const int zeros = k - prev - 1 - static_cast<int>(n);
        if (zeros > 15) [[unlikely]] {
          refine_with_zrl(prev, k, c, sent);
        } else {
          const std::uint64_t held = packed >> (left - n) & ((1ull << n) - 1);
          const auto symbol_1 = static_cast<unsigned>(zeros << 4) | 1;
          const auto sign = static_cast<std::uint32_t>(sent >> k & 1);
          if (n < 16) [[likely]] {
            symbol(0, symbol_1, sign << n | static_cast<std::uint32_t>(held), n + 1);
          } else {
            symbol(0, symbol_1, sign, 1);
            raw(held, n);
          }
        }
        left -= n;
        prev = k;
      } while (fresh);
    }
    if (prev < 63) {
      pending.append(packed & ((1ull << left) - 1), left);
      if (++eob_run_ == kMaxEobRun || pending.count > kMaxPendingBits) end_run(pending);
    }
  }

 private:
  // The positions after `prev` up to the fresh one `k` of a refinement whose zeros (not counting
  // the corrections `c` among them) make ZRLs: position by position, as libjpeg goes, each ZRL
  // sent at the first coefficient after its sixteenth zero and followed by the corrections before
  // it.
  [[gnu::always_inline]] void refine_with_zrl(int prev, int k, std::uint64_t c, std::uint64_t sent) {
    int zeros = 0, last = prev;
    std::uint64_t held = 0;
    unsigned nheld = 0;
    for (std::uint64_t positions = c | 1ull << k; positions; positions &= positions - 1) {
      const int j = std::countr_zero(positions);
      zeros += j - last - 1;
      last = j;
      while (zeros > 15) {
        symbol(0, 0xF0);
        raw(held, nheld);
        held = 0;
        nheld = 0;
        zeros -= 16;
      }
      if (j < k) {
        held = held << 1 | (sent >> j & 1);
        ++nheld;
      }
    }
    symbol(0, static_cast<unsigned>(zeros << 4) | 1, static_cast<std::uint32_t>(sent >> k & 1), 1);
    raw(held, nheld);
  }

  ScanRecord& record_;
  SymbolCounts& counts_;
  std::uint32_t* next_;
  std::uint32_t* limit_;
  std::uint32_t eob_run_;
  std::uint64_t raw_bits_ = 0;
};

struct ScanTables {
  std::array<HuffmanTable, 4> tables;
  JpegCodes codes;
  std::uint64_t bits = 0;  // the scan's entropy-coded bits, without the final padding
};

// In place: the tables are large enough for a copy to show on small images.
void build_tables(const SymbolCounts& c, int scan, ScanTables& t) {
  t.bits = c.raw_bits;
  for (int i = 0; i < table_count(scan); ++i) {
    t.tables[i] = optimal_huffman_table(c.freq[i]);
    t.codes.set(static_cast<unsigned>(i), t.tables[i]);
    // Baseline tables 0 and 2 and both of the first DC scan code DC differences.
    const bool dc = scan == kDcFirst || (scan == kBaseline && i % 2 == 0);
    for (int p = 0; p < t.tables[i].count; ++p) {
      const unsigned sym = t.tables[i].values[p];
      t.bits += std::uint64_t{c.freq[i][sym]} * (t.tables[i].length[sym] + extra_bits(dc, sym));
    }
  }
}

// Marker segments.
class Segments {
 public:
  void byte(unsigned b) { out_.push_back(static_cast<std::uint8_t>(b)); }
  void u16(unsigned v) {
    byte(v >> 8);
    byte(v & 0xFF);
  }
  void marker(unsigned m) {
    byte(0xFF);
    byte(m);
  }

  void dht(unsigned index, const HuffmanTable& t) {
    marker(0xC4);
    u16(2 + 1 + 16 + static_cast<unsigned>(t.count));
    byte(index);
    for (int n = 1; n <= 16; ++n) byte(t.bits[n]);
    for (int i = 0; i < t.count; ++i) byte(t.values[i]);
  }

  // The scan's components as (component id, table selectors) pairs.
  void sos(std::initializer_list<std::pair<unsigned, unsigned>> components, unsigned ss, unsigned se,
           unsigned ah, unsigned al) {
    marker(0xDA);
    u16(static_cast<unsigned>(6 + 2 * components.size()));
    byte(static_cast<unsigned>(components.size()));
    for (const auto& [id, tables] : components) {
      byte(id);
      byte(tables);
    }
    byte(ss);
    byte(se);
    byte(ah << 4 | al);
  }

  // Hands the segments so far and then `data` to the sink.
  void flush(ByteSink& sink, const ScanBytes& data = {}) {
    sink.write(out_.data(), out_.size());
    out_.clear();
    if (data.size > 0) sink.write(data.data.get(), data.size);
  }

 private:
  std::vector<std::uint8_t> out_;
};

constexpr std::uint64_t dht_bytes(const HuffmanTable& t) {
  return 4 + 1 + 16 + static_cast<std::uint64_t>(t.count);
}
// The SOS segment of a scan of one component or of all three.
constexpr std::uint64_t sos_bytes(int scan) {
  return scan == kBaseline || scan == kDcFirst || scan == kDcRefine ? 14 : 10;
}

using ScanData = std::array<ScanBytes, kScanCount>;

// What does not depend on the mode: DQT (two tables), SOF and EOI.
constexpr std::uint64_t kFrameBytes = 2 * 69 + 19 + 2;

// The blocks of the MCU row in hand, for the scans of one component.
struct KeptBlock {
  std::int16_t zigzag[64];
  JpegBlockBits bits;
  // The bits the corrections of the two refinements send, packed (see SymbolRecorder::refine).
  std::uint64_t packed1, packed0;
};

}  // namespace

// The blocks of one MCU row are kept until the row is complete: the luma blocks row by row (padding
// included), then Cb's and Cr's. Of the whole frame only the scans' symbols are kept, as they are
// found, and the bits of the DC refinement.
struct JpegScanState {
  explicit JpegScanState(const JpegFrameLayout& frame)
      : frame(frame),
        sampling(frame.subsampled ? 2 : 1),
        blocks_per_mcu(sampling * sampling + 2),
        mcus_per_row((frame.width + 8 * sampling - 1) / (8 * sampling)),
        mcu_rows((frame.height + 8 * sampling - 1) / (8 * sampling)),
        mcus(static_cast<std::size_t>(mcus_per_row) * mcu_rows),
        luma_columns((frame.width + 7) / 8),
        luma_rows((frame.height + 7) / 8),
        luma_stride(mcus_per_row * sampling),
        luma_window(static_cast<std::size_t>(luma_stride) * sampling),
        window(luma_window + 2 * mcus_per_row),
        dc_refine((mcus * blocks_per_mcu + 63) / 64) {
    for (int scan = 0; scan < kScanCount; ++scan) {
      for (int t = 0; t < table_count(scan); ++t) counts[scan].freq[t].fill(0);
    }
    // A first guess of each scan's tokens; they grow as they need.
    const std::size_t luma_blocks = static_cast<std::size_t>(luma_columns) * luma_rows;
    auto guess = [](std::size_t n) { return std::max(n, 8 * kMaxTokensPerBlock); };
    records[kBaseline].symbols = JpegSymbols(guess(mcus * blocks_per_mcu * 6));
    records[kDcFirst].symbols = JpegSymbols(guess(mcus * blocks_per_mcu));
    for (const AcScanParams& params : kAcScans)
      records[params.scan].symbols = JpegSymbols(guess((params.component == 0 ? luma_blocks : mcus) * 2));
  }

  JpegFrameLayout frame;
  std::uint32_t sampling;  // luma blocks per MCU side
  std::uint32_t blocks_per_mcu;
  std::uint32_t mcus_per_row, mcu_rows;
  std::size_t mcus;
  std::uint32_t luma_columns, luma_rows;  // real luma blocks, without the MCU padding
  std::uint32_t luma_stride;
  std::size_t luma_window;
  std::uint32_t column = 0, row = 0;  // the next MCU
  std::size_t blocks_done = 0;

  PixelArray<KeptBlock> window;
  // What the DC refinement sends, a bit for each block in MCU order, the first the highest.
  PixelArray<std::uint64_t> dc_refine;

  std::array<SymbolCounts, kScanCount> counts;
  std::array<ScanRecord, kScanCount> records;  // the DC scans' stay empty
  std::array<int, 3> baseline_last_dc{};
  std::array<int, 3> dc_first_last{};

  std::array<ScanTables, kScanCount> tables;

  KeptBlock* chroma_window(int component) const {
    return window.data() + luma_window + static_cast<std::size_t>(component - 1) * mcus_per_row;
  }

  std::uint64_t planned_bytes(bool baseline) const {
    std::uint64_t n = 0;
    for (int scan = baseline ? kBaseline : 0; scan < (baseline ? kScanCount : kProgressiveScans); ++scan) {
      for (int t = 0; t < table_count(scan); ++t) n += dht_bytes(tables[scan].tables[t]);
      n += sos_bytes(scan) + (tables[scan].bits + 7) / 8;
    }
    return n;
  }

  std::uint64_t written_bytes(bool baseline, const ScanData& data) const {
    std::uint64_t n = 0;
    for (int scan = baseline ? kBaseline : 0; scan < (baseline ? kScanCount : kProgressiveScans); ++scan) {
      for (int t = 0; t < table_count(scan); ++t) n += dht_bytes(tables[scan].tables[t]);
      n += sos_bytes(scan) + data[scan].size;
    }
    return n;
  }
  void frame_header(Segments& w, unsigned sof) const {
    for (unsigned t = 0; t < 2; ++t) {
      w.marker(0xDB);
      w.u16(67);
      w.byte(t);
      for (int k = 0; k < 64; ++k) w.byte(frame.quant[t][kJpegNaturalOrder[k]]);
    }
    w.marker(sof);
    w.u16(17);
    w.byte(8);
    w.u16(frame.height);
    w.u16(frame.width);
    w.byte(3);
    w.byte(1);
    w.byte(frame.subsampled ? 0x22 : 0x11);
    w.byte(0);
    for (unsigned id = 2; id <= 3; ++id) {
      w.byte(id);
      w.byte(0x11);
      w.byte(1);
    }
  }

  void write_file(bool baseline, const ScanData& data, ByteSink& sink) const {
    Segments w;
    frame_header(w, baseline ? 0xC0 : 0xC2);
    if (baseline) {
      const auto& t = tables[kBaseline].tables;
      w.dht(0x00, t[0]);
      w.dht(0x10, t[1]);
      w.dht(0x01, t[2]);
      w.dht(0x11, t[3]);
      w.sos({{1, 0x00}, {2, 0x11}, {3, 0x11}}, 0, 63, 0, 0);
      w.flush(sink, data[kBaseline]);
    } else {
      w.dht(0x00, tables[kDcFirst].tables[0]);
      w.dht(0x01, tables[kDcFirst].tables[1]);
      w.sos({{1, 0x00}, {2, 0x10}, {3, 0x10}}, 0, 0, 0, 1);
      w.flush(sink, data[kDcFirst]);
      for (const AcScanParams& params : kAcScans) {
        if (params.scan == kCrRefine) {  // the DC refinement comes before the chroma refinements
          w.sos({{1, 0x00}, {2, 0x00}, {3, 0x00}}, 0, 0, 1, 0);
          w.flush(sink, data[kDcRefine]);
        }
        const unsigned table = params.component == 0 ? 0 : 1;
        w.dht(0x10 | table, tables[params.scan].tables[0]);
        w.sos({{static_cast<unsigned>(params.component) + 1, table}}, static_cast<unsigned>(params.ss),
              static_cast<unsigned>(params.se), static_cast<unsigned>(params.ah),
              static_cast<unsigned>(params.al));
        w.flush(sink, data[params.scan]);
      }
    }
    w.marker(0xD9);
    w.flush(sink);
  }
};

namespace {

// Keeps one block and records its symbols in the interleaved scans: baseline and the first DC scan.
[[gnu::always_inline]] inline void keep_block(JpegScanState& s, SymbolRecorder& baseline,
                                              SymbolRecorder& dc_first, const std::int16_t* natural,
                                              KeptBlock& kept, int component) {
  const JpegBlockBits b = jpeg_block_bits(natural, kept.zigzag);
  kept.bits = b;
  const int dc = natural[0];
  const std::size_t block = s.blocks_done++;
  std::uint64_t& refine = s.dc_refine[block / 64];
  if (block % 64 == 0) refine = 0;
  refine |= static_cast<std::uint64_t>(dc & 1) << (63 - block % 64);

  baseline.make_room();
  const unsigned table = component == 0 ? 0 : 2;
  const int diff = dc - s.baseline_last_dc[component];
  s.baseline_last_dc[component] = dc;
  const unsigned dc_bits = bit_width(magnitude(diff));
  baseline.symbol(table, dc_bits, static_cast<std::uint32_t>(diff < 0 ? diff - 1 : diff), dc_bits);
  int prev = 0;
  std::uint64_t packed1 = 0, packed0 = 0;
  for (std::uint64_t m = b.nonzero; m; m &= m - 1) {
    const int k = std::countr_zero(m);
    int run = k - prev - 1;
    prev = k;
    const int x = kept.zigzag[k];
    while (run > 15) [[unlikely]] {
        baseline.symbol(table + 1, 0xF0);
        run -= 16;
      }
    const unsigned a = magnitude(x);
    const unsigned nbits = bit_width(a);
    baseline.symbol(table + 1, static_cast<unsigned>(run << 4) | nbits,
                    static_cast<std::uint32_t>(x < 0 ? x - 1 : x), nbits);
    // A correction of the refinement of bit 1 where a ≥ 4, of bit 0 where a ≥ 2.
    const unsigned two = a >= 2, four = a >= 4;
    packed1 = packed1 << four | (a >> 1 & four);
    packed0 = packed0 << two | (a & two);
  }
  if (prev < 63) baseline.symbol(table + 1, 0x00);
  kept.packed1 = packed1;
  kept.packed0 = packed0;

  dc_first.make_room();
  const int shifted = dc >> 1;
  const int shifted_diff = shifted - s.dc_first_last[component];
  s.dc_first_last[component] = shifted;
  const unsigned shifted_bits = bit_width(magnitude(shifted_diff));
  dc_first.symbol(component == 0 ? 0 : 1, shifted_bits,
                  static_cast<std::uint32_t>(shifted_diff < 0 ? shifted_diff - 1 : shifted_diff),
                  shifted_bits);
}

// One AC scan's symbols over `n` kept blocks of its component, in its order.
template <int kScan>
[[gnu::always_inline]] inline void record_ac(JpegScanState& s, const KeptBlock* blocks, std::size_t n) {
  constexpr AcScanParams params = kAcScans[kScan];
  ScanRecord& record = s.records[params.scan];
  SymbolRecorder out(record, s.counts[params.scan]);
  for (std::size_t i = 0; i < n; ++i) {
    const JpegBlockBits& b = blocks[i].bits;
    out.make_room();
    if constexpr (params.ah == 0) {
      constexpr std::uint64_t band = params.se == 5 ? kBand1To5 : params.ss == 6 ? kBand6To63 : ~1ull;
      const std::uint64_t survives = params.al == 2 ? b.ge4 : b.ge2;
      out.first<params.ss, params.se, params.al>(survives & band, blocks[i].zigzag);
    } else if constexpr (params.al == 1) {
      out.refine(record.pending, b.ge2, b.ge2 & ~b.ge4, b.refine1, blocks[i].packed1);
    } else {
      out.refine(record.pending, b.nonzero, b.nonzero & ~b.ge2, b.refine0, blocks[i].packed0);
    }
  }
}

// As libjpeg hands over the MCUs: keep each block and record its symbols in the interleaved
// scans; at the end of each MCU row, record the rows of blocks it completed in the scans of one
// component, scan by scan.
VELMORA_JPEG_HOT void add_mcu_to(JpegScanState& s, const std::int16_t* const* blocks) {
  {
    SymbolRecorder baseline(s.records[kBaseline], s.counts[kBaseline]);
    SymbolRecorder dc_first(s.records[kDcFirst], s.counts[kDcFirst]);
    int i = 0;
    KeptBlock* const luma = s.window.data() + s.column * s.sampling;
    for (std::uint32_t v = 0; v < s.sampling; ++v) {
      for (std::uint32_t h = 0; h < s.sampling; ++h)
        keep_block(s, baseline, dc_first, blocks[i++], luma[v * s.luma_stride + h], 0);
    }
    keep_block(s, baseline, dc_first, blocks[i++], s.chroma_window(1)[s.column], 1);
    keep_block(s, baseline, dc_first, blocks[i++], s.chroma_window(2)[s.column], 2);
  }
  if (++s.column < s.mcus_per_row) return;
  s.column = 0;
  const std::uint32_t rows = std::min(s.sampling, s.luma_rows - s.row * s.sampling);
  for (std::uint32_t y = 0; y < rows; ++y) {
    const KeptBlock* const first = s.window.data() + static_cast<std::size_t>(y) * s.luma_stride;
    record_ac<kAcLumaLow>(s, first, s.luma_columns);
    record_ac<kAcLumaHigh>(s, first, s.luma_columns);
    record_ac<kAcLumaRefine1>(s, first, s.luma_columns);
    record_ac<kAcLumaRefine0>(s, first, s.luma_columns);
  }
  record_ac<kAcCbFirst>(s, s.chroma_window(1), s.mcus_per_row);
  record_ac<kAcCbRefine>(s, s.chroma_window(1), s.mcus_per_row);
  record_ac<kAcCrFirst>(s, s.chroma_window(2), s.mcus_per_row);
  record_ac<kAcCrRefine>(s, s.chroma_window(2), s.mcus_per_row);
  ++s.row;
}

// The scans into their own bytes: those recorded from their symbols, the DC ones from the DC
// values.
VELMORA_JPEG_HOT ScanBytes write_recorded(const JpegScanState& s, int scan) {
  const ScanTables& t = s.tables[scan];
  ScanBuffer buffer((t.bits + 7) / 8);
  JpegBitWriter bits(buffer);
  write_jpeg_symbols(s.records[scan].symbols, t.codes, bits);
  return bits.finish();
}

VELMORA_JPEG_HOT ScanBytes write_dc_refine(const JpegScanState& s) {
  ScanBuffer buffer((s.tables[kDcRefine].bits + 7) / 8);
  JpegBitWriter bits(buffer);
  for (std::size_t first = 0; first < s.blocks_done; first += 64) {
    const std::uint64_t word = s.dc_refine[first / 64];
    const auto count = static_cast<unsigned>(std::min<std::size_t>(64, s.blocks_done - first));
    const unsigned high = std::min(count, 32u);
    bits.put(word >> (64 - high), high);
    if (count > 32) bits.put(word >> (64 - count) & ((1ull << (count - 32)) - 1), count - 32);
  }
  return bits.finish();
}

ScanData write_scans(const JpegScanState& s, bool baseline) {
  ScanData data;
  if (baseline) {
    data[kBaseline] = write_recorded(s, kBaseline);
    return data;
  }
  for (int scan = 0; scan < kProgressiveScans; ++scan)
    data[scan] = scan == kDcRefine ? write_dc_refine(s) : write_recorded(s, scan);
  return data;
}

}  // namespace

JpegScanWriter::JpegScanWriter(const JpegFrameLayout& frame)
    : state_(std::make_unique<JpegScanState>(frame)) {}

JpegScanWriter::~JpegScanWriter() = default;

void JpegScanWriter::add_mcu(const std::int16_t* const* blocks) {
  add_mcu_to(*state_, blocks);
}

bool JpegScanWriter::complete() const {
  return state_->row == state_->mcu_rows && state_->column == 0;
}

JpegScanMode JpegScanWriter::finish(ByteSink& sink, std::optional<JpegScanMode> mode) {
  JpegScanState& s = *state_;
  for (const AcScanParams& params : kAcScans) {
    ScanRecord& record = s.records[params.scan];
    SymbolRecorder out(record, s.counts[params.scan]);
    out.make_room();
    out.end_run(record.pending);
  }
  s.counts[kDcRefine].raw_bits = s.mcus * s.blocks_per_mcu;
  for (int scan = 0; scan < kScanCount; ++scan) build_tables(s.counts[scan], scan, s.tables[scan]);
  const std::uint64_t planned_baseline = s.planned_bytes(true);
  const std::uint64_t planned_progressive = s.planned_bytes(false);
  bool baseline = mode ? *mode == JpegScanMode::Baseline : planned_baseline <= planned_progressive;
  ScanData data = write_scans(s, baseline);
  if (!mode) {
    // The plans leave out the zero byte after each 0xFF, so the other mode's plan is a lower bound
    // of its size: write it too only when it could still be smaller (or as small, for baseline).
    const std::uint64_t written = s.written_bytes(baseline, data);
    const std::uint64_t other = baseline ? planned_progressive : planned_baseline;
    if (baseline ? written > other : written >= other) {
      ScanData second = write_scans(s, !baseline);
      const std::uint64_t second_written = s.written_bytes(!baseline, second);
      if (baseline ? second_written < written : second_written <= written) {
        baseline = !baseline;
        data = std::move(second);
      }
    }
  }
  sink.reserve(kFrameBytes + s.written_bytes(baseline, data));
  s.write_file(baseline, data, sink);
  return baseline ? JpegScanMode::Baseline : JpegScanMode::Progressive;
}

}  // namespace velmora::engine::detail
