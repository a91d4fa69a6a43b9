// Feeds arbitrary bytes to optimize_png_bytes and checks its promises on every output: never
// longer, equal length only as identical bytes, same pixels, one IDAT, valid CRCs, Safe's list.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/png_optimiser/optimise.h"
#include "core/png_optimiser/testing/invariants.h"

namespace {

velmora::png::PngOptions options_for(uint8_t selector) {
  using velmora::png::PngOptions;
  PngOptions o = velmora::png::preset_options(2);
  switch (selector % 5) {
    case 1: o.strip = velmora::png::StripMode::safe(); break;
    case 2: o = velmora::png::preset_options(0); break;
    case 3:
      o.alpha_cleanup = true;
      o.interlace = velmora::png::InterlaceChoice::Adam7;
      break;
    case 4:
      o = velmora::png::preset_options(4);
      o.interlace = velmora::png::InterlaceChoice::Unchanged;
      o.accept_bad_crc = true;
      break;
    default: break;
  }
  o.timeout = velmora::png::Timeout{5, 0};
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> input(data, data + size);
  const velmora::png::PngOptions options = options_for(size > 0 ? data[size - 1] : 0);
  auto output = velmora::png::optimize_png_bytes(input, options);
  if (!output) return 0;
  const std::string problem = velmora::png::testing::check_optimised(input, *output, options);
  if (!problem.empty()) {
    std::fprintf(stderr, "broken promise: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
