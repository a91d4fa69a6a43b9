#include "core/engine/codecs/jpeg/scan_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/engine/codecs/jpeg/bit_writer.h"
#include "core/engine/codecs/jpeg/block.h"
#include "core/engine/codecs/jpeg/block_wide.h"
#include "core/engine/codecs/jpeg/entropy_count.h"
#include "core/engine/codecs/jpeg/entropy_write.h"
#include "core/engine/codecs/jpeg/huffman.h"
#include "core/engine/codecs/jpeg/kept_blocks.h"
#include "core/engine/codecs/jpeg/pixel_array.h"
#include "core/engine/codecs/jpeg/scan_script.h"

// The two passes over the blocks are built three times on x86-64, for the CPUs with the bit
// instructions of x86-64-v3 (tzcnt, lzcnt, BMI2), for those with popcnt (x86-64-v2) and for the
// rest, and picked when the program loads.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VELMORA_JPEG_HOT __attribute__((target_clones("arch=x86-64-v3", "arch=x86-64-v2", "default")))
#else
#define VELMORA_JPEG_HOT
#endif

namespace velmora::engine::detail {

namespace {

// A piece of the file after its prefix: marker segments, then the scan they open (-1 for the
// last piece, EOI).
struct FilePiece {
  std::vector<std::uint8_t> segments;
  int scan;
};

// Where a writing pass stands: the file laid out with a slot for each scan, a writer into each
// slot, and what each scan carries from one MCU row to the next.
struct ScanWriters {
  std::vector<FilePiece> pieces;
  std::vector<std::uint8_t> file;
  std::array<std::optional<ScanBuffer>, kScanCount> buffers;
  std::array<std::optional<JpegBitWriter>, kScanCount> bits;
  std::array<int, 3> baseline_last_dc{};
  std::array<int, 3> dc_first_last{};
  std::array<int, 3> dc_whole_last{};
  // By kAcScans index: the first scans' EOB runs, the refinements' runs with their waiting bits.
  std::array<std::uint32_t, kAcScanCount> eob_runs{};
  std::array<PendingBits, kAcScanCount> pending{};
  std::array<std::optional<FreshCodes>, kAcScanCount> fresh;
  // A counting pass's buffers, whose bytes are dropped as they fill.
  std::vector<std::uint8_t> scratch;
};

}  // namespace

// One MCU row of blocks is kept at a time, column-wise, each column indexed by block: the row's
// luma blocks in raster order of its part of the MCU grid (padding included), then Cb's and Cr's,
// one per MCU. The DC values are kept in MCU order.
struct JpegScanState {
  explicit JpegScanState(const JpegFrameLayout& frame)
      : frame(frame),
        h(frame.h_sampling),
        v(frame.v_sampling),
        blocks_per_mcu(h * v + 2),
        mcus_per_row((frame.width + 8 * h - 1) / (8 * h)),
        mcu_rows((frame.height + 8 * v - 1) / (8 * v)),
        mcus(static_cast<std::size_t>(mcus_per_row) * mcu_rows),
        luma_columns((frame.width + 7) / 8),
        luma_rows((frame.height + 7) / 8),
        luma_stride(mcus_per_row * h),
        row_luma(static_cast<std::size_t>(v) * luma_stride),
        row_blocks(row_luma + 2 * static_cast<std::size_t>(mcus_per_row)),
        nonzero(row_blocks),
        ge2(row_blocks),
        ge4(row_blocks),
        refine1(row_luma),
        refine0(row_blocks),
        packed1(row_luma),
        packed0(row_blocks),
        values(row_blocks),
        dc(static_cast<std::size_t>(mcus_per_row) * blocks_per_mcu),
        pool(row_blocks * 63),
        next_values(pool.data()),
        wide(!frame.portable && jpeg_wide_blocks()),
        kept(frame.keep_budget) {
    for (int scan = 0; scan < kScanCount; ++scan) {
      for (int t = 0; t < table_count(scan); ++t) counts[scan].freq[t].fill(0);
    }
  }

  JpegFrameLayout frame;
  std::uint32_t h, v;  // luma blocks per MCU across and down
  std::uint32_t blocks_per_mcu;
  std::uint32_t mcus_per_row, mcu_rows;
  std::size_t mcus;
  std::uint32_t luma_columns, luma_rows;  // real luma blocks, without the MCU padding
  std::uint32_t luma_stride;
  std::size_t row_luma, row_blocks;   // blocks of one MCU row
  std::uint32_t column = 0, row = 0;  // the next MCU
  std::size_t next_dc = 0;

