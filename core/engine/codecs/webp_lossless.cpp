/*
 * Walks a WebP file's RIFF chunks header by header, seeking past each payload, until a chunk
 * settles whether the image is lossless; the source is then rewound.
 */
#include "core/engine/codecs/webp_lossless.h"

#include <cstdint>
#include <string_view>

#include "core/base/status_macros.h"

namespace velmora::engine {

namespace {

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// The walk itself; the caller rewinds the source.
std::expected<bool, std::string> image_chunk_is_lossless(ByteSource& source) {
  std::uint8_t riff[12];
  VELMORA_TRY(auto got, source.read(riff, sizeof riff));
  if (got < sizeof riff || std::string_view(reinterpret_cast<const char*>(riff), 4) != "RIFF" ||
      std::string_view(reinterpret_cast<const char*>(riff + 8), 4) != "WEBP")
    return false;
  // Metadata chunks (ICCP, EXIF, XMP) and the extended header may come before the image.
  for (;;) {
    std::uint8_t head[8];
    VELMORA_TRY(got, source.read(head, sizeof head));
    if (got < sizeof head) return false;
    const std::string_view fourcc(reinterpret_cast<const char*>(head), 4);
    if (fourcc == "VP8L") return true;
    if (fourcc == "VP8 " || fourcc == "ANMF") return false;
    const std::uint32_t length = le32(head + 4);
    // An odd payload is followed by a pad byte that its length leaves out: with tell() at 20 and a
    // length of 5, the next header is at 26.
    const std::uint64_t next = source.tell() + length + (length & 1);
    if (next > source.size()) return false;
    VELMORA_RETURN_IF_ERROR(source.seek(next));
  }
}

}  // namespace

std::expected<bool, std::string> webp_is_lossless(ByteSource& source) {
  // The result is held until the source is rewound, so a failed read also leaves it at its start;
  // a failed rewind is returned instead.
  auto lossless = image_chunk_is_lossless(source);
  VELMORA_RETURN_IF_ERROR(source.seek(0));
  return lossless;
}

}  // namespace velmora::engine
