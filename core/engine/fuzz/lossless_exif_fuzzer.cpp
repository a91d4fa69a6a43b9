// Fuzzes the two parsers of outside input that export and inspection add: the EXIF field listing
// (first byte even) and the lossless JPEG transcode (first byte odd; bit 1 strips the markers). A
// transcode that succeeds must give the same pixels in both runs.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/engine/codecs/decoder.h"
#include "core/engine/inspect.h"
#include "core/engine/lossless_jpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  using namespace velmora::engine;
  if ((data[0] & 1) == 0) {
    for (const auto& [key, value] : exif_fields(body)) {
      if (key.empty() || value.size() > kMaxExifValueChars * 4) std::abort();
    }
    return 0;
  }
  auto runs = transcode_jpeg_lossless(body, data[0] & 2);
  if (!runs) return 0;
  // Small pictures only: the check decodes both outputs.
  const DecodeLimits limits{2048, 2048, 16 << 20};
  auto progressive = decode_bytes(runs->progressive, limits);
  auto baseline = decode_bytes(runs->baseline, limits);
  if (progressive.has_value() != baseline.has_value()) std::abort();
  if (progressive && !same_pixels(*progressive, *baseline)) std::abort();
  return 0;
}