  PixelArray<std::uint64_t> nonzero, ge2, ge4, refine1, refine0;  // see JpegBlockBits
  // The bits the corrections of the two refinements send, packed, the lowest position the highest.
  PixelArray<std::uint64_t> packed1, packed0;
  PixelArray<const std::int16_t*> values;
  PixelArray<std::int16_t> dc;
  PixelArray<std::int16_t> pool;  // the row's nonzero AC values, each block's in zigzag order
  std::int16_t* next_values;

  // The counting pass.
  std::array<SymbolCounts, kScanCount> counts;
  std::array<AcRun, kAcScanCount> runs{};  // by kAcScans index
  std::array<int, 3> baseline_last_dc{};
  std::array<int, 3> dc_first_last{};
  alignas(64) std::int16_t zigzag[64];
  bool wide;
  // The counting pass's blocks, kept while they fit: each block's mask of nonzero coefficients
  // (natural order) and those coefficients, in chunks.
  KeptBlocks kept;

  // The writing passes.
  std::array<ScanTables, kScanCount> tables;
  bool counted = false;
  std::optional<JpegScanMode> writing;
  ScanWriters writers;
  std::array<std::optional<std::vector<std::uint8_t>>, 2> files;  // by mode, once written
  bool counting_only = false;                                     // the pass under way
  std::optional<std::uint64_t> counted_size;                      // of the mode counted only
  std::vector<std::uint8_t> prefix;
  ScanSet script = 0;  // the progressive scans, once counted

  std::size_t luma_index(std::uint32_t x, std::uint32_t y) const {
    return static_cast<std::size_t>(y) * luma_stride + x;
  }
  std::size_t chroma_index(int component, std::size_t mcu) const {
    return row_luma + static_cast<std::size_t>(component - 1) * mcus_per_row + mcu;
  }
  // The real luma block rows of the current MCU row.
  std::uint32_t real_luma_rows() const { return std::min(v, luma_rows - row * v); }

  // The bytes of a scan, its tables and header with it, but for the zero bytes after each 0xFF.
  std::uint64_t planned_scan_bytes(int scan) const {
    std::uint64_t n = sos_bytes(scan) + (tables[scan].bits + 7) / 8;
    for (int t = 0; t < table_count(scan); ++t) n += dht_bytes(tables[scan].tables[t]);
    return n;
  }
  std::uint64_t planned_bytes(ScanSet scans) const {
    std::uint64_t n = 0;
    for (ScanSet left = scans; left; left &= left - 1) n += planned_scan_bytes(std::countr_zero(left));
    return n;
  }
  std::uint64_t planned_bytes(bool baseline) const {
    return planned_bytes(baseline ? scan_set({kBaseline}) : script);
  }

  // The progressive script: of each part's ways the one planned smallest (the first of equals),
  // or the frame's.
  ScanSet choose_script() const {
    int part = 0;
    auto smallest = [&](const auto& ways) {
      if (frame.ways) return ways[std::min<std::size_t>((*frame.ways)[part++], ways.size() - 1)];
      ScanSet best = ways[0];
      for (ScanSet way : ways)
        if (planned_bytes(way) < planned_bytes(best)) best = way;
      return best;
    };
    const ScanSet dc = smallest(kDcWays), luma = smallest(kLumaWays), cb = smallest(kCbWays);
    return dc | luma | cb | smallest(kCrWays);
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
    w.byte(h << 4 | v);
    w.byte(0);
    for (unsigned id = 2; id <= 3; ++id) {
      w.byte(id);
      w.byte(0x11);
      w.byte(1);
    }
  }

