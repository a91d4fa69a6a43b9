// The steps of decode → Lanczos-3 fit into 1920 × 1920 → JPEG q80, each timed in process on one
// thread. The photo comes from VELMORA_BENCH_PHOTO (a JPEG); without it a 24-megapixel synthetic
// image is used.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>

#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/ops/resample.h"

namespace {

using namespace velmora::engine;

// Read from the environment once, on the first call. The variable is tested first because a
// std::string cannot be built from the null that getenv returns when it is unset.
const std::string& photo_path() {
  static const std::string path =
      std::getenv("VELMORA_BENCH_PHOTO") ? std::getenv("VELMORA_BENCH_PHOTO") : "";
  return path;
}

// Made on the first call and shared by the benchmarks after that. A named photo that does not
// decode ends the process, so timings of the synthetic image are not taken for the photo's.
const DecodedImage& photo() {
  static const DecodedImage image = [] {
    if (!photo_path().empty()) {
      auto decoded = decode_file(photo_path(), default_decode_limits());
      if (decoded) return std::move(*decoded);
      std::fprintf(stderr, "%s: %s\n", photo_path().c_str(), decoded.error().c_str());
      std::exit(1);
    }
    DecodedImage synthetic = make_image(6000, 4000, PixelLayout::Rgb8);
    std::uint8_t* p = synthetic.pixels.data();
    for (std::uint32_t y = 0; y < 4000; ++y) {
      // Red is a smooth wave between 28 and 228, so it needs no clamping; green is a fine pattern
      // and blue a diagonal ramp, both cut to their low 8 bits.
      for (std::uint32_t x = 0; x < 6000; ++x) {
        *p++ = static_cast<std::uint8_t>(128 + 100 * std::sin(x * 0.01) * std::cos(y * 0.013));
        *p++ = static_cast<std::uint8_t>((x ^ y) & 0xff);
        *p++ = static_cast<std::uint8_t>((x * 3 + y * 5) >> 4);
      }
    }
    return synthetic;
  }();
  return image;
}

void BM_Decode(benchmark::State& state) {
  if (photo_path().empty()) {
    state.SkipWithError("VELMORA_BENCH_PHOTO not set");
    return;
  }
  for (auto _ : state) {
    // The path is decoded anew in each round, so reading the file is part of the time.
    auto image = decode_file(photo_path(), default_decode_limits());
    benchmark::DoNotOptimize(image->pixels.data());
  }
}

void BM_ResizeLanczos3Fit1920(benchmark::State& state) {
  // Fetched before the loop, so that decoding or building the picture stays out of the timing.
  const DecodedImage& image = photo();
  for (auto _ : state) {
    DecodedImage out = resize_to_fit(image, 1920, 1920, ResampleFilter::Lanczos3);
    benchmark::DoNotOptimize(out.pixels.data());
  }
  state.SetLabel(std::to_string(image.width) + "x" + std::to_string(image.height));
}

// The photo with an alpha channel that is not everywhere opaque, which the resampler weighs by its
// alpha in wider samples.
const DecodedImage& photo_with_alpha() {
  // Built once from photo(), whose pixels must be three 8-bit samples without padding: the loop
  // below steps 3 bytes in and 4 bytes out per pixel.
  static const DecodedImage image = [] {
    const DecodedImage& rgb = photo();
    DecodedImage rgba = make_image(rgb.width, rgb.height, PixelLayout::Rgba8);
    const std::uint8_t* in = rgb.pixels.data();
    std::uint8_t* out = rgba.pixels.data();
    for (std::uint32_t y = 0; y < rgb.height; ++y) {
      for (std::uint32_t x = 0; x < rgb.width; ++x, in += 3, out += 4) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
        // Diagonal bands 256 pixels wide, by turns opaque and varied. At y = 0, x = 100 gives 255,
        // while x = 300 gives 2100 & 0xff = 52.
        out[3] = static_cast<std::uint8_t>((x + y) % 512 < 256 ? 255 : (x * 7 + y) & 0xff);
      }
    }
    return rgba;
  }();
  return image;
}

void BM_ResizeLanczos3Fit1920Alpha(benchmark::State& state) {
  const DecodedImage& image = photo_with_alpha();
  for (auto _ : state) {
    DecodedImage out = resize_to_fit(image, 1920, 1920, ResampleFilter::Lanczos3);
    benchmark::DoNotOptimize(out.pixels.data());
  }
  state.SetLabel(std::to_string(image.width) + "x" + std::to_string(image.height) + " RGBA");
}

void BM_EncodeJpeg80(benchmark::State& state) {
  // The resize runs once, outside the loop, so only the encoding is timed.
  const DecodedImage small = resize_to_fit(photo(), 1920, 1920, ResampleFilter::Lanczos3);
  for (auto _ : state) {
    auto bytes = encode_image(small, OutputCodec::Jpeg, 80);
    benchmark::DoNotOptimize(bytes->data());
  }
}

// Times are shown in milliseconds for each of the four.
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResizeLanczos3Fit1920)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResizeLanczos3Fit1920Alpha)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeJpeg80)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
