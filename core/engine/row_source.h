#pragma once
// RowSource: the rows of an image handed out once, top to bottom, to a consumer that never holds
// the whole image; ImageRows, an image that comes so; ScratchFile, where such a consumer may write
// what it cannot hold.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "core/engine/image.h"

namespace velmora::engine {

// Writes the next `count` rows to `dst` as packed samples, or fails with the error text.
using RowSource = std::function<std::expected<void, std::string>(std::uint8_t* dst, std::uint32_t count)>;

// A file that a writer may use besides its output, opened when it is first asked for and closed by
// its owner; its descriptor, or the error text.
using ScratchFile = std::function<std::expected<int, std::string>()>;

// An image that comes as rows: its size and layout, and the rows.
struct ImageRows {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgb8;
  RowSource rows;
};

}  // namespace velmora::engine
