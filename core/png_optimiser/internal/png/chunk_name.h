#pragma once
// The four-byte name of a PNG chunk, compared byte for byte (case matters).

#include <array>
#include <cstdint>
#include <string>

namespace velmora::png {

using ChunkName = std::array<uint8_t, 4>;

constexpr ChunkName chunk_name(const char (&text)[5]) {
  return {static_cast<uint8_t>(text[0]), static_cast<uint8_t>(text[1]), static_cast<uint8_t>(text[2]),
          static_cast<uint8_t>(text[3])};
}

// The name read as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string chunk_name_text(const ChunkName& name);

}  // namespace velmora::png
