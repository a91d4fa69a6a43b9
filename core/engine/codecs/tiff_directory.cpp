#include "core/engine/codecs/tiff_directory.h"

#include <algorithm>
#include <vector>

#include "core/base/status_macros.h"

namespace velmora::engine::detail {

namespace {

// Bytes of one value of a TIFF field type; 0 for a type a reader skips.
std::uint64_t type_size(std::uint16_t type) {
  switch (type) {
    case 1:  // BYTE
    case 2:  // ASCII
    case 6:  // SBYTE
    case 7:  // UNDEFINED
      return 1;
    case 3:  // SHORT
    case 8:  // SSHORT
      return 2;
    case 4:   // LONG
    case 9:   // SLONG
    case 11:  // FLOAT
    case 13:  // IFD
      return 4;
    case 5:   // RATIONAL
    case 10:  // SRATIONAL
    case 12:  // DOUBLE
    case 16:  // LONG8
    case 17:  // SLONG8
    case 18:  // IFD8
      return 8;
    default: return 0;
  }
}

std::uint64_t read_uint(const std::uint8_t* p, int bytes, bool big_endian) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v |= std::uint64_t{p[big_endian ? i : bytes - 1 - i]} << (8 * (bytes - 1 - i));
  return v;
}

}  // namespace

std::expected<std::uint64_t, std::string> tiff_tag_data_bytes(ByteSource& source, TiffDirectoryFacts* facts) {
  if (facts) *facts = {};
  const std::uint64_t file_size = source.size();
  std::uint8_t header[16] = {};
  VELMORA_RETURN_IF_ERROR(source.seek(0));
  VELMORA_TRY(const std::size_t got, source.read(header, sizeof header));
  if (got < 8) return 0;
  bool big_endian = false;
  if (header[0] == 'M' && header[1] == 'M') {
    big_endian = true;
  } else if (header[0] != 'I' || header[1] != 'I') {
    return 0;
  }
  const std::uint64_t version = read_uint(header + 2, 2, big_endian);
  const bool big = version == 43;
  if (version != 42 && !big) return 0;
  if (big && (got < 16 || read_uint(header + 4, 2, big_endian) != 8)) return 0;
  // Classic: 2-byte count, 12-byte entries (tag, type, 4-byte count, 4-byte value or offset);
  // BigTIFF: 8-byte count, 20-byte entries with 8-byte count and value or offset.
  const int word = big ? 8 : 4;
  const std::uint64_t directory =
      big ? read_uint(header + 8, 8, big_endian) : read_uint(header + 4, 4, big_endian);
  const int count_bytes = big ? 8 : 2;
  const std::uint64_t entry_bytes = big ? 20 : 12;
  if (directory >= file_size || file_size - directory < static_cast<std::uint64_t>(count_bytes)) return 0;
  std::uint8_t count_field[8];
  VELMORA_RETURN_IF_ERROR(source.seek(directory));
  VELMORA_RETURN_IF_ERROR(source.read_exact(count_field, static_cast<std::size_t>(count_bytes)));
  // Readers refuse directories of more entries than a classic count can hold.
  const std::uint64_t entries =
      std::min<std::uint64_t>(read_uint(count_field, count_bytes, big_endian), 0xFFFF);
  const std::uint64_t available = (file_size - directory - count_bytes) / entry_bytes;
  std::vector<std::uint8_t> table(static_cast<std::size_t>(std::min(entries, available) * entry_bytes));
  VELMORA_RETURN_IF_ERROR(source.read_exact(table.data(), table.size()));
  std::uint64_t total = 0;
  for (std::size_t at = 0; at < table.size(); at += entry_bytes) {
    const std::uint8_t* e = table.data() + at;
    const std::uint64_t tag = read_uint(e, 2, big_endian);
    const std::uint16_t type = static_cast<std::uint16_t>(read_uint(e + 2, 2, big_endian));
    const std::uint64_t unit = type_size(type);
    const std::uint64_t count = read_uint(e + 4, word, big_endian);
    if (unit == 0 || count == 0) continue;
    constexpr std::uint64_t kWidthTag = 256, kHeightTag = 257;
    if (facts && (tag == kWidthTag || tag == kHeightTag) && count == 1 && (type == 3 || type == 4)) {
      const auto side =
          static_cast<std::uint32_t>(read_uint(e + 4 + word, static_cast<int>(unit), big_endian));
      (tag == kWidthTag ? facts->width : facts->height) = side;
    }
    // Values that fit the entry live in it; larger ones at an offset, of which only the part
    // inside the file can be read.
    const std::uint64_t size = count > UINT64_MAX / unit ? UINT64_MAX : count * unit;
    if (size <= static_cast<std::uint64_t>(word)) {
      total += size;
      continue;
    }
    const std::uint64_t offset = read_uint(e + 4 + word, word, big_endian);
    if (offset >= file_size) continue;
    total += std::min(size, file_size - offset);
    constexpr std::uint64_t kIccProfileTag = 34675;
    if (facts && tag == kIccProfileTag) facts->icc_bytes = std::min(size, file_size - offset);
  }
  return total;
}

}  // namespace velmora::engine::detail
