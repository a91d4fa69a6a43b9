#pragma once
// One PNG file after reading: its image, compressed image data, kept chunks and APNG frames.

#include <cstdint>
#include <vector>

#include "core/png_optimiser/internal/png/chunk_name.h"
#include "core/png_optimiser/internal/png/image.h"

namespace velmora::png {

// An auxiliary chunk as read (payload without length and CRC). An entry named IDAT with empty
// data marks where the image data stood among the auxiliary chunks.
struct KeptChunk {
  ChunkName name;
  std::vector<uint8_t> data;
  bool operator==(const KeptChunk&) const = default;
};

// One APNG frame: its fcTL fields and its compressed data (the fdAT payloads joined).
struct AnimationFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t x_offset = 0;
  uint32_t y_offset = 0;
  uint16_t delay_num = 0;
  uint16_t delay_den = 0;
  uint8_t dispose_op = 0;
  uint8_t blend_op = 0;
  std::vector<uint8_t> data;
  bool operator==(const AnimationFrame&) const = default;
};

struct ParsedPng {
  SharedImage image;
  std::vector<uint8_t> idat_stream;
  std::vector<KeptChunk> kept_chunks;
  std::vector<AnimationFrame> animation_frames;
};

inline bool is_idat_marker(const KeptChunk& chunk) {
  return chunk.name == chunk_name("IDAT") && chunk.data.empty();
}

}  // namespace velmora::png
