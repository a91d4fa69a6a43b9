#pragma once
// Internal: KeptBlocks, the quantized blocks of the JPEG encoder's counting pass kept compactly
// for the writing passes, up to a budget.

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/engine/codecs/jpeg/block.h"
#include "core/engine/codecs/jpeg/pixel_array.h"

namespace velmora::engine::detail {

// The blocks of a pass kept compactly, up to a budget of bytes: a block is its mask of nonzero
// coefficients and their values, in natural order.
class KeptBlocks {
 public:
  explicit KeptBlocks(std::size_t budget) : budget_(budget) {}

  bool keeping() const { return keeping_; }

  // After `done` of `rows` MCU rows: gives up at once when the rows so far say that the rest would
  // not fit, so that little memory was taken for nothing.
  void check_pace(std::size_t done, std::size_t rows) {
    if (!keeping_ || done == 0) return;
    const std::size_t used =
        (used_total_ + static_cast<std::size_t>(next_ - (chunks_.empty() ? next_ : chunks_.back().data()))) *
        sizeof(std::int16_t);
    if (used / done * rows > budget_) drop();
  }

  void add(const std::int16_t* block) {
    if (!keeping_) return;
    if (static_cast<std::size_t>(end_ - next_) < 68) {
      if ((chunks_.size() + 1) * kChunk * sizeof(std::int16_t) > budget_) {
        drop();
        return;
      }
      if (!chunks_.empty()) {
        used_.push_back(static_cast<std::size_t>(next_ - chunks_.back().data()));
        used_total_ += used_.back();
      }
      chunks_.emplace_back(kChunk);
      next_ = chunks_.back().data();
      end_ = next_ + kChunk;
    }
    const std::uint64_t mask = jpeg_natural_nonzero(block);
    std::memcpy(next_, &mask, sizeof mask);
    next_ += 4;
    for (std::uint64_t m = mask; m; m &= m - 1) *next_++ = block[std::countr_zero(m)];
  }

  // Calls fn(block) for each kept block in order, each as 64 coefficients in natural order.
  template <typename Fn>
  void replay(Fn fn) const {
    alignas(64) std::int16_t block[64];
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      const std::int16_t* at = chunks_[c].data();
      const std::int16_t* end = c < used_.size() ? at + used_[c] : next_;
      while (at < end) {
        std::uint64_t mask;
        std::memcpy(&mask, at, sizeof mask);
        at += 4;
        std::memset(block, 0, sizeof block);
        for (std::uint64_t m = mask; m; m &= m - 1) block[std::countr_zero(m)] = *at++;
        fn(block);
      }
    }
  }

 private:
  static constexpr std::size_t kChunk = std::size_t{1} << 13;  // values, 16 KiB

  void drop() {
    keeping_ = false;
    std::vector<PixelArray<std::int16_t>>().swap(chunks_);
    std::vector<std::size_t>().swap(used_);
  }

  std::size_t budget_;
  bool keeping_ = true;
  std::vector<PixelArray<std::int16_t>> chunks_;
  std::vector<std::size_t> used_;  // of each chunk but the last
  std::size_t used_total_ = 0;
  std::int16_t* next_ = nullptr;
  std::int16_t* end_ = nullptr;
};

}  // namespace velmora::engine::detail
