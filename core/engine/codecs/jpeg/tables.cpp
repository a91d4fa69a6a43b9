#include "core/engine/codecs/jpeg/tables.h"

#include <algorithm>
#include <cmath>

namespace velmora::engine::detail {

namespace {

// The tables at libjpeg's quality 50, in tenths of a step, natural order: the DC as the standard
// tables have it, each AC step 10 + 5 r^1.3 for luma and 17 + 5.1 r^1.5 for chroma, r the length
// of the frequency (u, v).
constexpr std::array<std::array<int, 64>, 2> kBase = {{
    {160, 150, 223, 309, 403, 505, 614, 727, 150, 178, 242, 323, 415, 516, 623, 736,
     223, 242, 293, 365, 450, 546, 650, 760, 309, 323, 365, 427, 505, 595, 694, 800,
     403, 415, 450, 505, 576, 659, 752, 854, 505, 516, 546, 595, 659, 736, 823, 920,
     614, 623, 650, 694, 752, 823, 906, 998, 727, 736, 760, 800, 854, 920, 998, 1085},
    {170, 221, 314, 435,  578,  740,  920,  1115, 221,  256,  341,  457,  597,  757,  935,  1129,
     314, 341, 413, 519,  652,  807,  981,  1172, 435,  457,  519,  616,  740,  888,  1056, 1242,
     578, 597, 652, 740,  856,  996,  1158, 1337, 740,  757,  807,  888,  996,  1129, 1283, 1457,
     920, 935, 981, 1056, 1158, 1283, 1431, 1598, 1115, 1129, 1172, 1242, 1337, 1457, 1598, 1759},
}};

// Quality → quality on libjpeg's scale, linear between these points, measured on photos so that the
// mean butteraugli distance at each quality is that of libjpeg's standard tables.
constexpr std::array<std::array<double, 2>, 12> kQualityMap = {{{0, 0},
                                                                {10, 12},
                                                                {20, 25.4},
                                                                {30, 38.5},
                                                                {40, 51.8},
                                                                {50, 61.9},
                                                                {60, 67.3},
                                                                {70, 75.8},
                                                                {75, 78.9},
                                                                {80, 82.9},
                                                                {85, 87.3},
                                                                {89, 90.6}}};

// From 89 on each step falls geometrically from its value at 89 towards its top: 1 for the luma DC
// and 2 for the luma AC (where luma SSIM gains most per byte), chroma's at scale 7 (what 100 had
// when one scale ruled all). At quality q chroma has come (q - 89) / 11 of the way and luma
// kLumaFraction[q - 90], measured as the most that keeps every photo within 1.15 times its bytes
// at the quality below. Each step is rounded down after adding its own offset (multiples of the
// golden ratio), so that steps equal at 89 do not all halve, 3 to 2 or 2 to 1, at one quality.
constexpr std::array<double, 11> kLumaFraction = {0.125, 0.2,   0.306, 0.42,  0.506, 0.571,
                                                  0.655, 0.709, 0.777, 0.805, 0.864};

std::uint16_t libjpeg_step(int base, double scale) {
  return static_cast<std::uint16_t>(std::clamp(std::lround(base * scale / 1000), 1L, 255L));
}

}  // namespace

double jpeg_table_quality(int quality) {
  const double q = std::clamp(quality, 1, 89);
  for (std::size_t i = 1; i < kQualityMap.size(); ++i) {
    const auto [q0, t0] = kQualityMap[i - 1];
    const auto [q1, t1] = kQualityMap[i];
    if (q <= q1) return t0 + (t1 - t0) * (q - q0) / (q1 - q0);
  }
  return kQualityMap.back()[1];
}

std::array<std::array<std::uint16_t, 64>, 2> jpeg_quality_tables(int quality) {
  // libjpeg's scaling: percent of the quality-50 table.
  const double q = jpeg_table_quality(quality);
  const double scale = q < 50 ? 5000 / q : 200 - 2 * q;
  std::array<std::array<std::uint16_t, 64>, 2> tables;
  for (int t = 0; t < 2; ++t) {
    for (int n = 0; n < 64; ++n) {
      tables[t][n] = libjpeg_step(kBase[t][n], scale);
    }
  }
  if (quality <= 89) return tables;
  const int q_top = std::min(quality, 100);
  for (int t = 0; t < 2; ++t) {
    const double fraction = t == 0 ? kLumaFraction[q_top - 90] : (q_top - 89) / 11.0;
    for (int n = 0; n < 64; ++n) {
      const double from = tables[t][n];
      const double top = t == 1 ? libjpeg_step(kBase[t][n], 7) : n == 0 ? 1 : 2;
      const double offset = std::fmod((64 * t + n + 1) * 0.6180339887498949, 1);
      const double step = std::floor(from * std::pow(top / from, fraction) + offset);
      tables[t][n] = static_cast<std::uint16_t>(std::clamp(step, top, from));
    }
  }
  return tables;
}

}  // namespace velmora::engine::detail
