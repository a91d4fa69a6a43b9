// The chroma sampling of a JPEG file, from its frame header (our own marker walk, no decoder).

#include <algorithm>

#include "core/engine/codecs/format_codecs.h"
#include "core/engine/messages.h"

namespace velmora::engine::detail {

std::expected<ChromaSampling, std::string> jpeg_read_sampling(ByteSource& source) {
  auto fail = [](std::string_view message) {
    return std::unexpected(decoding_error(ImageFormat::Jpeg, message));
  };
  std::uint8_t soi[2];
  if (auto r = source.read_exact(soi, 2); !r) return fail(r.error());
  while (true) {
    std::uint8_t marker[2];
    if (auto r = source.read_exact(marker, 2); !r) return fail(r.error());
    if (marker[0] != 0xFF) return fail(kInvalidMarker);
    while (marker[1] == 0xFF) {
      if (auto r = source.read_exact(marker + 1, 1); !r) return fail(r.error());
    }
    const std::uint8_t code = marker[1];
    if (code == 0xD9 || code == 0xDA) return fail(kUnexpectedEndOfFile);  // no frame before the data
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;
    std::uint8_t len_bytes[2];
    if (auto r = source.read_exact(len_bytes, 2); !r) return fail(r.error());
    const std::size_t length = static_cast<std::size_t>(len_bytes[0] << 8 | len_bytes[1]);
    if (length < 2) return fail(kInvalidMarkerLength);
    const bool frame = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
    if (!frame) {
      if (auto s = source.seek(source.tell() + length - 2); !s) return fail(s.error());
      continue;
    }
    // Precision, height, width, component count, then id, sampling and table per component.
    std::uint8_t body[6 + 3 * 4] = {};
    const std::size_t n = std::min(length - 2, sizeof body);
    if (auto r = source.read_exact(body, n); !r) return fail(r.error());
    const unsigned components = body[5];
    if (components != 3 || n < 6 + 3 * 3) return ChromaSampling{1, 1};
    const unsigned luma_h = body[7] >> 4, luma_v = body[7] & 15;
    const unsigned chroma_h = std::max(body[10] >> 4, body[13] >> 4);
    const unsigned chroma_v = std::max(body[10] & 15, body[13] & 15);
    // Halved or more on an axis (4:1:1 too) counts as halved.
    return ChromaSampling{static_cast<std::uint8_t>(luma_h >= 2 * chroma_h ? 2 : 1),
                          static_cast<std::uint8_t>(luma_v >= 2 * chroma_v ? 2 : 1)};
  }
}

}  // namespace velmora::engine::detail
