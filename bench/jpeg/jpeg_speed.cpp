// jpeg_speed [--portable] [--trellis] FILE...: encode CPU per megapixel of the JPEG encoder
// (encode_image) on the 1920×1080 centre crop of each file (the whole file when smaller), at
// qualities 50, 80, 89, 90 and 95: the best of 7 rounds of thread CPU time, one thread.
// --portable runs the code that CPUs without AVX-512 run; --trellis quantizes by trellis.

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/codecs/format_codecs.h"
#include "core/engine/ops/convert.h"

namespace {

using namespace velmora::engine;

// Counts only CPU time of the calling thread, so waiting is left out; only the difference of two
// calls means anything.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Expects packed Rgb8 input: the row offsets count 3 bytes per pixel with no padding, so main
// converts the layout first.
DecodedImage centre_crop(const DecodedImage& image, std::uint32_t w, std::uint32_t h) {
  // Clamping comes before the offsets below, whose unsigned subtraction would wrap for an image
  // smaller than the crop. A 4000×3000 image gives x0 = 1040 and y0 = 960.
  w = std::min(w, image.width);
  h = std::min(h, image.height);
  DecodedImage out = make_image(w, h, PixelLayout::Rgb8);
  const std::uint32_t x0 = (image.width - w) / 2, y0 = (image.height - h) / 2;
  for (std::uint32_t y = 0; y < h; ++y)
    std::copy_n(image.pixels.data() + ((y0 + y) * static_cast<std::size_t>(image.width) + x0) * 3, w * 3,
                out.pixels.data() + y * static_cast<std::size_t>(w) * 3);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool portable = false, trellis = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--portable") {
      portable = true;
    } else if (std::string_view(argv[i]) == "--trellis") {
      trellis = true;
    } else {
      files.emplace_back(argv[i]);
    }
  }
  double total_ms = 0, total_mp = 0;
  for (const std::string& file : files) {
    auto decoded = decode_file(file, DecodeLimits{});
    if (!decoded) {
      std::fprintf(stderr, "%s: %s\n", file.c_str(), decoded.error().c_str());
      return 1;
    }
    const DecodedImage image = centre_crop(convert_layout(*decoded, PixelLayout::Rgb8), 1920, 1080);
    const double mp = image.width * static_cast<double>(image.height) / 1e6;
    // Without a slash find_last_of returns npos, and npos + 1 wraps to 0, so the whole name is
    // printed.
    std::printf("%s %ux%u", file.substr(file.find_last_of('/') + 1).c_str(), image.width, image.height);
    for (int q : {50, 80, 89, 90, 95}) {
      // Keeps the minimum, as interference from other work can only add time to a round.
      double best = 1e30;
      for (int round = 0; round < 7; ++round) {
        // A new, empty buffer for each round, made before the clock starts, so no round inherits
        // capacity from the last.
        std::vector<std::uint8_t> out;
        ByteSink sink(&out);
        const double start = thread_seconds();
        // Qualities below kJpegFullChromaQuality are encoded with the pair {2, 2}, the others with
        // {1, 1}.
        const std::uint8_t factor = q < kJpegFullChromaQuality ? 2 : 1;
        detail::JpegScanChoice choice;
        choice.portable = portable;
        choice.trellis = trellis;
        auto written =
            detail::jpeg_encode(image, q, {factor, factor}, std::nullopt, std::nullopt, sink, choice);
        best = std::min(best, thread_seconds() - start);
        if (!written) return 1;
      }
      std::printf("  q%d %.2f ms/MP", q, best * 1e3 / mp);
      total_ms += best * 1e3;
      // Added once per quality, like the time, so the final figure is weighted by pixels: 10 ms
      // over 2 MP and 2 ms over 1 MP give 4 ms/MP, not the mean of 5 and 2.
      total_mp += mp;
    }
    std::printf("\n");
  }
  std::printf("all: %.3f ms/MP\n", total_ms / total_mp);
  return 0;
}
