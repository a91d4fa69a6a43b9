#pragma once
// Internal: PixelArray, an array of the pixel allocator's memory for the JPEG encoder's blocks.

#include <algorithm>
#include <cstddef>
#include <utility>

#include "core/engine/pixel_memory.h"

namespace velmora::engine::detail {

// Memory from the pixel allocator (huge pages for large arrays, reused on a thread that holds a
// ScopedPixelCache), not zeroed, for trivially copyable T.
template <typename T>
class PixelArray {
 public:
  explicit PixelArray(std::size_t n)
      : block_(allocate_pixel_memory(std::max<std::size_t>(n, 1) * sizeof(T))) {}
  PixelArray(PixelArray&& other) noexcept : block_(std::exchange(other.block_, PixelBlock{})) {}
  PixelArray& operator=(PixelArray&& other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~PixelArray() { free_pixel_memory(block_); }

  T* data() const { return reinterpret_cast<T*>(block_.data); }
  T& operator[](std::size_t i) const { return data()[i]; }
  std::size_t capacity() const { return block_.capacity / sizeof(T); }

 private:
  PixelBlock block_;
};

}  // namespace velmora::engine::detail
