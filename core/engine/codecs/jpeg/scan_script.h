#pragma once
// Internal: the scans a JPEG frame of the encoder may be coded in: every scan of the progressive
// scripts and the baseline one, the ways to code each part of the frame progressively among which
// the writer chooses, and the marker segments that open them.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "core/engine/codecs/jpeg/huffman.h"

// For the lambdas of the hot loops, which must take the target of the clone they are in.
#define VELMORA_INLINE __attribute__((always_inline))

namespace velmora::engine::detail {

// EOB runs are at most this long.
inline constexpr std::uint32_t kMaxEobRun = 0x7FFF;
// Correction bits held back for an EOB run; libjpeg forces the run out past this many.
inline constexpr unsigned kMaxPendingBits = 1000 - 64 + 1;

// Every scan a progressive script of this writer may hold, in the order they go into the file,
// then the baseline one. The names say component, band and point transform; libjpeg's simple
// progression is kDcFirst, kLumaLow, kCrFirst, kCbFirst, kLumaHigh, kLumaRefine1, kDcRefine,
// kCrRefine, kCbRefine, kLumaRefine0.
enum Scan : int {
  kDcFirst,  // all three DC, Al 1
  kDcWhole,  // all three DC, Al 0
  kLumaLow,  // luma AC 1-5, Al 2
  kLuma1To2,
  kLuma1To20,  // Al 1
  kCrFirst,    // Cr AC 1-63, Al 1
  kCrWhole,    // Cr AC 1-63, Al 0
  kCr1To2,
  kCr3To63,
  kCbFirst,
  kCbWhole,
  kCb1To2,
  kCb3To63,
  kLumaHigh,  // luma AC 6-63, Al 2
  kLuma3To63,
  kLuma21To63,  // Al 1
  kLumaRefine1,
  kDcRefine,
  kCrRefine,
  kCbRefine,
  kLumaRefine0,
  kBaseline,
  kScanCount
};

// A set of scans, bit by Scan.
using ScanSet = std::uint32_t;
constexpr ScanSet scan_set(std::initializer_list<Scan> scans) {
  ScanSet set = 0;
  for (Scan scan : scans) set |= ScanSet{1} << scan;
  return set;
}

// The ways a progressive file may code each part of the frame, of which the scan writer takes
// the smallest: libjpeg's first, then the ones that photos and screenshots most often prefer.
inline constexpr std::array<ScanSet, 2> kDcWays = {scan_set({kDcFirst, kDcRefine}), scan_set({kDcWhole})};
inline constexpr std::array<ScanSet, 3> kLumaWays = {
    scan_set({kLumaLow, kLumaHigh, kLumaRefine1, kLumaRefine0}), scan_set({kLuma1To2, kLuma3To63}),
    scan_set({kLuma1To20, kLuma21To63, kLumaRefine0})};
inline constexpr std::array<ScanSet, 3> kCbWays = {scan_set({kCbFirst, kCbRefine}), scan_set({kCbWhole}),
                                                   scan_set({kCb1To2, kCb3To63})};
inline constexpr std::array<ScanSet, 3> kCrWays = {scan_set({kCrFirst, kCrRefine}), scan_set({kCrWhole}),
                                                   scan_set({kCr1To2, kCr3To63})};

// The AC scans, in the order of Scan.
struct AcScanParams {
  Scan scan;
  int component, ss, se, ah, al;
};
inline constexpr std::array<AcScanParams, 18> kAcScans = {{{kLumaLow, 0, 1, 5, 0, 2},
                                                           {kLuma1To2, 0, 1, 2, 0, 0},
                                                           {kLuma1To20, 0, 1, 20, 0, 1},
                                                           {kCrFirst, 2, 1, 63, 0, 1},
                                                           {kCrWhole, 2, 1, 63, 0, 0},
                                                           {kCr1To2, 2, 1, 2, 0, 0},
                                                           {kCr3To63, 2, 3, 63, 0, 0},
                                                           {kCbFirst, 1, 1, 63, 0, 1},
                                                           {kCbWhole, 1, 1, 63, 0, 0},
                                                           {kCb1To2, 1, 1, 2, 0, 0},
                                                           {kCb3To63, 1, 3, 63, 0, 0},
                                                           {kLumaHigh, 0, 6, 63, 0, 2},
                                                           {kLuma3To63, 0, 3, 63, 0, 0},
                                                           {kLuma21To63, 0, 21, 63, 0, 1},
                                                           {kLumaRefine1, 0, 1, 63, 2, 1},
                                                           {kCrRefine, 2, 1, 63, 1, 0},
                                                           {kCbRefine, 1, 1, 63, 1, 0},
                                                           {kLumaRefine0, 0, 1, 63, 1, 0}}};
inline constexpr int kAcScanCount = static_cast<int>(kAcScans.size());

// Calls fn.template operator()<i>() for each index i of kAcScans, in order.
template <typename Fn>
[[gnu::always_inline]] inline void for_each_ac_scan(Fn&& fn) {
  [&]<int... kI>(std::integer_sequence<int, kI...>) VELMORA_INLINE {
    (fn.template operator()<kI>(), ...);
  }
  (std::make_integer_sequence<int, kAcScanCount>{});
}

// The zigzag positions ss..se.
constexpr std::uint64_t band_mask(int ss, int se) {
  return (se == 63 ? ~0ull : (1ull << (se + 1)) - 1) & ~((1ull << ss) - 1);
}

// How many Huffman tables each scan codes with: baseline luma DC, luma AC, chroma DC, chroma AC;
// the first DC scans luma and chroma; the DC refinement none.
constexpr int table_count(int scan) {
  return scan == kBaseline ? 4 : scan == kDcFirst || scan == kDcWhole ? 2 : scan == kDcRefine ? 0 : 1;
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

  // The segments so far, handed over.
  std::vector<std::uint8_t> take() { return std::exchange(out_, {}); }

 private:
  std::vector<std::uint8_t> out_;
};

constexpr std::uint64_t dht_bytes(const HuffmanTable& t) {
  return 4 + 1 + 16 + static_cast<std::uint64_t>(t.count);
}
// The SOS segment of a scan of one component or of all three.
constexpr std::uint64_t sos_bytes(int scan) {
  return scan == kBaseline || scan == kDcFirst || scan == kDcWhole || scan == kDcRefine ? 14 : 10;
}

// What does not depend on the mode: DQT (two tables), SOF and EOI.
inline constexpr std::uint64_t kFrameBytes = 2 * 69 + 19 + 2;

}  // namespace velmora::engine::detail
