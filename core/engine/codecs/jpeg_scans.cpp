#include "core/engine/codecs/jpeg_scans.h"

#include <algorithm>
#include <bit>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "core/engine/pixel_memory.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The two passes over the blocks are built twice on x86-64, for the CPUs with the bit instructions
// of x86-64-v3 (tzcnt, lzcnt, popcnt, BMI2) and for the rest, and picked when the program loads.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VELMORA_JPEG_HOT __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VELMORA_JPEG_HOT
#endif

namespace velmora::engine::detail {

namespace {

// Zigzag position → natural (row-major) index, and the reverse.
constexpr std::array<std::uint8_t, 64> kNaturalOrder = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
constexpr std::array<std::uint8_t, 64> kZigzagOf = [] {
  std::array<std::uint8_t, 64> z{};
  for (int k = 0; k < 64; ++k) z[kNaturalOrder[k]] = static_cast<std::uint8_t>(k);
  return z;
}();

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
struct AcScanSpec {
  Scan scan;
  int component, ss, se, ah, al;
};
constexpr std::array<AcScanSpec, 8> kAcScans = {{{kLumaLow, 0, 1, 5, 0, 2},
                                                 {kCrFirst, 2, 1, 63, 0, 1},
                                                 {kCbFirst, 1, 1, 63, 0, 1},
                                                 {kLumaHigh, 0, 6, 63, 0, 2},
                                                 {kLumaRefine1, 0, 1, 63, 2, 1},
                                                 {kCrRefine, 2, 1, 63, 1, 0},
                                                 {kCbRefine, 1, 1, 63, 1, 0},
                                                 {kLumaRefine0, 0, 1, 63, 1, 0}}};

// How many Huffman tables each scan codes with: baseline luma DC, luma AC, chroma DC, chroma AC;
// the first DC scan luma and chroma; the DC refinement none.
constexpr int table_count(int scan) {
  return scan == kBaseline ? 4 : scan == kDcFirst ? 2 : scan == kDcRefine ? 0 : 1;
}

inline unsigned bit_width(unsigned v) {
  return static_cast<unsigned>(std::bit_width(v));
}

// One block in zigzag order, as the scans look at it.
struct BlockBits {
  std::uint64_t nonzero = 0;  // AC positions (1..63) whose coefficient is not zero
  std::uint64_t ge2 = 0;      // ... whose magnitude is at least 2
  std::uint64_t ge4 = 0;      // ... at least 4
  std::uint64_t negative = 0;
  int dc = 0;
  std::array<std::uint16_t, 64> magnitude;  // valid where nonzero
};

// A block kept for the second pass: which AC coefficients are not zero (natural order), and their
// values in that order.
struct StoredBlock {
  std::uint64_t natural;
  const std::int16_t* values;
  int dc;
};

// Memory from the pixel allocator (huge pages for large arrays, reused on a thread that holds a
// ScopedPixelCache), not zeroed, for trivially copyable T.
template <typename T>
class PixelArray {
 public:
  explicit PixelArray(std::size_t n)
      : block_(allocate_pixel_memory(std::max<std::size_t>(n, 1) * sizeof(T))) {}
  PixelArray(PixelArray&& other) noexcept : block_(std::exchange(other.block_, PixelBlock{})) {}
  PixelArray& operator=(PixelArray&& other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~PixelArray() { free_pixel_memory(block_); }

  T* data() const { return reinterpret_cast<T*>(block_.data); }
  std::size_t capacity() const { return block_.capacity / sizeof(T); }

 private:
  PixelBlock block_;
};

// Bit n set where coefficient n (natural order) is not zero.
[[gnu::always_inline]] inline std::uint64_t natural_nonzero(const std::int16_t* c) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  std::uint64_t zeros = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 16 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 16 * i + 8));
    const __m128i packed = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    zeros |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(packed))) << (16 * i);
  }
  return ~zeros;
#else
  std::uint64_t bits = 0;
  for (int n = 0; n < 64; ++n) bits |= static_cast<std::uint64_t>(c[n] != 0) << n;
  return bits;