  // The file after the prefix, piece by piece in its order.
  std::vector<FilePiece> pieces(bool baseline) const {
    std::vector<FilePiece> out;
    Segments w;
    frame_header(w, baseline ? 0xC0 : 0xC2);
    if (baseline) {
      const auto& t = tables[kBaseline].tables;
      w.dht(0x00, t[0]);
      w.dht(0x10, t[1]);
      w.dht(0x01, t[2]);
      w.dht(0x11, t[3]);
      w.sos({{1, 0x00}, {2, 0x11}, {3, 0x11}}, 0, 63, 0, 0);
      out.push_back({w.take(), kBaseline});
    } else {
      for (const Scan dc : {kDcFirst, kDcWhole}) {
        if ((script >> dc & 1) == 0) continue;
        w.dht(0x00, tables[dc].tables[0]);
        w.dht(0x01, tables[dc].tables[1]);
        w.sos({{1, 0x00}, {2, 0x10}, {3, 0x10}}, 0, 0, 0, dc == kDcFirst ? 1 : 0);
        out.push_back({w.take(), dc});
      }
      for (const AcScanParams& params : kAcScans) {
        if (params.scan == kCrRefine && (script >> kDcRefine & 1)) {
          // the DC refinement comes before the chroma refinements
          w.sos({{1, 0x00}, {2, 0x00}, {3, 0x00}}, 0, 0, 1, 0);
          out.push_back({w.take(), kDcRefine});
        }
        if ((script >> params.scan & 1) == 0) continue;
        const unsigned table = params.component == 0 ? 0 : 1;
        w.dht(0x10 | table, tables[params.scan].tables[0]);
        w.sos({{static_cast<unsigned>(params.component) + 1, table}}, static_cast<unsigned>(params.ss),
              static_cast<unsigned>(params.se), static_cast<unsigned>(params.ah),
              static_cast<unsigned>(params.al));
        out.push_back({w.take(), params.scan});
      }
    }
    w.marker(0xD9);
    out.push_back({w.take(), -1});
    return out;
  }

  // Lays out the file of `mode` with a slot for each scan, and the writers into the slots; with
  // `count_only` the writers only count what they write, into small buffers used again and again.
  void start_writing(JpegScanMode mode, bool count_only = false) {
    const bool baseline = mode == JpegScanMode::Baseline;
    writers = ScanWriters{};
    writers.pieces = pieces(baseline);
    counting_only = count_only;
    if (count_only) {
      constexpr std::size_t kScratch = 4 * ScanBuffer::kBlockBytes;
      writers.scratch.resize(kScratch * kScanCount);
      for (const FilePiece& piece : writers.pieces) {
        if (piece.scan < 0) continue;
        writers.buffers[piece.scan].emplace(ScanBuffer::counting(
            writers.scratch.data() + kScratch * static_cast<std::size_t>(piece.scan), kScratch));
        writers.bits[piece.scan].emplace(*writers.buffers[piece.scan]);
      }
      start_scans(baseline, mode);
      return;
    }
    std::size_t total = prefix.size();
    for (const FilePiece& piece : writers.pieces) {
      total += piece.segments.size();
      if (piece.scan >= 0) total += ScanBuffer::slot_bytes((tables[piece.scan].bits + 7) / 8);
    }
    writers.file.resize(total);
    std::uint8_t* at = writers.file.data();
    std::memcpy(at, prefix.data(), prefix.size());
    at += prefix.size();
    for (const FilePiece& piece : writers.pieces) {
      std::memcpy(at, piece.segments.data(), piece.segments.size());
      at += piece.segments.size();
      if (piece.scan < 0) continue;
      const std::size_t slot = ScanBuffer::slot_bytes((tables[piece.scan].bits + 7) / 8);
      writers.buffers[piece.scan].emplace(at, slot);
      writers.bits[piece.scan].emplace(*writers.buffers[piece.scan]);
      at += slot;
    }
    start_scans(baseline, mode);
  }

  void start_scans(bool baseline, JpegScanMode mode) {
    for (int i = 0; i < kAcScanCount; ++i) {
      if (kAcScans[i].ah != 0 && !baseline && (script >> kAcScans[i].scan & 1))
        writers.fresh[i].emplace(tables[kAcScans[i].scan].tables[0]);
    }
    writing = mode;
    row = column = 0;
  }

