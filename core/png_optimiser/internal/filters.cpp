/*
 * Turns an image's samples into PNG filtered lines, each led by its filter byte. Fixed strategies
 * use one filter throughout; the heuristics try the filters on each line, score the results and
 * keep the lowest score. With alpha cleanup, the colours of fully transparent pixels are first
 * rewritten to suit the filter. The line kept as `previous` must therefore be the rewritten one,
 * since a decoder predicts from what it has reconstructed. State passes from line to line, so
 * lines are handled in order.
 */
#include "core/png_optimiser/internal/filters.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "core/png_optimiser/internal/deflate/deflater.h"
#include "core/png_optimiser/internal/png/scan_lines.h"

namespace velmora::png {
namespace {

// Picks the neighbour closest to a + b - c, in int so that nothing wraps. Ties go to a, then b, an
// order decoders rely on. For a=1, b=3, c=2 the estimate is 2 and the distances are 1, 1 and 0, so
// the result is 2.
inline uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  if (pb <= pc) return static_cast<uint8_t>(b);
  return static_cast<uint8_t>(c);
}

bool fully_transparent(const uint8_t* pixel, unsigned unit, unsigned alpha_bytes) {
  // Alpha comes last in the pixel, and at 16 bits both of its bytes must be zero.
  for (unsigned k = unit - alpha_bytes; k < unit; ++k) {
    if (pixel[k] != 0) return false;
  }
  return true;
}

// Rewrites the colour bytes of fully transparent pixels so that `filter` predicts them exactly
// where it can.
void clean_alpha(uint8_t filter, unsigned u, unsigned a, std::span<uint8_t> x, std::span<const uint8_t> b) {
  const std::size_t pixels = x.size() / u;
  const unsigned colour = u - a;
  // The first pixel that is not fully transparent, for the first pixel of Sub and Paeth.
  std::size_t first_visible = pixels;
  if (filter == 1 || filter == 4) {
    for (std::size_t k = 0; k < pixels; ++k) {
      if (!fully_transparent(&x[k * u], u, a)) {
        first_visible = k;
        break;
      }
    }
  }
  // Runs left to right because Sub, Average and Paeth predict from the left pixel as already
  // rewritten. Alpha bytes are never written.
  for (std::size_t k = 0; k < pixels; ++k) {
    uint8_t* px = &x[k * u];
    if (!fully_transparent(px, u, a)) continue;
    for (unsigned j = 0; j < colour; ++j) {
      const uint8_t above = b[k * u + j];
      switch (filter) {
        case 1:
          if (k > 0) {
            px[j] = x[(k - 1) * u + j];
          } else if (first_visible < pixels) {
            // The first pixel has no left neighbour. Taking the first visible colour spreads it
            // along the transparent run, so that the visible pixel's colour also leaves a
            // difference of zero.
            px[j] = x[first_visible * u + j];
          }
          break;
        case 2: px[j] = above; break;
        case 3:
          px[j] = k > 0 ? static_cast<uint8_t>((unsigned{x[(k - 1) * u + j]} + above) >> 1)
                        : static_cast<uint8_t>(above >> 1);
          break;
        case 4:
          if (k > 0) {
            px[j] = paeth(x[(k - 1) * u + j], above, b[(k - 1) * u + j]);
          } else {
            const std::size_t ref = first_visible < pixels ? first_visible : 0;
            // If no pixel is visible, `ref` is the pixel itself. With 50 above and 30 in the first
            // visible pixel, the result is 30.
            px[j] = std::min(above, x[ref * u + j]);
          }
          break;
        default: break;
      }
    }
  }
}

void filter_bytes(uint8_t filter, unsigned unit, std::span<const uint8_t> x, std::span<const uint8_t> b,
                  uint8_t* out) {
  const std::size_t n = x.size();
  // Keeps the first-unit loops within a line shorter than one unit.
  const std::size_t u = std::min<std::size_t>(unit, n);
  switch (filter) {
    case 0: std::memcpy(out, x.data(), n); break;
    case 1:
      for (std::size_t i = 0; i < u; ++i) out[i] = x[i];
      // Differences wrap modulo 256, and decoding wraps back: 5 - 10 is stored as 251.
      for (std::size_t i = u; i < n; ++i) out[i] = static_cast<uint8_t>(x[i] - x[i - u]);
      break;
    case 2:
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(x[i] - b[i]);
      break;
    case 3:
      for (std::size_t i = 0; i < u; ++i) out[i] = static_cast<uint8_t>(x[i] - (b[i] >> 1));
      for (std::size_t i = u; i < n; ++i)
        out[i] = static_cast<uint8_t>(x[i] - ((unsigned{x[i - u]} + b[i]) >> 1));
      break;
    case 4:
      // With zeros to the left, the Paeth predictor is simply the byte above.
      for (std::size_t i = 0; i < u; ++i) out[i] = static_cast<uint8_t>(x[i] - b[i]);
      for (std::size_t i = u; i < n; ++i)
        out[i] = static_cast<uint8_t>(x[i] - paeth(x[i - u], b[i], b[i - u]));
      break;
    default: break;
  }
}

// f(c) = c (k + 2) - 2^(k+1) with k = floor(log2 c), in wrapping 32-bit arithmetic.
inline uint32_t entropy_term(uint32_t c) {
  // `c` must not be zero, as there is no highest bit to find. The result is exact at powers of two
  // and linear between them: c=4 gives 4*4 - 8 = 8, and c=5 gives 5*4 - 8 = 12.
  const unsigned k = 31 - static_cast<unsigned>(std::countl_zero(c));
  return c * (k + 2) - (uint32_t{2} << k);
}

// Scores of the heuristics. `better` is true when score `a` beats `b`.
struct Scorer {
  FilterStrategy strategy;
  uint32_t counts[256];
  // One bit for each possible byte pair, packed into 1024 words.
  std::vector<uint64_t> pair_bits = std::vector<uint64_t>(65536 / 64);
  std::vector<uint32_t> pair_counts;
  // Pairs counted by the last BigEnt score, so the next call resets only those and not all 65536
  // counters.
  std::vector<uint16_t> touched;