#endif
}

// The block as the scans look at it.
[[gnu::always_inline]] inline void unpack(const StoredBlock& s, BlockBits& b) {
  const std::int16_t* v = s.values;
  std::uint64_t nonzero = 0, ge2 = 0, ge4 = 0, negative = 0;
  for (std::uint64_t bits = s.natural; bits; bits &= bits - 1) {
    const int k = kZigzagOf[std::countr_zero(bits)];
    const int c = *v++;
    const unsigned a = static_cast<unsigned>(c < 0 ? -c : c);
    b.magnitude[k] = static_cast<std::uint16_t>(a);
    const std::uint64_t bit = 1ull << k;
    nonzero |= bit;
    negative |= c < 0 ? bit : 0;
    ge2 |= a >= 2 ? bit : 0;
    ge4 |= a >= 4 ? bit : 0;
  }
  b.nonzero = nonzero;
  b.ge2 = ge2;
  b.ge4 = ge4;
  b.negative = negative;
  b.dc = s.dc;
}

// Where the blocks' nonzero values are kept: chunks that grow with the picture, each block's
// values within one chunk.
class CoefficientPool {
 public:
  // Room for one block's values.
  std::int16_t* room() {
    if (static_cast<std::size_t>(end_ - next_) < 63) grow();
    return next_;
  }
  void take(std::size_t n) { next_ += n; }

 private:
  void grow() {
    chunks_.emplace_back(chunk_);
    next_ = chunks_.back().data();
    end_ = next_ + chunks_.back().capacity();
    chunk_ = std::min<std::size_t>(chunk_ * 2, std::size_t{1} << 21);
  }

  std::vector<PixelArray<std::int16_t>> chunks_;
  std::int16_t* next_ = nullptr;
  std::int16_t* end_ = nullptr;
  std::size_t chunk_ = 16384;
};

// Keeps the block, and takes it apart for the scans.
[[gnu::always_inline]] inline StoredBlock keep(const std::int16_t* c, BlockBits& b, CoefficientPool& pool) {
  const std::uint64_t natural = natural_nonzero(c) & ~1ull;
  std::int16_t* const values = pool.room();
  std::int16_t* v = values;
  std::uint64_t nonzero = 0, ge2 = 0, ge4 = 0, negative = 0;
  for (std::uint64_t bits = natural; bits; bits &= bits - 1) {
    const int n = std::countr_zero(bits);
    const int k = kZigzagOf[n];
    const int x = c[n];
    *v++ = static_cast<std::int16_t>(x);
    const unsigned a = static_cast<unsigned>(x < 0 ? -x : x);
    b.magnitude[k] = static_cast<std::uint16_t>(a);
    const std::uint64_t bit = 1ull << k;
    nonzero |= bit;
    negative |= x < 0 ? bit : 0;
    ge2 |= a >= 2 ? bit : 0;
    ge4 |= a >= 4 ? bit : 0;
  }
  pool.take(static_cast<std::size_t>(v - values));
  b.nonzero = nonzero;
  b.ge2 = ge2;
  b.ge4 = ge4;
  b.negative = negative;
  b.dc = c[0];
  return StoredBlock{natural, values, c[0]};
}

// An optimal length-limited Huffman code for one table, as libjpeg's jpeg_gen_optimal_table builds it
// (the procedure of the JPEG standard's Annex K.2), with the codes derived from it.
struct HuffmanTable {
  std::array<std::uint8_t, 17> bits{};  // bits[n]: how many codes have n bits
  std::array<std::uint8_t, 256> values{};
  int count = 0;
  std::array<std::uint16_t, 256> code{};
  std::array<std::uint8_t, 256> length{};
};

HuffmanTable optimal_table(const std::array<std::uint32_t, 256>& counts) {
  std::array<std::uint64_t, 257> freq{};
  std::copy(counts.begin(), counts.end(), freq.begin());
  freq[256] = 1;  // reserves the all-ones code
  std::array<int, 257> codesize{};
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
    code <<= 1;
  }
  return t;
}

