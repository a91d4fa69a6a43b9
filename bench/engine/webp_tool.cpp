// velmora_webp QUALITY FILE...: each file (a PNG render) decoded, then encoded to WebP at QUALITY by
// the engine's encoder; prints one line per file: its name, the output's bytes and the encode's CPU
// seconds (this thread's, the decode left out), for comparison with `cwebp -v`'s encode time.

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"

namespace {

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora::engine;
  if (argc < 3) {
    std::fprintf(stderr, "usage: velmora_webp QUALITY FILE...\n");
    return 2;
  }
  const auto quality = static_cast<std::uint8_t>(std::atoi(argv[1]));
  for (int i = 2; i < argc; ++i) {
    auto image = decode_file(argv[i], default_decode_limits());
    if (!image) {
      std::fprintf(stderr, "%s: %s\n", argv[i], image.error().c_str());
      return 1;
    }
    const double start = thread_cpu_seconds();
    auto bytes = encode_image(*image, OutputCodec::WebP, quality);
    const double cpu = thread_cpu_seconds() - start;
    if (!bytes) {
      std::fprintf(stderr, "%s: %s\n", argv[i], bytes.error().c_str());
      return 1;
    }
    std::printf("%s %zu %.4f\n", argv[i], bytes->size(), cpu);
  }
  return 0;
}
