#pragma once
// Internal: JpegSymbols, what one scan sends in the order it sends it (Huffman symbols with their
// extra bits, and raw bits), recorded while the symbols are counted and written out with the
// scan's codes once its optimal tables are known, without a second walk over the blocks.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

class JpegSymbols {
 public:
  explicit JpegSymbols(std::size_t expected = 0) : tokens_(expected) {}

  const std::uint32_t* begin() const { return tokens_.data(); }
  const std::uint32_t* end() const { return tokens_.data() + size_; }
  // Where the next token goes and how many fit from there; `next` is where the caller stands.
  std::uint32_t* next() const { return tokens_.data() + size_; }
  std::uint32_t* limit() const { return tokens_.data() + tokens_.capacity(); }
  void set_next(std::uint32_t* next) { size_ = static_cast<std::size_t>(next - tokens_.data()); }

  // Room for `n` more tokens after `next`; the new `next`.
  std::uint32_t* grow(std::uint32_t* next, std::size_t n) {
    set_next(next);
    PixelArray<std::uint32_t> bigger(std::max(tokens_.capacity() * 2, size_ + n));
    std::memcpy(bigger.data(), tokens_.data(), size_ * sizeof(std::uint32_t));
    tokens_ = std::move(bigger);
    return this->next();
  }

 private:
  PixelArray<std::uint32_t> tokens_;
  std::size_t size_ = 0;
};

// The tokens through `bits` with `codes`.
[[gnu::always_inline]] inline void write_jpeg_symbols(const JpegSymbols& symbols, const JpegCodes& codes,
                                                      JpegBitWriter& bits) {
  const std::uint32_t* entries = codes.entries.data();
  for (const std::uint32_t* p = symbols.begin(); p != symbols.end(); ++p) {
    const std::uint32_t token = *p;
    const std::uint32_t code = entries[token & 0x7FF];
    const unsigned nbits = token >> 11 & 31;
    bits.put(std::uint64_t{code & 0xFFFF} << nbits | token >> 16, (code >> 16) + nbits);
  }
}

}  // namespace velmora::engine::detail