// The entropy-coded data of one scan.
struct ScanBytes {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
};

// Writes a scan's entropy-coded data: bits packed from the highest, each 0xFF byte followed by a
// 0x00, the last byte filled with ones.
class BitWriter {
 public:
  explicit BitWriter(std::uint64_t expected_bytes) { reserve(expected_bytes + expected_bytes / 64 + 64); }

  [[gnu::always_inline]] void put(std::uint32_t bits, unsigned n) {  // n ≤ 32, bits above n zero
    acc_ = acc_ << n | bits;
    n_ += n;
    if (n_ >= 32) {
      n_ -= 32;
      word(static_cast<std::uint32_t>(acc_ >> n_));
    }
  }

  ScanBytes finish() {
    if (n_ % 8) put((1u << (8 - n_ % 8)) - 1, 8 - n_ % 8);
    while (n_ > 0) {
      n_ -= 8;
      stuffed(static_cast<std::uint8_t>(acc_ >> n_));
    }
    return ScanBytes{std::move(out_), pos_};
  }

 private:
  [[gnu::always_inline]] void word(std::uint32_t w) {
    // A byte 0xFF in w is a zero byte in ~w.
    const std::uint32_t x = ~w;
    if (pos_ + 8 <= capacity_ && ((x - 0x01010101u) & ~x & 0x80808080u) == 0) {
      std::uint8_t* p = out_.get() + pos_;
      p[0] = static_cast<std::uint8_t>(w >> 24);
      p[1] = static_cast<std::uint8_t>(w >> 16);
      p[2] = static_cast<std::uint8_t>(w >> 8);
      p[3] = static_cast<std::uint8_t>(w);
      pos_ += 4;
      return;
    }
    slow_word(w);
  }

  [[gnu::noinline]] void slow_word(std::uint32_t w) {
    for (int shift = 24; shift >= 0; shift -= 8) stuffed(static_cast<std::uint8_t>(w >> shift));
  }

  void stuffed(std::uint8_t b) {
    if (pos_ + 2 > capacity_) reserve(capacity_ * 2);
    out_[pos_++] = b;
    if (b == 0xFF) out_[pos_++] = 0;
  }

  void reserve(std::size_t n) {
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    if (pos_ > 0) std::copy(out_.get(), out_.get() + pos_, bigger.get());
    out_ = std::move(bigger);
    capacity_ = n;
  }

  std::unique_ptr<std::uint8_t[]> out_;
  std::size_t capacity_ = 0;
  std::size_t pos_ = 0;
  std::uint64_t acc_ = 0;
  unsigned n_ = 0;
};

// What a scan does with its symbols in the first pass: count them, for its Huffman tables and for
// the size it will have.
// Every symbol's extra bits follow from the symbol itself (see extra_bits); raw bits are counted.
struct CountSymbols {
  static constexpr bool kWrites = false;
  std::array<std::array<std::uint32_t, 256>, 4> freq{};
  std::uint64_t raw_bits = 0;

  [[gnu::always_inline]] void symbol(std::uint32_t table, std::uint32_t symbol, std::uint32_t,
                                     std::uint32_t) {
    ++freq[table][symbol];
  }
  [[gnu::always_inline]] void bits(std::uint64_t, unsigned n) { raw_bits += n; }
};

// The extra bits after a symbol: a DC symbol is their count; an AC symbol's low four bits are, but
// for an EOB run (low bits zero) the high four (ZRL, 0xF0, has none).
constexpr unsigned extra_bits(bool dc, unsigned symbol) {
  if (dc) return symbol;
  if (symbol & 15) return symbol & 15;
  return symbol == 0xF0 ? 0 : symbol >> 4;
}

// ... and in the second: write them.
class WriteSymbols {
 public:
  static constexpr bool kWrites = true;
  WriteSymbols() : bits_(0) {}
  WriteSymbols(const HuffmanTable* tables, std::uint64_t expected_bytes)
      : tables_(tables), bits_(expected_bytes) {}

