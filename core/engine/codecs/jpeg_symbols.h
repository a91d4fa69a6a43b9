#pragma once
// Internal: JpegSymbols, what one scan sends in the order it sends it (Huffman symbols with their
// extra bits, and raw bits), recorded while the symbols are counted and written out with the
// scan's codes once its optimal tables are known, without a second walk over the blocks.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine/codecs/jpeg_bit_writer.h"
#include "core/engine/codecs/jpeg_huffman.h"
#include "core/engine/codecs/jpeg_pixel_array.h"

namespace velmora::engine::detail {

// One token: the code's index (table × 256 + symbol, or kJpegRawBits) in the low 11 bits, the
// number of extra bits (at most 16) in the next 5, the extra bits in the high 16.
inline constexpr unsigned kJpegRawBits = 1024;

[[gnu::always_inline]] inline std::uint32_t jpeg_token(unsigned index, std::uint32_t extra, unsigned nbits) {
  return extra << 16 | nbits << 11 | index;
}

// Each code by its index: its length in the high 16 bits, the code in the low; kJpegRawBits has
// length 0. Only the symbols that occur are set.
struct JpegCodes {
  std::array<std::uint32_t, kJpegRawBits + 1> entries;

  void set(unsigned table, const HuffmanTable& t) {
    for (int p = 0; p < t.count; ++p) {
      const unsigned symbol = t.values[p];
      entries[table * 256 + symbol] = std::uint32_t{t.length[symbol]} << 16 | t.code[symbol];
    }
    entries[kJpegRawBits] = 0;
  }
};

// The tokens in chunks that grow with the scan, so that growing copies nothing.
class JpegSymbols {
 public:
  explicit JpegSymbols(std::size_t expected = 0) {
    chunks_.push_back({PixelArray<std::uint32_t>(expected), 0});
  }

  // Where the next token goes and where the room for it ends; `set_next` takes back where the
  // caller got to.
  std::uint32_t* next() const { return chunks_.back().tokens.data() + chunks_.back().size; }
  std::uint32_t* limit() const { return chunks_.back().tokens.data() + chunks_.back().tokens.capacity(); }
  void set_next(std::uint32_t* next) {
    chunks_.back().size = static_cast<std::size_t>(next - chunks_.back().tokens.data());
  }

  // Room for at least `n` tokens after `next`, which is where the caller got to; the new next.
  std::uint32_t* grow(std::uint32_t* next, std::size_t n) {
    set_next(next);
    const std::size_t capacity = std::min(chunks_.back().tokens.capacity() * 2, kMaxChunk);
    chunks_.push_back({PixelArray<std::uint32_t>(std::max(capacity, n)), 0});
    return this->next();
  }

  // fn(first, end) for each chunk's tokens, in order.
  template <typename Fn>
  [[gnu::always_inline]] void for_each_chunk(Fn fn) const {
    for (const Chunk& chunk : chunks_) fn(chunk.tokens.data(), chunk.tokens.data() + chunk.size);
  }

 private:
  static constexpr std::size_t kMaxChunk = std::size_t{1} << 20;

  struct Chunk {
    PixelArray<std::uint32_t> tokens;
    std::size_t size;
  };
  std::vector<Chunk> chunks_;
};

// The tokens through `bits` with `codes`.
[[gnu::always_inline]] inline void write_jpeg_symbols(const JpegSymbols& symbols, const JpegCodes& codes,
                                                      JpegBitWriter& bits) {
  const std::uint32_t* entries = codes.entries.data();
  symbols.for_each_chunk([&](const std::uint32_t* p,
                             const std::uint32_t* end) __attribute__((always_inline)) {
    for (; p != end; ++p) {
      const std::uint32_t token = *p;
      const std::uint32_t code = entries[token & 0x7FF];
      const unsigned nbits = token >> 11 & 31;
      bits.put(std::uint64_t{code & 0xFFFF} << nbits | token >> 16, (code >> 16) + nbits);
    }
  });
}

}  // namespace velmora::engine::detail