  // The scans ended and the file made whole: the pieces moved together in order.
  void end_writing();
};

namespace {

// Keeps one block of the MCU row and, when counting, counts its symbols in the interleaved scans:
// baseline and the first DC scan. kWide: with jpeg_wide_block_bits, which packs the correction
// bits too.
template <bool kWide, bool kCount>
[[gnu::always_inline]] inline void keep_block(JpegScanState& s, const std::int16_t* natural,
                                              std::size_t index, int component) {
  std::uint64_t packed1 = 0, packed0 = 0;
  JpegBlockBits b;
  std::int16_t* const values = s.next_values;
  std::size_t count = 0;
  SymbolCounts& baseline = s.counts[kBaseline];
  const int table = component == 0 ? 0 : 2;
  std::uint32_t* const ac = baseline.freq[table + 1].data();
#if defined(VELMORA_JPEG_WIDE)
  if constexpr (kWide) {
    std::uint8_t symbols[64];
    const JpegWideBlockBits w = jpeg_wide_block_bits(natural, values, symbols);
    b = w.bits;
    packed1 = w.packed1;
    packed0 = w.packed0;
    count = w.count;
    if constexpr (kCount) {
      ac[0xF0] += w.zero_runs;
      for (std::size_t i = 0; i < count; ++i) ++ac[symbols[i]];
      if ((b.nonzero >> 63) == 0) ++ac[0x00];
    }
  } else
#endif
  {
    b = jpeg_block_bits(natural, s.zigzag);
    std::int16_t* v = values;
    int prev = 0;
    for (std::uint64_t m = b.nonzero; m; m &= m - 1) {
      const int k = std::countr_zero(m);
      auto run = static_cast<unsigned>(k - prev - 1);
      prev = k;
      const int x = s.zigzag[k];
      *v++ = static_cast<std::int16_t>(x);
      const unsigned a = magnitude(x);
      if constexpr (kCount) {
        if (run > 15) [[unlikely]] {
          ac[0xF0] += run >> 4;
          run &= 15;
        }
        ++ac[run << 4 | bit_width(a)];
      }
      // A correction of the refinement of bit 1 where a ≥ 4, of bit 0 where a ≥ 2.
      const unsigned two = a >= 2, four = a >= 4;
      packed1 = packed1 << four | (a >> 1 & four);
      packed0 = packed0 << two | (a & two);
    }
    if constexpr (kCount) {
      if (prev < 63) ++ac[0x00];
    }
    count = static_cast<std::size_t>(v - values);
  }
  s.nonzero[index] = b.nonzero;
  s.ge2[index] = b.ge2;
  s.ge4[index] = b.ge4;
  if (component == 0) s.refine1[index] = b.refine1;
  s.refine0[index] = b.refine0;
  const int dc = natural[0];
  s.dc[s.next_dc++] = static_cast<std::int16_t>(dc);
  if (component == 0) s.packed1[index] = packed1;
  s.packed0[index] = packed0;
  s.values[index] = values;
  s.next_values += count;

  if constexpr (kCount) {
    ++baseline.freq[table][bit_width(magnitude(dc - s.baseline_last_dc[component]))];
    s.baseline_last_dc[component] = dc;
    const int shifted = dc >> 1;
    ++s.counts[kDcFirst]
          .freq[component == 0 ? 0 : 1][bit_width(magnitude(shifted - s.dc_first_last[component]))];
    s.dc_first_last[component] = shifted;
  }
}

// The magnitude at zigzag position k of a kept block.
struct KeptMagnitude {
  std::uint64_t nonzero;
  const std::int16_t* values;
  [[gnu::always_inline]] unsigned operator()(int k) const {
    return magnitude(values[std::popcount(nonzero & below(k))]);
  }
};

// One AC scan's symbols over the kept blocks [first, end).
template <int kScan>
[[gnu::always_inline]] inline void count_ac(JpegScanState& s, std::size_t first, std::size_t end) {
  constexpr AcScanParams params = kAcScans[kScan];
  AcCounter counter(s.counts[params.scan].freq[0], s.runs[kScan]);
  for (std::size_t i = first; i < end; ++i) {
    const std::uint64_t nonzero = s.nonzero[i], ge2 = s.ge2[i];
    if constexpr (params.ah == 0) {
      constexpr std::uint64_t band = band_mask(params.ss, params.se);
      const std::uint64_t survives = params.al == 2 ? s.ge4[i] : params.al == 1 ? ge2 : nonzero;
      counter.first<params.ss, params.se, params.al>(survives & band, KeptMagnitude{nonzero, s.values[i]});
    } else if constexpr (params.al == 1) {
      counter.refine(ge2, ge2 & ~s.ge4[i]);
    } else {
      counter.refine(nonzero, nonzero & ~ge2);
    }
  }
}

// The kept row's symbols in the scans of one component, scan by scan.
[[gnu::always_inline]] inline void count_row(JpegScanState& s) {
  for (std::uint32_t y = 0; y < s.real_luma_rows(); ++y) {
    const std::size_t first = s.luma_index(0, y), last = first + s.luma_columns;
    for_each_ac_scan([&]<int kI>() VELMORA_INLINE {
      if constexpr (kAcScans[kI].component == 0) count_ac<kI>(s, first, last);
    });
  }
  const std::size_t cb = s.chroma_index(1, 0), cr = s.chroma_index(2, 0);
  for_each_ac_scan([&]<int kI>() VELMORA_INLINE {
    if constexpr (kAcScans[kI].component == 1) count_ac<kI>(s, cb, cb + s.mcus_per_row);
    if constexpr (kAcScans[kI].component == 2) count_ac<kI>(s, cr, cr + s.mcus_per_row);
  });
}

// Calls fn(index, component, dc) for every block of the kept row in the order of the interleaved
// scans, MCU by MCU.
template <typename Fn>
[[gnu::always_inline]] inline void for_each_mcu_block(const JpegScanState& s, Fn fn) {
  const std::int16_t* next = s.dc.data();
  for (std::uint32_t c = 0; c < s.mcus_per_row; ++c) {
    for (std::uint32_t v = 0; v < s.v; ++v)
      for (std::uint32_t h = 0; h < s.h; ++h) fn(s.luma_index(c * s.h + h, v), 0, *next++);
    fn(s.chroma_index(1, c), 1, *next++);
    fn(s.chroma_index(2, c), 2, *next++);
  }
}

// Calls fn(index) for the kept row's blocks of a component's own scans in their order: the real
// luma blocks row by row, or one chroma component's blocks.
template <typename Fn>
[[gnu::always_inline]] inline void for_each_block(const JpegScanState& s, int component, Fn fn) {
  if (component == 0) {
    for (std::uint32_t y = 0; y < s.real_luma_rows(); ++y)
      for (std::uint32_t x = 0; x < s.luma_columns; ++x) fn(s.luma_index(x, y));
  } else {
    const std::size_t first = s.chroma_index(component, 0);
    for (std::size_t i = first; i < first + s.mcus_per_row; ++i) fn(i);
  }
}

// The kept row into the baseline scan.
VELMORA_JPEG_HOT void write_baseline_row(JpegScanState& s) {
  const ScanTables& t = s.tables[kBaseline];
  JpegBitWriter bits = *s.writers.bits[kBaseline];
  std::array<int, 3> last_dc = s.writers.baseline_last_dc;
  // Local copies: the writer's byte stores could otherwise change them for all the compiler knows.
  const std::uint64_t* const nonzero = s.nonzero.data();
  const std::int16_t* const* const kept = s.values.data();
  for_each_mcu_block(s, [&](std::size_t index, int component, int dc) VELMORA_INLINE {
    bits.make_room();
    const HuffmanTable& dc_table = t.tables[component == 0 ? 0 : 2];
    const HuffmanTable& ac_table = t.tables[component == 0 ? 1 : 3];
    put_dc(bits, dc_table, dc - last_dc[component]);
    last_dc[component] = dc;
    const std::int16_t* values = kept[index];
    int prev = 0;
    for (std::uint64_t m = nonzero[index]; m; m &= m - 1) {
      const int k = std::countr_zero(m);
      int run = k - prev - 1;
      prev = k;
      while (run > 15) [[unlikely]] {
          put_symbol(bits, ac_table, 0xF0);
          run -= 16;
        }
      const int v = *values++;
      const auto nbits = static_cast<unsigned>(32 - std::countl_zero(magnitude(v)));
      put_symbol(bits, ac_table, static_cast<unsigned>(run << 4) | nbits,
                 static_cast<std::uint32_t>(v < 0 ? v - 1 : v), nbits);
    }
    if (prev < 63) put_symbol(bits, ac_table, 0x00);
  });
  *s.writers.bits[kBaseline] = bits;
  s.writers.baseline_last_dc = last_dc;
}

// The kept row into a first DC scan with point transform kAl. The DC values are kept in the
// order of the interleaved scans: each MCU's luma blocks, then Cb's and Cr's.
template <int kAl>
[[gnu::always_inline]] inline void write_dc_first_row(JpegScanState& s) {
  constexpr Scan scan = kAl == 1 ? kDcFirst : kDcWhole;
  const ScanTables& t = s.tables[scan];
  JpegBitWriter bits = *s.writers.bits[scan];
  const std::int16_t* dc = s.dc.data();
  std::array<int, 3>& last = kAl == 1 ? s.writers.dc_first_last : s.writers.dc_whole_last;
  auto [last_luma, last_cb, last_cr] = last;
  auto mcus = [&]<unsigned kLumaBlocks>() VELMORA_INLINE {
    for (std::uint32_t mcu = 0; mcu < s.mcus_per_row; ++mcu) {
      bits.make_room();  // a whole MCU's DC takes far less than one block's room
      for (unsigned b = 0; b < kLumaBlocks; ++b) {
        const int v = *dc++ >> kAl;
        put_dc(bits, t.tables[0], v - last_luma);
        last_luma = v;
      }
      const int cb = dc[0] >> kAl, cr = dc[1] >> kAl;
      dc += 2;
      put_dc(bits, t.tables[1], cb - last_cb);
      put_dc(bits, t.tables[1], cr - last_cr);
      last_cb = cb;
      last_cr = cr;
    }
  };
  switch (s.h * s.v) {
    case 4: mcus.template operator()<4>(); break;
    case 2: mcus.template operator()<2>(); break;
    default: mcus.template operator()<1>(); break;
  }
  *s.writers.bits[scan] = bits;
  last = {last_luma, last_cb, last_cr};
}

// Bit 0 of each DC value, 32 at a time.
VELMORA_JPEG_HOT void write_dc_refine_row(JpegScanState& s) {
  JpegBitWriter bits = *s.writers.bits[kDcRefine];
  const std::int16_t* dc = s.dc.data();
  const std::size_t n = static_cast<std::size_t>(s.mcus_per_row) * s.blocks_per_mcu;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    bits.make_room();
    std::uint64_t word = 0;
    for (std::size_t j = i; j < i + 32; ++j) word = word << 1 | (static_cast<unsigned>(dc[j]) & 1);
    bits.put(word, 32);
  }
  bits.make_room();
  for (; i < n; ++i) bits.put(static_cast<unsigned>(dc[i]) & 1, 1);
  *s.writers.bits[kDcRefine] = bits;
}

// The kept row into one AC scan of the progressive script.
template <int kScan>
[[gnu::always_inline]] inline void write_ac_row(JpegScanState& s) {
  constexpr AcScanParams params = kAcScans[kScan];
  const HuffmanTable& table = s.tables[params.scan].tables[0];
  JpegBitWriter bits = *s.writers.bits[params.scan];
  if constexpr (params.ah == 0) {
    std::uint32_t eob_run = s.writers.eob_runs[kScan];
    constexpr std::uint64_t band = band_mask(params.ss, params.se);
    // Local copies: the writer's byte stores could otherwise change them for all the compiler knows.
    const std::uint64_t* const survives = (params.al == 2   ? s.ge4
                                           : params.al == 1 ? s.ge2
                                                            : s.nonzero)
                                              .data();
    const std::uint64_t* const nonzero = s.nonzero.data();
    const std::int16_t* const* const values = s.values.data();
    for_each_block(s, params.component, [&](std::size_t i) VELMORA_INLINE {
      write_first_block<params.ss, params.se, params.al>(bits, table, eob_run, survives[i] & band, nonzero[i],
                                                         values[i]);
    });
    s.writers.eob_runs[kScan] = eob_run;
  } else {
    PendingBits run = s.writers.pending[kScan];
    const FreshCodes& codes = *s.writers.fresh[kScan];
    // Local copies: the writer's byte stores could otherwise change them for all the compiler knows.
    const std::uint64_t* const nonzero = (params.al == 1 ? s.ge2 : s.nonzero).data();
    const std::uint64_t* const higher = (params.al == 1 ? s.ge4 : s.ge2).data();  // not fresh
    const std::uint64_t* const sent = (params.al == 1 ? s.refine1 : s.refine0).data();
    const std::uint64_t* const packed = (params.al == 1 ? s.packed1 : s.packed0).data();
    for_each_block(s, params.component, [&](std::size_t i) VELMORA_INLINE {
      write_refine_block(bits, table, codes, run, nonzero[i], nonzero[i] & ~higher[i], sent[i], packed[i]);
    });
    s.writers.pending[kScan] = run;
  }
  *s.writers.bits[params.scan] = bits;
}

// The end of one AC scan: its last EOB run and the correction bits that wait for it.
template <int kScan>
void end_ac(JpegScanState& s) {
  constexpr AcScanParams params = kAcScans[kScan];
  const HuffmanTable& table = s.tables[params.scan].tables[0];
  JpegBitWriter& bits = *s.writers.bits[params.scan];
  bits.make_room();
  if constexpr (params.ah == 0) {
    put_eob_run(bits, table, s.writers.eob_runs[kScan]);
  } else {
    s.writers.pending[kScan].end_run(bits, table);
  }
}

VELMORA_JPEG_HOT void write_progressive_row(JpegScanState& s) {
  if (s.script >> kDcFirst & 1) write_dc_first_row<1>(s);
  if (s.script >> kDcWhole & 1) write_dc_first_row<0>(s);
  if (s.script >> kDcRefine & 1) write_dc_refine_row(s);
  for_each_ac_scan([&]<int kI>() VELMORA_INLINE {
    if (s.script >> kAcScans[kI].scan & 1) write_ac_row<kI>(s);
  });
}

// Keeps the MCU; at the end of its MCU row, counts or writes the row's blocks.
template <bool kWide>
[[gnu::always_inline]] inline void take_mcu(JpegScanState& s, const std::int16_t* const* blocks) {
  if (!s.writing && s.kept.keeping()) {
    for (std::uint32_t b = 0; b < s.blocks_per_mcu; ++b) s.kept.add(blocks[b]);
  }
  int i = 0;
  auto keep = [&](const std::int16_t* natural, std::size_t index, int component) VELMORA_INLINE {
    if (s.writing) {
      keep_block<kWide, false>(s, natural, index, component);
    } else {
      keep_block<kWide, true>(s, natural, index, component);
    }
  };
  for (std::uint32_t v = 0; v < s.v; ++v) {
    for (std::uint32_t h = 0; h < s.h; ++h) keep(blocks[i++], s.luma_index(s.column * s.h + h, v), 0);
  }
  keep(blocks[i++], s.chroma_index(1, s.column), 1);
  keep(blocks[i++], s.chroma_index(2, s.column), 2);
  if (++s.column < s.mcus_per_row) return;
  s.column = 0;
  if (!s.writing) {
    count_row(s);
    s.kept.check_pace(s.row + 1, s.mcu_rows);
  } else if (*s.writing == JpegScanMode::Baseline) {
    write_baseline_row(s);
  } else {
    write_progressive_row(s);
  }
  s.next_dc = 0;
  s.next_values = s.pool.data();
  ++s.row;
}

VELMORA_JPEG_HOT void take_mcu_narrow(JpegScanState& s, const std::int16_t* const* blocks) {
  take_mcu<false>(s, blocks);
}

#if defined(VELMORA_JPEG_WIDE)
// flatten: jpeg_wide_block_bits can be inlined only into a function of its own target.
__attribute__((target("arch=x86-64-v4"), flatten)) void take_mcu_wide(JpegScanState& s,
                                                                      const std::int16_t* const* blocks) {
  take_mcu<true>(s, blocks);
}
#endif

}  // namespace