  explicit Scorer(FilterStrategy s) : strategy(s) {
    if (s == FilterStrategy::BigEnt) pair_counts.assign(65536, 0);
  }

  // Smaller is better for every score returned here (larger-is-better measures are negated).
  int64_t score(std::span<const uint8_t> v) {
    switch (strategy) {
      case FilterStrategy::MinSum: {
        uint64_t sum = 0;
        // Takes each byte as a signed difference and adds its size: 251 counts as 5.
        for (uint8_t byte : v) sum += std::min<unsigned>(byte, 256u - byte);
        return static_cast<int64_t>(sum);
      }
      case FilterStrategy::Entropy: {
        std::memset(counts, 0, sizeof counts);
        for (uint8_t byte : v) ++counts[byte];
        uint32_t total = 0;
        for (uint32_t c : counts) {
          if (c > 0) total += entropy_term(c);
        }
        // A larger total means more concentrated byte values, hence the negation. Widening first
        // keeps the negation from overflowing.
        return -static_cast<int64_t>(static_cast<int32_t>(total));
      }
      case FilterStrategy::Bigrams: {
        std::fill(pair_bits.begin(), pair_bits.end(), 0);
        int64_t distinct = 0;
        for (std::size_t i = 0; i + 1 < v.size(); ++i) {
          // The pair (1, 2) gives key 258, which is bit 2 of word 4.
          const unsigned key = unsigned{v[i]} << 8 | v[i + 1];
          const uint64_t bit = uint64_t{1} << (key & 63);
          uint64_t& word = pair_bits[key >> 6];
          distinct += (word & bit) == 0;
          word |= bit;
        }
        return distinct;
      }
      case FilterStrategy::BigEnt: {
        for (uint16_t key : touched) pair_counts[key] = 0;
        touched.clear();
        for (std::size_t i = 0; i + 1 < v.size(); ++i) {
          const uint16_t key = static_cast<uint16_t>(unsigned{v[i]} << 8 | v[i + 1]);
          // Only the first occurrence is listed, so the sum below counts each pair once.
          if (pair_counts[key]++ == 0) touched.push_back(key);
        }
        uint32_t total = 0;
        for (uint16_t key : touched) total += entropy_term(pair_counts[key]);
        return -static_cast<int64_t>(static_cast<int32_t>(total));
      }
      default: return 0;
    }
  }
};

}  // namespace

// May rewrite `line` itself, so callers pass a working copy and keep it as the next `previous`.
// `out` receives the filter byte and then the line.
void apply_line_filter(uint8_t filter, unsigned unit, std::span<uint8_t> line,
                       std::span<const uint8_t> previous, unsigned alpha_bytes, std::vector<uint8_t>& out) {
  if (alpha_bytes > 0 && filter != 0) clean_alpha(filter, unit, alpha_bytes, line, previous);
  out.resize(line.size() + 1);
  out[0] = filter;
  filter_bytes(filter, unit, line, previous, out.data() + 1);
}

