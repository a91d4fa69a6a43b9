// Optimises each file at preset 2 and checks the optimiser's promises on the result; prints one
// line per broken file. Used by run.sh to vouch for the outputs it measures.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/png_optimiser/optimise.h"
#include "core/png_optimiser/testing/invariants.h"

int main(int argc, char** argv) {
  int broken = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto strip : {velmora::png::StripMode::none(), velmora::png::StripMode::safe()}) {
      velmora::png::PngOptions options = velmora::png::preset_options(2);
      options.strip = strip;
      auto out = velmora::png::optimize_png_bytes(bytes, options);
      if (!out) continue;
      const std::string problem = velmora::png::testing::check_optimised(bytes, *out, options);
      if (!problem.empty()) {
        std::printf("%s: %s\n", argv[i], problem.c_str());
        ++broken;
        break;
      }
    }
  }
  std::printf("%d broken of %d\n", broken, argc - 1);
  return broken == 0 ? 0 : 1;
}