  [[gnu::always_inline]] void symbol(std::uint32_t table, std::uint32_t symbol, std::uint32_t extra,
                                     std::uint32_t nbits) {
    const HuffmanTable& h = tables_[table];
    bits_.put(static_cast<std::uint32_t>(h.code[symbol]) << nbits | (extra & ((1u << nbits) - 1)),
              h.length[symbol] + nbits);
  }
  // `n` bits (at most 64) of `value`, the highest first.
  [[gnu::always_inline]] void bits(std::uint64_t value, unsigned n) {
    if (n == 0) return;
    if (n > 32) {
      bits_.put(static_cast<std::uint32_t>(value >> 32 & ((1ull << (n - 32)) - 1)), n - 32);
      n = 32;
    }
    bits_.put(static_cast<std::uint32_t>(value) & static_cast<std::uint32_t>((1ull << n) - 1), n);
  }
  ScanBytes finish() { return bits_.finish(); }

 private:
  const HuffmanTable* tables_ = nullptr;
  BitWriter bits_;
};

template <typename Out>
[[gnu::always_inline]] inline void put_dc(Out& out, std::uint32_t table, int diff) {
  const unsigned a = static_cast<unsigned>(diff < 0 ? -diff : diff);
  const unsigned nbits = bit_width(a);
  out.symbol(table, nbits, static_cast<std::uint32_t>(diff < 0 ? diff - 1 : diff), nbits);
}

// The AC coefficients of one block in the baseline scan.
template <typename Out>
[[gnu::always_inline]] inline void baseline_ac(Out& out, std::uint32_t table, const BlockBits& b) {
  std::uint64_t m = b.nonzero;
  int prev = 0;
  while (m) {
    const int k = std::countr_zero(m);
    m &= m - 1;
    int run = k - prev - 1;
    prev = k;
    while (run > 15) {
      out.symbol(table, 0xF0, 0, 0);
      run -= 16;
    }
    const unsigned a = b.magnitude[k];
    const unsigned nbits = bit_width(a);
    out.symbol(table, static_cast<std::uint32_t>(run << 4) | nbits, (b.negative >> k & 1) ? ~a : a, nbits);
  }
  if (prev < 63) out.symbol(table, 0x00, 0, 0);
}

// Correction bits of a refinement scan that wait for the next EOB run to be written, oldest first;
// when counting, only how many.
template <bool kKeepBits>
struct PendingBits {
  std::array<std::uint64_t, 17> words{};  // the highest bit of words[0] is the oldest
  unsigned count = 0;

  [[gnu::always_inline]] void append(std::uint64_t bits, unsigned n) {  // n ≤ 63
    if constexpr (!kKeepBits) {
      count += n;
      return;
    }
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

  template <typename Out>
  [[gnu::always_inline]] void move_into(Out& out) {
    if constexpr (!kKeepBits) {
      out.bits(0, count);
      count = 0;
      return;
    }
    for (unsigned w = 0; count > 0; ++w) {
      const unsigned n = std::min(count, 64u);
      out.bits(words[w] >> (64 - n), n);
      count -= n;
    }
  }
};

// One AC scan of the progressive script in either pass.
template <typename Out>
struct AcScan {
  AcScan(const AcScanSpec& spec, Out& out) : out(out), ss(spec.ss), se(spec.se), al(spec.al) {}
  Out& out;
  int ss, se, al;
  std::uint32_t eob_run = 0;
  PendingBits<Out::kWrites> pending;

  [[gnu::always_inline]] void put_eob_run() {
    if (eob_run == 0) return;
    const unsigned nbits = bit_width(eob_run) - 1;
    out.symbol(0, nbits << 4, eob_run, nbits);
    eob_run = 0;
    pending.move_into(out);
  }

