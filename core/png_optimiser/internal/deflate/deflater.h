#pragma once
// Zlib streams on libdeflate: compression under a size limit, bounded inflation, and CRC-32.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/png_optimiser/error.h"

namespace velmora::png {

using Bytes = std::vector<uint8_t>;

// A zlib stream of `data` at libdeflate `level` (0-12); with a limit, a stream longer than the
// limit fails with DeflatedDataTooLong carrying the limit.
std::expected<Bytes, OptimizeError> compress_idat(std::span<const uint8_t> data, uint8_t level,
                                                  std::optional<uint64_t> limit);

// The inflated bytes of a zlib stream, at most `max_size` of them; more gives
// Other "inflated data too long", a damaged stream InvalidData.
std::expected<Bytes, OptimizeError> decompress_idat(std::span<const uint8_t> stream, uint64_t max_size);

// A zlib stream at `level` into `out` (resized to its length); false when it does not fit in
// `capacity` bytes. The row-filter heuristic Brute scores its candidates with it.
bool zlib_compress_into(std::span<const uint8_t> data, int level, std::size_t capacity, Bytes& out);

std::size_t zlib_compress_bound(std::size_t size);

// CRC-32 of the PNG chunks, continuing from `crc` (0 to start).
uint32_t crc32(std::span<const uint8_t> data, uint32_t crc = 0);

}  // namespace velmora::png
