// velmora_thumb OUT_DIR FILE...: each file through the engine's real path (render_image with a
// Lanczos-3 "contain" resize into 1920 × 1920, then JPEG at quality 80) into OUT_DIR, in one process.

#include <cstdio>
#include <fstream>
#include <string>

#include "core/engine/codecs/encode.h"
#include "core/engine/render.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: velmora_thumb OUT_DIR FILE...\n");
    return 2;
  }
  velmora::Pipeline p;
  p.format = "jpeg";
  p.quality = 80;
  p.maxWidth = 1920;
  p.maxHeight = 1920;
  p.resize = true;
  p.workers = 1;
  p.interpolation = "lanczos3";
  p.resizeFit = "contain";
  int failures = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string in = argv[i];
    auto image = velmora::engine::render_image(in, p);
    if (!image) {
      std::fprintf(stderr, "%s: %s\n", in.c_str(), image.error().c_str());
      ++failures;
      continue;
    }
    auto bytes = velmora::engine::encode_image(*image, velmora::engine::OutputCodec::Jpeg, p.quality);
    if (!bytes) {
      std::fprintf(stderr, "%s: %s\n", in.c_str(), bytes.error().c_str());
      ++failures;
      continue;
    }
    const auto slash = in.find_last_of('/');
    std::ofstream out(std::string(argv[1]) + "/" + in.substr(slash == std::string::npos ? 0 : slash + 1),
                      std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  }
  return failures == 0 ? 0 : 1;
}