void JpegScanState::end_writing() {
  if (*writing == JpegScanMode::Progressive) {
    for_each_ac_scan([&]<int kI>() {
      if (script >> kAcScans[kI].scan & 1) end_ac<kI>(*this);
    });
  }
  std::array<ScanBytes, kScanCount> data;
  bool in_slots = true;
  std::uint64_t size = prefix.size();
  for (const FilePiece& piece : writers.pieces) {
    size += piece.segments.size();
    if (piece.scan < 0) continue;
    data[piece.scan] = writers.bits[piece.scan]->finish();
    in_slots &= data[piece.scan].own == nullptr;
    size += data[piece.scan].size + writers.buffers[piece.scan]->dropped;
  }
  if (counting_only) {
    counted_size = size;
    writers = ScanWriters{};
    return;
  }
  std::vector<std::uint8_t> file;
  if (in_slots) {
    // Each piece moves down over the room left in the slots before it.
    file = std::move(writers.file);
    std::size_t at = prefix.size();
    for (const FilePiece& piece : writers.pieces) {
      std::memmove(file.data() + at, piece.segments.data(), piece.segments.size());
      at += piece.segments.size();
      if (piece.scan < 0) continue;
      std::memmove(file.data() + at, data[piece.scan].data, data[piece.scan].size);
      at += data[piece.scan].size;
    }
    file.resize(at);
  } else {
    // A scan outgrew its slot (bytes 0xFF far beyond the usual): the file is put together anew.
    std::size_t total = prefix.size();
    for (const FilePiece& piece : writers.pieces)
      total += piece.segments.size() + (piece.scan < 0 ? 0 : data[piece.scan].size);
    file.reserve(total);
    file.insert(file.end(), prefix.begin(), prefix.end());
    for (const FilePiece& piece : writers.pieces) {
      file.insert(file.end(), piece.segments.begin(), piece.segments.end());
      if (piece.scan < 0) continue;
      file.insert(file.end(), data[piece.scan].data, data[piece.scan].data + data[piece.scan].size);
    }
  }
  writers = ScanWriters{};
  files[*writing == JpegScanMode::Baseline ? 0 : 1] = std::move(file);
}

