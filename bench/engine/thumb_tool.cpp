// velmora_thumb [--whole] [--box N] [--png] OUT_DIR FILE...: each file through the engine's real path
// (render_image with a Lanczos-3 "contain" resize into N × N, 1920 by default, then JPEG at quality
// 80, or PNG) into OUT_DIR, in one process. --whole decodes each image whole and turns it upright
// before the operations, as render_image does when it cannot read rows straight into the resampler,
// so the two paths' outputs can be compared.

#include <cstdio>
#include <fstream>
#include <string>

#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/ops/geometry.h"
#include "core/engine/render.h"

namespace {

std::expected<velmora::engine::DecodedImage, std::string> decode_whole(const std::string& path,
                                                                       const velmora::Pipeline& p) {
  using namespace velmora::engine;
  auto input = open_image_file(path);
  if (!input) return std::unexpected(input.error());
  if (auto detected = detect_format(*input); !detected) return std::unexpected(detected.error());
  auto decoder = Decoder::create(std::move(*input), default_decode_limits());
  if (!decoder) return std::unexpected(decoder.error());
  auto orientation = decoder->orientation();
  if (!orientation) return std::unexpected(orientation.error());
  auto decoded = decoder->decode();
  if (!decoded) return decoded;
  if (*orientation) *decoded = apply_orientation(std::move(*decoded), **orientation);
  return run_operation_list(std::move(*decoded), p);
}

}  // namespace

int main(int argc, char** argv) {
  bool whole = false, png = false;
  std::uint32_t box = 1920;
  int first = 1;
  for (; first < argc; ++first) {
    const std::string arg = argv[first];
    if (arg == "--whole") {
      whole = true;
    } else if (arg == "--png") {
      png = true;
    } else if (arg == "--box" && first + 1 < argc) {
      box = static_cast<std::uint32_t>(std::stoul(argv[++first]));
    } else {
      break;
    }
  }
  if (argc < first + 2 || box == 0) {
    std::fprintf(stderr, "usage: velmora_thumb [--whole] [--box N] [--png] OUT_DIR FILE...\n");
    return 2;
  }
  velmora::Pipeline p;
  p.format = "jpeg";
  p.quality = 80;
  p.maxWidth = box;
  p.maxHeight = box;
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
    auto bytes = velmora::engine::encode_image(
        *image, png ? velmora::engine::OutputCodec::Png : velmora::engine::OutputCodec::Jpeg, p.quality);
    if (!bytes) {
      std::fprintf(stderr, "%s: %s\n", in.c_str(), bytes.error().c_str());
      ++failures;
      continue;
    }
    const auto slash = in.find_last_of('/');
    std::string name = in.substr(slash == std::string::npos ? 0 : slash + 1);
    if (png) name = name.substr(0, name.find_last_of('.')) + ".png";
    std::ofstream out(std::string(argv[first]) + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  }
  return failures == 0 ? 0 : 1;
}
