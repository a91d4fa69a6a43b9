// velmora_thumb [--whole] OUT_DIR FILE...: each file through the engine's real path (render_image
// with a Lanczos-3 "contain" resize into 1920 × 1920, then JPEG at quality 80) into OUT_DIR, in one
// process. --whole decodes each image whole before the operations, as render_image does when it
// cannot read rows straight into the resampler, so the two paths' outputs can be compared.

#include <cstdio>
#include <fstream>
#include <string>

#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/render.h"

namespace {

std::expected<velmora::engine::DecodedImage, std::string> decode_whole(const std::string& path,
                                                                       const velmora::Pipeline& p) {
  auto decoded = velmora::engine::decode_file(path, velmora::engine::default_decode_limits());
  if (!decoded) return decoded;
  return velmora::engine::run_operation_list(std::move(*decoded), p);
}

}  // namespace

int main(int argc, char** argv) {
  const bool whole = argc > 1 && std::string(argv[1]) == "--whole";
  const int first = whole ? 2 : 1;
  if (argc < first + 2) {
    std::fprintf(stderr, "usage: velmora_thumb [--whole] OUT_DIR FILE...\n");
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
  for (int i = first + 1; i < argc; ++i) {
    const std::string in = argv[i];
    auto image = whole ? decode_whole(in, p) : velmora::engine::render_image(in, p);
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
    std::ofstream out(std::string(argv[first]) + "/" + in.substr(slash == std::string::npos ? 0 : slash + 1),
                      std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  }
  return failures == 0 ? 0 : 1;
}
