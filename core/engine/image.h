#pragma once
// DecodedImage: the engine's in-memory image, a width, a height and packed rows of samples in one of
// twelve layouts (grey, grey and alpha, RGB, RGBA, each of 8-bit, 16-bit and float samples, native
// byte order).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/engine/pixel_memory.h"

namespace velmora::engine {

enum class PixelLayout : std::uint8_t {
  L8,
  La8,
  Rgb8,
  Rgba8,
  L16,
  La16,
  Rgb16,
  Rgba16,
  Rgb32F,
  Rgba32F,
  L32F,
  La32F,
};

enum class SampleType : std::uint8_t { U8, U16, F32 };

// "L8", "La8", "Rgb8", ... as the page shows them.
std::string_view layout_name(PixelLayout layout);

constexpr int channel_count(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::L8:
    case PixelLayout::L16:
    case PixelLayout::L32F: return 1;
    case PixelLayout::La8:
    case PixelLayout::La16:
    case PixelLayout::La32F: return 2;
    case PixelLayout::Rgb8:
    case PixelLayout::Rgb16:
    case PixelLayout::Rgb32F: return 3;
    default: return 4;
  }
}

constexpr SampleType sample_type(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::L8:
    case PixelLayout::La8:
    case PixelLayout::Rgb8:
    case PixelLayout::Rgba8: return SampleType::U8;
    case PixelLayout::Rgb32F:
    case PixelLayout::Rgba32F:
    case PixelLayout::L32F:
    case PixelLayout::La32F: return SampleType::F32;
    default: return SampleType::U16;
  }
}

constexpr bool has_alpha(PixelLayout layout) {
  return channel_count(layout) % 2 == 0;
}

constexpr std::size_t sample_bytes(PixelLayout layout) {
  switch (sample_type(layout)) {
    case SampleType::U8: return 1;
    case SampleType::U16: return 2;
    default: return 4;
  }
}

constexpr std::size_t pixel_bytes(PixelLayout layout) {
  return sample_bytes(layout) * static_cast<std::size_t>(channel_count(layout));
}

// The layout with the same channels and another sample type.
PixelLayout with_sample_type(PixelLayout layout, SampleType type);

// A heap buffer that is not zero-filled on creation (pixel_memory.h); copies are deep.
class PixelBuffer {
 public:
  PixelBuffer() = default;
  explicit PixelBuffer(std::size_t size)
      : block_(size ? allocate_pixel_memory(size) : PixelBlock{}), size_(size) {}
  PixelBuffer(const PixelBuffer& other) : PixelBuffer(other.size_) {
    if (size_) std::memcpy(block_.data, other.block_.data, size_);
  }
  PixelBuffer& operator=(const PixelBuffer& other) {
    if (this != &other) *this = PixelBuffer(other);
    return *this;
  }
  PixelBuffer(PixelBuffer&& other) noexcept
      : block_(std::exchange(other.block_, PixelBlock{})), size_(std::exchange(other.size_, 0)) {}
  PixelBuffer& operator=(PixelBuffer&& other) noexcept {
    if (this != &other) {
      free_pixel_memory(std::exchange(block_, std::exchange(other.block_, PixelBlock{})));
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~PixelBuffer() { free_pixel_memory(block_); }

  std::uint8_t* data() { return block_.data; }
  const std::uint8_t* data() const { return block_.data; }
  std::size_t size() const { return size_; }

 private:
  PixelBlock block_;
  std::size_t size_ = 0;
};

struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgba8;
  PixelBuffer pixels;  // height rows of width * pixel_bytes(layout) bytes, no padding

  std::size_t row_bytes() const { return static_cast<std::size_t>(width) * pixel_bytes(layout); }

  template <typename T>
  T* samples() {
    return reinterpret_cast<T*>(pixels.data());
  }
  template <typename T>
  const T* samples() const {
    return reinterpret_cast<const T*>(pixels.data());
  }
};

// A new image of the given size and layout with unspecified pixels.
DecodedImage make_image(std::uint32_t width, std::uint32_t height, PixelLayout layout);

bool same_pixels(const DecodedImage& a, const DecodedImage& b);

}  // namespace velmora::engine
