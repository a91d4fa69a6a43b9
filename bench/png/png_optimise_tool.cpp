// Optimises PNG files with the built-in optimiser, as the benchmark script runs it:
//   png_optimise_tool [-o LEVEL] [-t THREADS] INPUT OUTPUT [INPUT OUTPUT ...]
// Prints one line per file: input bytes, output bytes and the input path.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "png_optimiser/optimise.h"

int main(int argc, char** argv) {
  unsigned level = 2, threads = 1;
  // VELMORA_PNG_LOG=1 prints the optimiser's records with the milliseconds since start.
  if (std::getenv("VELMORA_PNG_LOG")) {
    static const auto start = std::chrono::steady_clock::now();
    velmora::log::set_max_level(velmora::log::Level::Trace);
    velmora::log::set_sink([](velmora::log::Level, std::string_view target, std::string_view message) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      std::fprintf(stderr, "%6lld %s %.*s\n", static_cast<long long>(ms.count()), std::string(target).c_str(),
                   static_cast<int>(message.size()), message.data());
    });
  }
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
    if (std::strcmp(argv[i], "-o") == 0) level = static_cast<unsigned>(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "-t") == 0) threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
  }
  const velmora::png::PngOptions options = velmora::png::preset_options(static_cast<uint8_t>(level));
  int status = 0;
  for (; i + 1 < argc; i += 2) {
    std::ifstream in(argv[i], std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto out = velmora::png::optimize_png_bytes(bytes, options, threads);
    if (!out) {
      std::fprintf(stderr, "%s: %s\n", argv[i], out.error().display_text().c_str());
      status = 1;
      continue;
    }
    std::ofstream(argv[i + 1], std::ios::binary)
        .write(reinterpret_cast<const char*>(out->data()), static_cast<std::streamsize>(out->size()));
    std::printf("%zu %zu %s\n", bytes.size(), out->size(), argv[i]);
  }
  return status;
}
