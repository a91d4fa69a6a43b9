#pragma once
// A PNG written by libpng itself from packed rows, in any colour type, depth and interlacing.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testing {

// A chunk libpng does not know, written as given.
struct LibpngChunk {
  std::string name;
  std::vector<std::uint8_t> data;
  bool after_image = false;  // after IDAT instead of before it
};

struct LibpngLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int color_type = 2;  // PNG's own numbers: 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA
  int depth = 8;
  bool interlaced = false;                                 // Adam7
  std::vector<std::uint8_t> palette_rgb;                   // colour type 3: 3 bytes an entry
  std::optional<std::vector<std::uint8_t>> trns;           // the tRNS payload as stored
  std::vector<std::pair<std::string, std::string>> texts;  // keyword and text of uncompressed tEXt
  std::vector<LibpngChunk> chunks;
  std::vector<std::uint8_t> icc;         // an ICC profile in iCCP, when not empty (libpng checks it)
  std::optional<int> compression_level;  // zlib's level; libpng's own when not given
  std::optional<int> filters;            // a mask of PNG_FILTER_*; libpng's own choice when not given
};

// `rows` holds `height` rows packed as PNG stores them, without filter bytes. Throws
// std::runtime_error with libpng's message when libpng refuses the layout.
std::vector<std::uint8_t> libpng_file(const LibpngLayout& layout, std::span<const std::uint8_t> rows);

}  // namespace velmora::testing
