/*
 * Resizes one image, fades it and blends it onto a copy of another. overlay_image fits the overlay
 * to a box, multiplies its alpha by the opacity, turns the position fractions into a pixel offset
 * and hands both 8-bit RGBA images to composite_over, which clips and blends in place. Float
 * results pass through saturating helpers, since converting an out-of-range float to an integer is
 * undefined in C++.
 */
#include "core/engine/ops/overlay.h"

#include <algorithm>
#include <cmath>

#include "core/engine/ops/convert.h"
#include "core/engine/ops/resample.h"

namespace velmora::engine {

namespace {

// A single-precision value to a signed 64-bit integer: NaN gives 0, out-of-range values saturate.
std::int64_t saturating_i64(float v) {
  if (std::isnan(v)) return 0;
  // The bound is 2^63: INT64_MAX has no exact float, and the next float below 2^63 fits.
  if (v >= 9.2233720368547758e18f) return INT64_MAX;
  if (v <= -9.2233720368547758e18f) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::uint32_t sat_round(float v) {
  const float r = std::round(v);
  // The negated test also catches NaN, along with zero and negatives.
  if (!(r > 0.0f)) return 0;
  if (r >= 4294967296.0f) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

void composite_over(DecodedImage& bottom, const DecodedImage& top, std::int64_t left, std::int64_t top_y) {
  const std::int64_t x0 = std::max<std::int64_t>(left, 0);
  const std::int64_t y0 = std::max<std::int64_t>(top_y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(left + top.width, bottom.width);
  const std::int64_t y1 = std::min<std::int64_t>(top_y + top.height, bottom.height);
  for (std::int64_t y = y0; y < y1; ++y) {
    std::uint8_t* d = bottom.pixels.data() + static_cast<std::size_t>(y) * bottom.row_bytes() + x0 * 4;
    const std::uint8_t* s =
        top.pixels.data() + static_cast<std::size_t>(y - top_y) * top.row_bytes() + (x0 - left) * 4;
    for (std::int64_t x = x0; x < x1; ++x, d += 4, s += 4) {
      if (s[3] == 0) continue;
      if (s[3] == 255) {
        std::copy(s, s + 4, d);
        continue;
      }
      const float as = s[3] / 255.0f;
      const float ad = d[3] / 255.0f;
      // Above 0 here, since s[3] is at least 1, so the division below is defined.
      const float ao = as + ad * (1.0f - as);
      for (int c = 0; c < 3; ++c) {
        // Source 200 at alpha 128 over an opaque 100 gives 100.4 + 49.8, stored as 150.
        const float v = (s[c] * as + d[c] * ad * (1.0f - as)) / ao;
        d[c] = static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
      }
      d[3] = static_cast<std::uint8_t>(std::clamp(std::round(ao * 255.0f), 0.0f, 255.0f));
    }
  }
}

DecodedImage overlay_image(const DecodedImage& base, const DecodedImage& overlay, float x, float y,
                           float scale, float opacity) {
  const std::uint32_t bw = base.width, bh = base.height;
  // The box is also limited by the base's height: for a 1000×300 base at scale 0.5, a 100×400
  // overlay fits 500×300 as 75×300, not 500 wide.
  const std::uint32_t tw = std::max<std::uint32_t>(1, sat_round(static_cast<float>(bw) * scale));
  DecodedImage top =
      to_rgba8(resize_to_fit(overlay, tw, std::max<std::uint32_t>(bh, 1), ResampleFilter::Lanczos3));
  std::uint8_t* p = top.pixels.data();
  for (std::size_t i = 0, n = static_cast<std::size_t>(top.width) * top.height; i < n; ++i, p += 4) {
    p[3] = static_cast<std::uint8_t>(std::min(std::max(std::round(p[3] * opacity), 0.0f), 255.0f));
  }
  DecodedImage out = to_rgba8(base);
  const std::uint32_t free_x = bw >= top.width ? bw - top.width : 0;
  const std::uint32_t free_y = bh >= top.height ? bh - top.height : 0;
  // With 750 free pixels, 0.5 gives 375; with none free, the overlay starts at 0 whatever the
  // fraction.
  const std::int64_t px = saturating_i64(std::round(static_cast<float>(free_x) * x));
  const std::int64_t py = saturating_i64(std::round(static_cast<float>(free_y) * y));
  composite_over(out, top, px, py);
  return out;
}

}  // namespace velmora::engine