  // First pass over the band; `m`: its positions whose magnitude survives the point transform.
  [[gnu::always_inline]] void first(std::uint64_t m, const BlockBits& b) {
    if (m == 0) {
      if (++eob_run == kMaxEobRun) put_eob_run();
      return;
    }
    put_eob_run();
    int prev = ss - 1;
    do {
      const int k = std::countr_zero(m);
      m &= m - 1;
      int run = k - prev - 1;
      prev = k;
      while (run > 15) {
        out.symbol(0, 0xF0, 0, 0);
        run -= 16;
      }
      const unsigned a = b.magnitude[k] >> al;
      const unsigned nbits = bit_width(a);
      out.symbol(0, static_cast<std::uint32_t>(run << 4) | nbits, (b.negative >> k & 1) ? ~a : a, nbits);
    } while (m);
    if (prev < se && ++eob_run == kMaxEobRun) put_eob_run();
  }

  // Refinement; `nonzero`: the band's positions whose magnitude >> al is not zero; `fresh`: those
  // where it is 1, which become nonzero in this scan. The others get a correction bit.
  [[gnu::always_inline]] void refine(std::uint64_t nonzero, std::uint64_t fresh, const BlockBits& b) {
    if constexpr (!Out::kWrites) {
      count_refine(nonzero, fresh);
      return;
    }
    const int last_fresh = fresh ? 63 - std::countl_zero(fresh) : -1;
    std::uint64_t corrections = 0;
    unsigned ncorrections = 0;
    int run = 0, prev = ss - 1;
    while (nonzero) {
      const int k = std::countr_zero(nonzero);
      nonzero &= nonzero - 1;
      run += k - prev - 1;
      prev = k;
      while (run > 15 && k <= last_fresh) {
        put_eob_run();
        out.symbol(0, 0xF0, 0, 0);
        out.bits(corrections, ncorrections);
        run -= 16;
        corrections = 0;
        ncorrections = 0;
      }
      if (!(fresh >> k & 1)) {
        corrections = corrections << 1 | (b.magnitude[k] >> al & 1);
        ++ncorrections;
        continue;
      }
      put_eob_run();
      out.symbol(0, static_cast<std::uint32_t>(run << 4) | 1, (b.negative >> k & 1) ? 0 : 1, 1);
      out.bits(corrections, ncorrections);
      corrections = 0;
      ncorrections = 0;
      run = 0;
    }
    run += se - prev;
    if (run > 0 || ncorrections > 0) {
      pending.append(corrections, ncorrections);
      if (++eob_run == kMaxEobRun || pending.count > kMaxPendingBits) put_eob_run();
    }
  }

  // The same symbols and bits counted: the zeros between two fresh positions are those positions
  // less the corrections among them, each 16 of them a ZRL before the fresh symbol; the corrections
  // after the last fresh one wait with the EOB run.
  [[gnu::always_inline]] void count_refine(std::uint64_t nonzero, std::uint64_t fresh) {
    const std::uint64_t corrections = nonzero & ~fresh;
    const int last_fresh = fresh ? 63 - std::countl_zero(fresh) : ss - 1;
    const std::uint64_t after = last_fresh >= 63 ? 0 : ~((2ull << last_fresh) - 1);
    const unsigned trailing = static_cast<unsigned>(std::popcount(corrections & after));
    out.bits(0, static_cast<unsigned>(std::popcount(corrections)) - trailing);
    if (fresh) {
      put_eob_run();
      int prev = ss - 1;
      do {
        const int k = std::countr_zero(fresh);
        fresh &= fresh - 1;
        const std::uint64_t between = ((1ull << k) - 1) & ~((2ull << prev) - 1);
        int run = k - prev - 1 - std::popcount(corrections & between);
        prev = k;
        for (; run > 15; run -= 16) out.symbol(0, 0xF0, 0, 0);
        out.symbol(0, static_cast<std::uint32_t>(run << 4) | 1, 0, 1);
      } while (fresh);
    }
    if (se > last_fresh) {
      pending.append(0, trailing);
      if (++eob_run == kMaxEobRun || pending.count > kMaxPendingBits) put_eob_run();
    }
  }
};

// Every scan's state in one pass; `baseline` and `progressive` say which of the two it runs.
template <typename Out>
struct ScanSet {
  ScanSet(std::array<Out, kScanCount>& outs, bool baseline, bool progressive)
      : outs(outs), baseline(baseline), progressive(progressive), ac(make_ac(outs)) {}

