// jpeg_write IN OUT QUALITY [REPEAT]: IN (any format the engine reads) as 8-bit RGB through the
// JPEG encoder at QUALITY into OUT, for the quality benchmark (jpeg_quality.py). REPEAT encodes the
// same pixels that many times, so that the encode's CPU can be told from the decode's.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/ops/convert.h"

int main(int argc, char** argv) {
  using namespace velmora::engine;
  if (argc < 4) {
    std::fprintf(stderr, "usage: jpeg_write IN OUT QUALITY [REPEAT]\n");
    return 2;
  }
  auto decoded = decode_file(argv[1], DecodeLimits{});
  if (!decoded) {
    std::fprintf(stderr, "%s: %s\n", argv[1], decoded.error().c_str());
    return 1;
  }
  const int quality = std::atoi(argv[3]);
  const int repeat = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
  const auto rgb = convert_layout(*decoded, PixelLayout::Rgb8);
  auto bytes = encode_image(rgb, OutputCodec::Jpeg, static_cast<std::uint8_t>(quality));
  for (int i = 1; i < repeat && bytes; ++i) {
    bytes = encode_image(rgb, OutputCodec::Jpeg, static_cast<std::uint8_t>(quality));
  }
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().c_str());
    return 1;
  }
  std::ofstream(argv[2], std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  return 0;
}