std::vector<uint8_t> apply_row_filters(const UnfilteredImage& image, FilterStrategy strategy,
                                       bool alpha_cleanup) {
  const ImageHeader& h = image.header;
  const unsigned u = h.filter_unit();
  const bool has_alpha = has_alpha_channel(h.color_mode.kind);
  const unsigned a = alpha_cleanup && has_alpha ? (h.depth == SampleDepth::Sixteen ? 2 : 1) : 0;
  const auto& samples = image.samples;

  std::vector<uint8_t> out;
  // Room for the samples, one filter byte per line and a little extra; the maximum avoids dividing
  // by zero.
  out.reserve(samples.size() +
              samples.size() / std::max<std::size_t>(1, line_bytes(h.width, h.bits_per_pixel())) + 8);
  std::vector<uint8_t> previous, work, best_line, candidate, best;
  std::vector<uint8_t> zeros;
  std::vector<uint8_t> brute_scratch;
  // Strategies 0 to 4 are the PNG filter numbers themselves and are cast directly below.
  const bool heuristic = static_cast<uint8_t>(strategy) >= 5;
  Scorer scorer(strategy);

  LineWalk walk = LineWalk::over(h, samples.size(), false);
  std::size_t offset = 0;
  uint8_t pass = 0;
  bool first = true;
  while (auto info = walk.next()) {
    const std::size_t n = info->length;
    const bool starts_pass = first || (info->interlaced && info->pass != pass);
    const bool usable_previous = !(info->interlaced && starts_pass);
    // Each interlace pass is filtered as a separate image with its own line length, so the old
    // line must not carry over.
    if (starts_pass) previous.assign(n, 0);
    first = false;
    pass = info->pass;
    std::span<const uint8_t> line(samples.data() + offset, n);
    offset += n;
    work.assign(line.begin(), line.end());

    if (!heuristic) {
      uint8_t filter = static_cast<uint8_t>(strategy);
      // On the first line of a pass, filters that look upwards fall back to None.
      if (!usable_previous && filter >= 2) filter = 0;
      apply_line_filter(filter, u, work, previous, a, candidate);
      out.insert(out.end(), candidate.begin(), candidate.end());
      previous.swap(work);
      continue;
    }

    // Filtering cannot improve a line of zeros, so scoring is skipped.
    if (std::all_of(line.begin(), line.end(), [](uint8_t v) { return v == 0; })) {
      out.push_back(0);
      out.insert(out.end(), line.begin(), line.end());
      previous.swap(work);
      continue;
    }

    // Without a usable previous line only None and Sub compete.
    const uint8_t candidates = usable_previous ? 5 : 2;
    int64_t best_score = std::numeric_limits<int64_t>::max();
    bool have_best = false;
    std::size_t slot = 0;
    if (strategy == FilterStrategy::Brute) {
      // Brute writes each candidate in place after the finished lines, so it is compressed
      // together with its real context.
      slot = out.size();
      out.resize(out.size() + n + 1, 0);
    }
    for (uint8_t filter = 0; filter < candidates; ++filter) {
      apply_line_filter(filter, u, work, previous, a, candidate);
      int64_t score;
      if (strategy == FilterStrategy::Brute) {
        std::memcpy(out.data() + slot, candidate.data(), n + 1);
        // Covers at most four lines including this one; 100-byte lines give 404 bytes.
        const std::size_t window = std::min(out.size(), 4 * (n + 1));
        std::span<const uint8_t> tail(out.data() + out.size() - window, window);
        if (!zlib_compress_into(tail, 1, zlib_compress_bound(window), brute_scratch)) continue;
        score = static_cast<int64_t>(brute_scratch.size());
      } else {
        score = scorer.score(candidate);
      }
      // The strict comparison leaves ties with the lower filter number.
      if (!have_best || score < best_score) {
        have_best = true;
        best_score = score;
        best.swap(candidate);
        // Later candidates rewrite `work` again, so the version belonging to the best filter must
        // be saved now.
        if (a > 0) best_line = work;
      }
    }
    // Removes the trial slot before the winner is appended; otherwise the line would appear twice.
    if (strategy == FilterStrategy::Brute) out.resize(slot);
    if (!have_best) {
      // Only a failing Brute compression leaves no score; the line then goes unfiltered.
      work.assign(line.begin(), line.end());
      apply_line_filter(0, u, work, previous, a, best);
      best_line = work;
    }
    out.insert(out.end(), best.begin(), best.end());
    // Without cleanup `work` was never changed, so it can serve directly.
    if (a > 0) {
      previous.swap(best_line);
    } else {
      previous.swap(work);
    }
  }
  return out;
}

}  // namespace velmora::png