  static std::array<AcScan<Out>, 8> make_ac(std::array<Out, kScanCount>& outs) {
    return {
        AcScan<Out>(kAcScans[0], outs[kAcScans[0].scan]), AcScan<Out>(kAcScans[1], outs[kAcScans[1].scan]),
        AcScan<Out>(kAcScans[2], outs[kAcScans[2].scan]), AcScan<Out>(kAcScans[3], outs[kAcScans[3].scan]),
        AcScan<Out>(kAcScans[4], outs[kAcScans[4].scan]), AcScan<Out>(kAcScans[5], outs[kAcScans[5].scan]),
        AcScan<Out>(kAcScans[6], outs[kAcScans[6].scan]), AcScan<Out>(kAcScans[7], outs[kAcScans[7].scan])};
  }

  std::array<Out, kScanCount>& outs;
  bool baseline, progressive;
  std::array<AcScan<Out>, 8> ac;
  std::array<int, 3> baseline_dc{};
  std::array<int, 3> dc_first_last{};

  // The interleaved scans: baseline, and the two DC scans.
  [[gnu::always_inline]] void interleaved(int component, const BlockBits& b) {
    if (baseline) {
      const std::uint32_t dc_table = component == 0 ? 0 : 2;
      put_dc(outs[kBaseline], dc_table, b.dc - baseline_dc[component]);
      baseline_dc[component] = b.dc;
      baseline_ac(outs[kBaseline], dc_table + 1, b);
    }
    if (progressive) dc_only(component, b.dc);
  }

  [[gnu::always_inline]] void dc_only(int component, int dc) {
    const int shifted = dc >> 1;
    put_dc(outs[kDcFirst], component == 0 ? 0 : 1, shifted - dc_first_last[component]);
    dc_first_last[component] = shifted;
    outs[kDcRefine].bits(static_cast<unsigned>(dc) & 1, 1);
  }

  [[gnu::always_inline]] void luma(const BlockBits& b) {
    ac[0].first(b.ge4 & kBand1To5, b);
    ac[3].first(b.ge4 & kBand6To63, b);
    ac[4].refine(b.ge2, b.ge2 & ~b.ge4, b);
    ac[7].refine(b.nonzero, b.nonzero & ~b.ge2, b);
  }

  [[gnu::always_inline]] void chroma(int component, const BlockBits& b) {
    ac[component == 1 ? 2 : 1].first(b.ge2, b);
    ac[component == 1 ? 6 : 5].refine(b.nonzero, b.nonzero & ~b.ge2, b);
  }

  void end() {
    for (AcScan<Out>& scan : ac) scan.put_eob_run();
  }
};

struct ScanTables {
  std::array<HuffmanTable, 4> tables;
  std::uint64_t bits = 0;  // the scan's entropy-coded bits, without the final padding
};

ScanTables build_tables(const CountSymbols& c, int scan) {
  ScanTables t;
  t.bits = c.raw_bits;
  for (int i = 0; i < table_count(scan); ++i) {
    t.tables[i] = optimal_table(c.freq[i]);
    // Baseline tables 0 and 2 and both of the first DC scan code DC differences.
    const bool dc = scan == kDcFirst || (scan == kBaseline && i % 2 == 0);
    for (unsigned sym = 0; sym < 256; ++sym)
      t.bits += std::uint64_t{c.freq[i][sym]} * (t.tables[i].length[sym] + extra_bits(dc, sym));
  }
  return t;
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

}  // namespace

struct JpegScanState {
  explicit JpegScanState(const JpegFrameLayout& frame)
      : frame(frame),
        sampling(frame.subsampled ? 2 : 1),
        blocks_per_mcu(sampling * sampling + 2),
        mcus_per_row((frame.width + 8 * sampling - 1) / (8 * sampling)),
        mcu_rows((frame.height + 8 * sampling - 1) / (8 * sampling)),
        luma_columns((frame.width + 7) / 8),
        luma_rows((frame.height + 7) / 8),
        blocks(static_cast<std::size_t>(mcus_per_row) * mcu_rows * blocks_per_mcu) {}

