// velmora_webp [--target BYTES] QUALITY FILE...: each file (a PNG render) decoded, then encoded to
// WebP at QUALITY by the engine's encoder, with the target-size search where --target is given;
// prints one line per file: its name, the output's bytes and the encode's CPU seconds (this
// thread's, the decode left out), for comparison with `cwebp -v`'s encode time.
//
// velmora_webp --repeats FILE...: each file's name and the share of its pixels that equal their
// left neighbour (what makes an image look flat to the WebP encoder).

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/target_size.h"

namespace {

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double repeat_share(const velmora::engine::DecodedImage& image) {
  const std::size_t pixel = velmora::engine::pixel_bytes(image.layout), row = pixel * image.width;
  std::size_t repeats = 0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* p = image.pixels.data() + row * y;
    for (std::size_t x = pixel; x < row; x += pixel) repeats += std::memcmp(p + x, p + x - pixel, pixel) == 0;
  }
  return static_cast<double>(repeats) / (static_cast<double>(image.width) * image.height);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora::engine;
  std::uint64_t target = 0;
  int first = 1;
  if (argc > 1 && std::strcmp(argv[1], "--repeats") == 0) {
    for (int i = 2; i < argc; ++i) {
      auto image = decode_file(argv[i], default_decode_limits());
      if (!image) {
        std::fprintf(stderr, "%s: %s\n", argv[i], image.error().c_str());
        return 1;
      }
      std::printf("%s %.4f\n", argv[i], repeat_share(*image));
    }
    return 0;
  }
  if (argc > 2 && std::strcmp(argv[1], "--target") == 0) {
    target = std::strtoull(argv[2], nullptr, 10);
    first = 3;
  }
  if (argc < first + 2) {
    std::fprintf(stderr, "usage: velmora_webp [--target BYTES] QUALITY FILE... | --repeats FILE...\n");
    return 2;
  }
  const auto quality = static_cast<std::uint8_t>(std::atoi(argv[first]));
  for (int i = first + 1; i < argc; ++i) {
    auto image = decode_file(argv[i], default_decode_limits());
    if (!image) {
      std::fprintf(stderr, "%s: %s\n", argv[i], image.error().c_str());
      return 1;
    }
    const double start = thread_cpu_seconds();
    auto bytes = encode_to_target_size(*image, OutputCodec::WebP, quality, target);
    const double cpu = thread_cpu_seconds() - start;
    if (!bytes) {
      std::printf("%s failed: %s %.4f\n", argv[i], bytes.error().c_str(), cpu);
      continue;
    }
    std::printf("%s %zu %.4f\n", argv[i], bytes->size(), cpu);
  }
  return 0;
}
