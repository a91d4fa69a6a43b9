// velmora_ssim A B: the mean SSIM of the luma (Rec. 601 weights) of two images of one size, over
// windows of 8 × 8 pixels 4 apart, as the engine decodes them. Exit code 1 when they cannot be
// compared.

#include <cstdio>
#include <string>

#include "core/engine/codecs/decoder.h"
#include "core/engine/ops/convert.h"

namespace {

using velmora::engine::DecodedImage;

// Expects packed 8-bit RGB, 3 bytes a pixel. The row is widened to size_t before the product,
// which could overflow 32 bits in a large image.
double luma_at(const DecodedImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 3;
  return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
}

// Both images must have the same size, as only a's width and height bound the loops.
double luma_ssim(const DecodedImage& a, const DecodedImage& b) {
  constexpr double c1 = 6.5025, c2 = 58.5225;  // (0.01 × 255)², (0.03 × 255)²
  double total = 0;
  std::size_t windows = 0;
  // Only whole windows count. A height of 22 gives starts at 0, 4, 8 and 12, so rows 20 and 21 are
  // not looked at.
  for (std::uint32_t y = 0; y + 8 <= a.height; y += 4) {
    for (std::uint32_t x = 0; x + 8 <= a.width; x += 4) {
      double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
      for (std::uint32_t j = 0; j < 8; ++j) {
        for (std::uint32_t i = 0; i < 8; ++i) {
          const double va = luma_at(a, x + i, y + j), vb = luma_at(b, x + i, y + j);
          sa += va, sb += vb, saa += va * va, sbb += vb * vb, sab += va * vb;
        }
      }
      const double ma = sa / 64, mb = sb / 64;
      // Variance from the sums of one pass, over 64 - 1 samples. With half the pixels 0 and half
      // 10, the mean is 5 and the variance (3200 - 1600) / 63 ≈ 25.4.
      const double var_a = (saa - 64 * ma * ma) / 63, var_b = (sbb - 64 * mb * mb) / 63;
      const double cov = (sab - 64 * ma * mb) / 63;
      // Equal windows give exactly matching factors above and below, hence 1. The constants keep
      // the divisor above zero when both windows are black.
      total += (2 * ma * mb + c1) * (2 * cov + c2) / ((ma * ma + mb * mb + c1) * (var_a + var_b + c2));
      ++windows;
    }
  }
  // Images under 8 pixels in either direction hold no window and score 1.
  return windows ? total / static_cast<double>(windows) : 1.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: velmora_ssim A B\n");
    return 2;
  }
  auto a = velmora::engine::decode_file(argv[1], velmora::engine::default_decode_limits());
  auto b = velmora::engine::decode_file(argv[2], velmora::engine::default_decode_limits());
  if (!a || !b) {
    // When both fail, only the first one's error is printed.
    std::fprintf(stderr, "%s\n", (!a ? a.error() : b.error()).c_str());
    return 1;
  }
  if (a->width != b->width || a->height != b->height) {
    std::fprintf(stderr, "sizes differ: %ux%u and %ux%u\n", a->width, a->height, b->width, b->height);
    return 1;
  }
  // Both are brought to the RGB layout that luma_at reads.
  std::printf("%.5f\n", luma_ssim(velmora::engine::to_rgb8(*a), velmora::engine::to_rgb8(*b)));
  return 0;
}