  JpegFrameLayout frame;
  std::uint32_t sampling;  // luma blocks per MCU side
  std::uint32_t blocks_per_mcu;
  std::uint32_t mcus_per_row, mcu_rows;
  std::uint32_t luma_columns, luma_rows;  // real luma blocks, without the MCU padding
  std::uint32_t column = 0, row = 0;      // the next MCU

  PixelArray<StoredBlock> blocks;  // in MCU order, padding included
  std::size_t kept = 0;
  CoefficientPool pool;
  std::array<CountSymbols, kScanCount> counts;
  ScanSet<CountSymbols> counting{counts, true, true};
  BlockBits scratch;
  std::array<ScanTables, kScanCount> tables;

  const StoredBlock& block(std::uint32_t mcu, std::uint32_t index) const {
    return blocks.data()[static_cast<std::size_t>(mcu) * blocks_per_mcu + index];
  }

  // The luma block at (x, y) of the block grid.
  const StoredBlock& luma_block(std::uint32_t x, std::uint32_t y) const {
    const std::uint32_t shift = sampling - 1, mask = sampling - 1;
    return block((y >> shift) * mcus_per_row + (x >> shift), ((y & mask) << shift) + (x & mask));
  }

  std::uint64_t planned_bytes(bool baseline) const {
    std::uint64_t n = 0;
    for (int scan = baseline ? kBaseline : 0; scan < (baseline ? kScanCount : kProgressiveScans); ++scan) {
      for (int t = 0; t < table_count(scan); ++t) n += dht_bytes(tables[scan].tables[t]);
      n += sos_bytes(scan) + (tables[scan].bits + 7) / 8;
    }
    return n;
  }

  ScanData write_pass(bool baseline);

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
      for (int k = 0; k < 64; ++k) w.byte(frame.quant[t][kNaturalOrder[k]]);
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
      for (const AcScanSpec& spec : kAcScans) {
        if (spec.scan == kCrRefine) {  // the DC refinement comes before the chroma refinements
          w.sos({{1, 0x00}, {2, 0x00}, {3, 0x00}}, 0, 0, 1, 0);
          w.flush(sink, data[kDcRefine]);
        }
        const unsigned table = spec.component == 0 ? 0 : 1;
        w.dht(0x10 | table, tables[spec.scan].tables[0]);
        w.sos({{static_cast<unsigned>(spec.component) + 1, table}}, static_cast<unsigned>(spec.ss),
              static_cast<unsigned>(spec.se), static_cast<unsigned>(spec.ah), static_cast<unsigned>(spec.al));
        w.flush(sink, data[spec.scan]);
      }
    }
    w.marker(0xD9);
    w.flush(sink);
  }
};

namespace {

// The second pass: the blocks again, each scan into its own buffer.
VELMORA_JPEG_HOT ScanData write_scans(JpegScanState& s, bool baseline) {
  std::array<WriteSymbols, kScanCount> outs;
  for (int scan = baseline ? kBaseline : 0; scan < (baseline ? kScanCount : kProgressiveScans); ++scan)
    outs[scan] = WriteSymbols(s.tables[scan].tables.data(), (s.tables[scan].bits + 7) / 8);
  ScanSet<WriteSymbols> scans(outs, baseline, !baseline);
  const std::uint32_t mcus = s.mcus_per_row * s.mcu_rows;
  const std::uint32_t luma_blocks = s.sampling * s.sampling;
  if (baseline) {
    for (std::uint32_t m = 0; m < mcus; ++m) {
      for (std::uint32_t i = 0; i < s.blocks_per_mcu; ++i) {
        unpack(s.block(m, i), s.scratch);
        scans.interleaved(i < luma_blocks ? 0 : static_cast<int>(i - luma_blocks + 1), s.scratch);
      }
    }
  } else {
    for (std::uint32_t m = 0; m < mcus; ++m) {
      for (std::uint32_t i = 0; i < s.blocks_per_mcu; ++i)
        scans.dc_only(i < luma_blocks ? 0 : static_cast<int>(i - luma_blocks + 1), s.block(m, i).dc);
    }
    for (std::uint32_t y = 0; y < s.luma_rows; ++y) {
      for (std::uint32_t x = 0; x < s.luma_columns; ++x) {
        unpack(s.luma_block(x, y), s.scratch);
        scans.luma(s.scratch);
      }
    }
    for (std::uint32_t m = 0; m < mcus; ++m) {
      for (int component = 1; component <= 2; ++component) {
        unpack(s.block(m, luma_blocks + component - 1), s.scratch);
        scans.chroma(component, s.scratch);
      }
    }
  }
  scans.end();
  ScanData data;
  for (int scan = baseline ? kBaseline : 0; scan < (baseline ? kScanCount : kProgressiveScans); ++scan)
    data[scan] = outs[scan].finish();
  return data;
}

}  // namespace

