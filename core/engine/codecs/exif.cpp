/*
 * Finds the orientation entry of an EXIF block by walking the first TIFF directory, then reads its
 * value or overwrites it in place. Both public functions use the same search, which checks sizes
 * before it reads and returns an offset into the whole block, prefix included.
 */
#include "core/engine/codecs/exif.h"

#include <cstring>

namespace velmora::engine {

namespace {

constexpr std::uint16_t kOrientationTag = 274;
constexpr std::uint16_t kTypeShort = 3;

// The accessors check no bounds; callers make sure the bytes exist first.
struct TiffView {
  std::span<const std::uint8_t> bytes;  // starting at the byte-order mark
  bool big_endian = false;

  std::uint16_t u16(std::size_t at) const {
    return big_endian ? static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1])
                      : static_cast<std::uint16_t>(bytes[at + 1] << 8 | bytes[at]);
  }
  std::uint32_t u32(std::size_t at) const {
    return big_endian ? (std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
                         std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3])
                      : (std::uint32_t{bytes[at + 3]} << 24 | std::uint32_t{bytes[at + 2]} << 16 |
                         std::uint32_t{bytes[at + 1]} << 8 | bytes[at]);
  }
};

std::size_t header_skip(std::span<const std::uint8_t> block) {
  static constexpr std::uint8_t kExifPrefix[6] = {'E', 'x', 'i', 'f', 0, 0};
  return block.size() >= 6 && std::memcmp(block.data(), kExifPrefix, 6) == 0 ? 6 : 0;
}

// Offset (from the start of `block`) of the value field of the orientation entry, if it is a SHORT.
std::optional<std::size_t> find_orientation(std::span<const std::uint8_t> block, bool* big_endian) {
  const std::size_t skip = header_skip(block);
  TiffView tiff{block.subspan(skip)};
  if (tiff.bytes.size() < 8) return std::nullopt;
  if (tiff.bytes[0] == 'M' && tiff.bytes[1] == 'M') {
    tiff.big_endian = true;
  } else if (!(tiff.bytes[0] == 'I' && tiff.bytes[1] == 'I')) {
    return std::nullopt;
  }
  if (tiff.u16(2) != 42) return std::nullopt;
  // Held in 64 bits so that adding to an offset near the 32-bit maximum cannot wrap past the size
  // check.
  const std::uint64_t ifd = tiff.u32(4);
  if (ifd + 2 > tiff.bytes.size()) return std::nullopt;
  const std::uint16_t count = tiff.u16(ifd);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t entry = ifd + 2 + 12ull * i;
    if (entry + 12 > tiff.bytes.size()) return std::nullopt;
    if (tiff.u16(entry) != kOrientationTag) continue;
    // The first orientation entry decides: if malformed, the search ends.
    if (tiff.u16(entry + 2) != kTypeShort || tiff.u32(entry + 4) != 1) return std::nullopt;
    *big_endian = tiff.big_endian;
    // A single SHORT sits in the first two bytes of the value field, 8 bytes into the entry. With
    // the 6-byte prefix, a directory at 8 and the entry first, that is 6 + 10 + 8 = 24.
    return skip + entry + 8;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint16_t> exif_orientation(std::span<const std::uint8_t> block) {
  bool big_endian = false;
  const auto at = find_orientation(block, &big_endian);
  if (!at) return std::nullopt;
  const std::uint16_t value = big_endian ? static_cast<std::uint16_t>(block[*at] << 8 | block[*at + 1])
                                         : static_cast<std::uint16_t>(block[*at + 1] << 8 | block[*at]);
  if (value < 1 || value > 8) return std::nullopt;
  return value;
}

// Sets the orientation to 1 in the block's own byte order, whatever value was there, even one
// exif_orientation rejects. The size stays the same, so offsets stored in the block remain valid.
// False means nothing was changed.
bool reset_exif_orientation(std::vector<std::uint8_t>& block) {
  bool big_endian = false;
  const auto at = find_orientation(block, &big_endian);
  if (!at) return false;
  block[*at] = big_endian ? 0 : 1;
  block[*at + 1] = big_endian ? 1 : 0;
  return true;
}

}  // namespace velmora::engine
