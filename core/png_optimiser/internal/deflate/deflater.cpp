#include "core/png_optimiser/internal/deflate/deflater.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace velmora::png {
namespace {

[[noreturn]] void out_of_memory(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Compressors are costly to set up at the high levels, so each thread keeps one per level; the
// output of a compressor does not depend on what it compressed before.
libdeflate_compressor* compressor_for(int level) {
  thread_local std::array<std::unique_ptr<libdeflate_compressor, CompressorDeleter>, 13> cache;
  auto& slot = cache[static_cast<std::size_t>(level)];
  if (!slot) {
    slot.reset(libdeflate_alloc_compressor(level));
    if (!slot) out_of_memory("libdeflate_alloc_compressor returned NULL: out of memory");
  }
  return slot.get();
}

libdeflate_decompressor* decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> cache;
  if (!cache) {
    cache.reset(libdeflate_alloc_decompressor());
    if (!cache) out_of_memory("libdeflate_alloc_decompressor returned NULL: out of memory");
  }
  return cache.get();
}

}  // namespace

std::size_t zlib_compress_bound(std::size_t size) {
  return libdeflate_zlib_compress_bound(compressor_for(1), size);
}

bool zlib_compress_into(std::span<const uint8_t> data, int level, std::size_t capacity, Bytes& out) {
  libdeflate_compressor* c = compressor_for(std::clamp(level, 0, 12));
  out.resize(capacity);
  const std::size_t n = libdeflate_zlib_compress(c, data.data(), data.size(), out.data(), capacity);
  out.resize(n);
  return n != 0;
}

std::expected<Bytes, OptimizeError> compress_idat(std::span<const uint8_t> data, uint8_t level,
                                                  std::optional<uint64_t> limit) {
  libdeflate_compressor* c = compressor_for(std::min<int>(level, 12));
  const std::size_t bound = libdeflate_zlib_compress_bound(c, data.size());
  // libdeflate wants a few bytes to spare beyond the stream it writes, so a stream exactly as
  // long as the limit needs a slightly larger buffer; the length is checked afterwards.
  std::size_t capacity = bound;
  if (limit && *limit < bound) capacity = std::min<uint64_t>(*limit + 16, bound);
  Bytes out(capacity);
  const std::size_t n = libdeflate_zlib_compress(c, data.data(), data.size(), out.data(), capacity);
  if (n == 0 || (limit && n > *limit)) {
    return std::unexpected(OptimizeError::deflated_data_too_long(limit ? *limit : capacity));
  }
  out.resize(n);
  return out;
}

std::expected<Bytes, OptimizeError> decompress_idat(std::span<const uint8_t> stream, uint64_t max_size) {
  Bytes out(max_size);
  std::size_t actual = 0;
  const libdeflate_result r = libdeflate_zlib_decompress(decompressor(), stream.data(), stream.size(),
                                                         out.data(), out.size(), &actual);
  switch (r) {
    case LIBDEFLATE_SUCCESS: out.resize(actual); return out;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return std::unexpected(OptimizeError::other("inflated data too long"));
    default: return std::unexpected(OptimizeError::of(OptimizeError::Kind::InvalidData));
  }
}

uint32_t crc32(std::span<const uint8_t> data, uint32_t crc) {
  // libdeflate reads a null buffer as a request for the initial value.
  if (data.empty()) return crc;
  return libdeflate_crc32(crc, data.data(), data.size());
}

}  // namespace velmora::png