ScanData JpegScanState::write_pass(bool baseline) {
  return write_scans(*this, baseline);
}

JpegScanWriter::JpegScanWriter(const JpegFrameLayout& frame)
    : state_(std::make_unique<JpegScanState>(frame)) {}

JpegScanWriter::~JpegScanWriter() = default;

namespace {

// The first pass, as libjpeg hands over the MCUs: keep each block and count its symbols.
VELMORA_JPEG_HOT void count_mcu(JpegScanState& s, const std::int16_t* const* blocks) {
  BlockBits& b = s.scratch;
  int i = 0;
  for (std::uint32_t v = 0; v < s.sampling; ++v) {
    for (std::uint32_t h = 0; h < s.sampling; ++h) {
      const std::uint32_t x = s.column * s.sampling + h, y = s.row * s.sampling + v;
      s.blocks.data()[s.kept++] = keep(blocks[i++], b, s.pool);
      s.counting.interleaved(0, b);
      // The lower luma row waits for the end of the MCU row: the luma scans go row by row.
      if (v == 0 && x < s.luma_columns && y < s.luma_rows) s.counting.luma(b);
    }
  }
  for (int component = 1; component <= 2; ++component) {
    s.blocks.data()[s.kept++] = keep(blocks[i++], b, s.pool);
    s.counting.interleaved(component, b);
    s.counting.chroma(component, b);
  }
  if (++s.column == s.mcus_per_row) {
    if (s.sampling == 2 && s.row * 2 + 1 < s.luma_rows) {
      for (std::uint32_t x = 0; x < s.luma_columns; ++x) {
        unpack(s.luma_block(x, s.row * 2 + 1), b);
        s.counting.luma(b);
      }
    }
    s.column = 0;
    ++s.row;
  }
}

}  // namespace

void JpegScanWriter::add_mcu(const std::int16_t* const* blocks) {
  count_mcu(*state_, blocks);
}

bool JpegScanWriter::complete() const {
  return state_->row == state_->mcu_rows && state_->column == 0;
}

JpegScanMode JpegScanWriter::finish(ByteSink& sink, std::optional<JpegScanMode> mode) {
  JpegScanState& s = *state_;
  s.counting.end();
  for (int scan = 0; scan < kScanCount; ++scan) s.tables[scan] = build_tables(s.counts[scan], scan);
  const std::uint64_t planned_baseline = s.planned_bytes(true);
  const std::uint64_t planned_progressive = s.planned_bytes(false);
  bool baseline = mode ? *mode == JpegScanMode::Baseline : planned_baseline <= planned_progressive;
  ScanData data = s.write_pass(baseline);
  if (!mode) {
    // The plans leave out the zero byte after each 0xFF, so the other mode's plan is a lower bound
    // of its size: write it too only when it could still be smaller (or as small, for baseline).
    const std::uint64_t written = s.written_bytes(baseline, data);
    const std::uint64_t other = baseline ? planned_progressive : planned_baseline;
    if (baseline ? written > other : written >= other) {
      ScanData second = s.write_pass(!baseline);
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