JpegScanWriter::JpegScanWriter(const JpegFrameLayout& frame)
    : state_(std::make_unique<JpegScanState>(frame)) {}

JpegScanWriter::~JpegScanWriter() = default;

void JpegScanWriter::add_mcu(const std::int16_t* const* blocks) {
#if defined(VELMORA_JPEG_WIDE)
  if (state_->wide) return take_mcu_wide(*state_, blocks);
#endif
  take_mcu_narrow(*state_, blocks);
}

bool JpegScanWriter::kept() const {
  return state_->counted && state_->kept.keeping();
}

void JpegScanWriter::replay() {
  JpegScanState& s = *state_;
  const std::int16_t* blocks[8];
  std::uint32_t b = 0;
  std::vector<std::int16_t> mcu(static_cast<std::size_t>(s.blocks_per_mcu) * 64);
  s.kept.replay([&](const std::int16_t* block) {
    std::memcpy(&mcu[b * 64], block, 64 * sizeof(std::int16_t));
    blocks[b] = &mcu[b * 64];
    if (++b < s.blocks_per_mcu) return;
    b = 0;
    add_mcu(blocks);
  });
}

bool JpegScanWriter::complete() const {
  return state_->row == state_->mcu_rows && state_->column == 0;
}

std::optional<JpegScanMode> JpegScanWriter::next_pass(std::optional<JpegScanMode> mode,
                                                      std::span<const std::uint8_t> prefix) {
  JpegScanState& s = *state_;
  if (!s.counted) {
    s.counted = true;
    for (int i = 0; i < kAcScanCount; ++i) {
      SymbolCounts& counts = s.counts[kAcScans[i].scan];
      AcCounter(counts.freq[0], s.runs[i]).end_run();
      counts.raw_bits += s.runs[i].raw_bits;
    }
    s.counts[kDcRefine].raw_bits = s.mcus * s.blocks_per_mcu;
    // The whole DC in one scan codes the baseline scan's DC differences, in the same order.
    s.counts[kDcWhole].freq[0] = s.counts[kBaseline].freq[0];
    s.counts[kDcWhole].freq[1] = s.counts[kBaseline].freq[2];
    for (int scan = 0; scan < kScanCount; ++scan) s.tables[scan] = build_tables(s.counts[scan], scan);
    s.script = s.choose_script();
    s.prefix.assign(prefix.begin(), prefix.end());
    const JpegScanMode first = mode                                              ? *mode
                               : s.planned_bytes(true) <= s.planned_bytes(false) ? JpegScanMode::Baseline
                                                                                 : JpegScanMode::Progressive;
    s.start_writing(first);
    return first;
  }
  const bool baseline = *s.writing == JpegScanMode::Baseline;
  const bool counted_only = s.counting_only;
  s.end_writing();
  if (mode) return std::nullopt;
  const JpegScanMode other = baseline ? JpegScanMode::Progressive : JpegScanMode::Baseline;
  if (counted_only) {
    // The other mode was only counted: written when it is smaller (or as small, for baseline),
    // in place of the file written first.
    const std::uint64_t written = s.files[baseline ? 1 : 0]->size();
    if (baseline ? *s.counted_size > written : *s.counted_size >= written) return std::nullopt;
    s.files = {};
    s.start_writing(*s.writing);
    return s.writing;
  }
  if (s.files[0] && s.files[1]) return std::nullopt;
  if (s.counted_size) return std::nullopt;  // the file written is the one its count chose
  // The plans leave out the zero byte after each 0xFF, so the other mode's plan is a lower bound
  // of its size: count it too only when it could still be smaller (or as small, for baseline).
  const std::uint64_t written = s.files[baseline ? 0 : 1]->size() - s.prefix.size() - kFrameBytes;
  const std::uint64_t planned = s.planned_bytes(!baseline);
  if (baseline ? written <= planned : written < planned) return std::nullopt;
  s.start_writing(other, true);
  return other;
}

JpegScanMode JpegScanWriter::finish(ByteSink& sink) {
  JpegScanState& s = *state_;
  const bool baseline = s.files[0] && (!s.files[1] || s.files[0]->size() <= s.files[1]->size());
  sink.write(std::move(*s.files[baseline ? 0 : 1]));
  s.files = {};
  return baseline ? JpegScanMode::Baseline : JpegScanMode::Progressive;
}

}  // namespace velmora::engine::detail
