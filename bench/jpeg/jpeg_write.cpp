// jpeg_write IN OUT QUALITY [REPEAT] [--trellis]: IN (any format the engine reads) as 8-bit RGB
// through the JPEG encoder at QUALITY into OUT, for the quality benchmark (jpeg_quality.py). REPEAT
// encodes the same pixels that many times, so that the encode's CPU can be told from the decode's;
// --trellis quantizes by trellis, in the sampling the product gives the image.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/codecs/format_codecs.h"
#include "core/engine/ops/convert.h"

namespace {

using namespace velmora::engine;

std::expected<std::vector<std::uint8_t>, std::string> encode(const DecodedImage& rgb, int quality,
                                                             bool trellis) {
  if (!trellis) return encode_image(rgb, OutputCodec::Jpeg, static_cast<std::uint8_t>(quality));
  const JpegChroma halved =
      quality < kJpegFullChromaQuality ? JpegChroma{true, true} : jpeg_chroma_of(rgb, {});
  detail::JpegScanChoice choice;
  choice.trellis = true;
  std::vector<std::uint8_t> bytes;
  ByteSink sink(&bytes);
  auto written = detail::jpeg_encode(rgb, quality,
                                     {static_cast<std::uint8_t>(halved.halved_across ? 2 : 1),
                                      static_cast<std::uint8_t>(halved.halved_down ? 2 : 1)},
                                     std::nullopt, std::nullopt, sink, choice);
  if (!written) return std::unexpected(written.error());
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: jpeg_write IN OUT QUALITY [REPEAT] [--trellis]\n");
    return 2;
  }
  auto decoded = decode_file(argv[1], DecodeLimits{});
  if (!decoded) {
    std::fprintf(stderr, "%s: %s\n", argv[1], decoded.error().c_str());
    return 1;
  }
  const int quality = std::atoi(argv[3]);
  int repeat = 1;
  bool trellis = false;
  for (int i = 4; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--trellis") {
      trellis = true;
    } else {
      repeat = std::max(1, std::atoi(argv[i]));
    }
  }
  const DecodedImage rgb = convert_layout(*decoded, PixelLayout::Rgb8);
  auto bytes = encode(rgb, quality, trellis);
  for (int i = 1; i < repeat && bytes; ++i) bytes = encode(rgb, quality, trellis);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().c_str());
    return 1;
  }
  std::ofstream(argv[2], std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  return 0;
}
