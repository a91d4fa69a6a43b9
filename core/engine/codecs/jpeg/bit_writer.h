#pragma once
// Internal: JpegBitWriter packs a scan's entropy-coded bits, the highest first, into bytes with a
// zero byte after each 0xFF, and fills the last byte with ones.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>

namespace velmora::engine::detail {

// The entropy-coded data of one scan: in the slot it was given, or in memory of its own when it
// outgrew the slot.
struct ScanBytes {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::unique_ptr<std::uint8_t[]> own;
};

// Where a JpegBitWriter writes: a slot in the file being laid out, and memory of its own once that
// is full.
struct ScanBuffer {
  // The most that one block of any scan can write: its symbols with their extra and correction
  // bits and, before and after it, an EOB run with the correction bits that waited for it (under
  // 3,300 bits in all), each byte stuffed.
  static constexpr std::size_t kBlockBytes = 1024;

  // The room a slot gives for a scan of `expected_bytes` before stuffing: their likely stuffing and
  // one more block.
  static constexpr std::size_t slot_bytes(std::uint64_t expected_bytes) {
    return static_cast<std::size_t>(expected_bytes + expected_bytes / 128 + kBlockBytes + 64);
  }

  ScanBuffer(std::uint8_t* slot, std::size_t n) : data(slot), capacity(n) {}

  // Counts only: a full buffer is not kept but started again, its bytes added to `dropped`.
  static ScanBuffer counting(std::uint8_t* scratch, std::size_t n) {
    ScanBuffer b(scratch, n);
    b.count_only = true;
    return b;
  }

  // Keeps the first `used` bytes in memory of its own of `n` (n > used).
  void grow(std::size_t used, std::size_t n) {
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    if (used > 0) std::copy(data, data + used, bigger.get());
    own = std::move(bigger);
    data = own.get();
    capacity = n;
  }

  std::uint8_t* data;
  std::size_t capacity;
  std::unique_ptr<std::uint8_t[]> own;
  bool count_only = false;
  std::uint64_t dropped = 0;
};

// Every member is inlined and the writer's address never taken, so that in the loops that use it
// its state stays in registers between symbols. Nothing it calls in them is out of line: a call
// would take the registers that calls do not keep. So put does not check the room it writes into:
// each block makes its room first.
class JpegBitWriter {
 public:
  explicit JpegBitWriter(ScanBuffer& buffer)
      : buffer_(&buffer), next_(buffer.data), limit_(buffer.data + buffer.capacity - kSlack) {}

  // Room for one block (ScanBuffer::kBlockBytes), before it.
  [[gnu::always_inline]] void make_room() {
    if (limit_ - next_ < static_cast<std::ptrdiff_t>(ScanBuffer::kBlockBytes)) [[unlikely]]
      grow_buffer();
  }

  // The low `n` bits of `bits` (n ≤ 63, the bits above n zero).
  [[gnu::always_inline]] void put(std::uint64_t bits, unsigned n) {
    if (n < free_) {
      acc_ = acc_ << n | bits;
      free_ -= n;
      return;
    }
    // The word is full: its last free bits are the highest of `bits`, the rest start the next.
    // The bits of acc_ above its pending ones are shifted out here.
    n -= free_;
    word(acc_ << free_ | bits >> n);
    acc_ = bits;
    free_ = 64 - n;
  }

  [[gnu::always_inline]] ScanBytes finish() {
    make_room();
    const unsigned pending = 64 - free_;
    if (pending % 8) put((1u << (8 - pending % 8)) - 1, 8 - pending % 8);
    for (unsigned left = 64 - free_; left > 0; left -= 8) byte(static_cast<std::uint8_t>(acc_ >> (left - 8)));
    free_ = 64;
    const auto size = static_cast<std::size_t>(next_ - buffer_->data);
    return ScanBytes{buffer_->data, size, std::move(buffer_->own)};
  }

 private:
  // Room for the last bytes and their stuffing.
  static constexpr std::size_t kSlack = 16;

  [[gnu::always_inline]] void word(std::uint64_t w) {
    // A byte 0xFF in w is a zero byte in ~w.
    const std::uint64_t x = ~w;
    if (((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) == 0) [[likely]] {
      const std::uint64_t big = std::byteswap(w);
      std::memcpy(next_, &big, 8);
      next_ += 8;
      return;
    }
    for (int shift = 56; shift >= 0; shift -= 8) {
      const auto b = static_cast<std::uint8_t>(w >> shift);
      *next_++ = b;
      if (b == 0xFF) *next_++ = 0;
    }
  }

  [[gnu::always_inline]] void byte(std::uint8_t b) {
    *next_++ = b;
    if (b == 0xFF) *next_++ = 0;
  }

  struct Room {
    std::uint8_t* next;
    std::uint8_t* limit;
  };
  // Static, and by value: the writer's own address is never taken.
  [[gnu::noinline]] static Room grow(ScanBuffer& buffer, std::uint8_t* next) {
    const auto used = static_cast<std::size_t>(next - buffer.data);
    if (buffer.count_only) {
      buffer.dropped += used;
      return {buffer.data, buffer.data + buffer.capacity - kSlack};
    }
    buffer.grow(used, buffer.capacity * 2 + 64);
    return {buffer.data + used, buffer.data + buffer.capacity - kSlack};
  }
  [[gnu::always_inline]] void grow_buffer() {
    const Room room = grow(*buffer_, next_);
    next_ = room.next;
    limit_ = room.limit;
  }

  ScanBuffer* buffer_;
  std::uint8_t* next_;
  std::uint8_t* limit_;    // kSlack before the end
  std::uint64_t acc_ = 0;  // the low 64 - free_ bits are pending
  unsigned free_ = 64;
};

}  // namespace velmora::engine::detail
