#pragma once
// Internal: the size of the tag data in a TIFF's first directory, read from the file's own bytes
// before libtiff, which loads every tag of the directory on opening, is given the file; and what a
// file that is refused before libtiff opens it still shows of itself.

#include <cstdint>
#include <expected>
#include <string>

#include "core/engine/codecs/byte_source.h"

namespace velmora::engine::detail {

// Bytes of values held by the entries of the first directory (classic TIFF or BigTIFF, either byte
// order), each entry's counted only as far as the file reaches, so a count beyond the end costs what
// the file holds. Bytes that are no TIFF header, or a directory outside the file, give 0 (the reader
// reports those itself); only a failing read is an error. The source is left anywhere. With `facts`,
// the ICC profile's entry's share of them and the image's sides go there too (0 for none).
struct TiffDirectoryFacts {
  std::uint64_t icc_bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::expected<std::uint64_t, std::string> tiff_tag_data_bytes(ByteSource& source,
                                                              TiffDirectoryFacts* facts = nullptr);

}  // namespace velmora::engine::detail
