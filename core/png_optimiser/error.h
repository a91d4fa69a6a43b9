#pragma once
// OptimizeError: the one error type of the PNG optimiser, with the text a caller shows.

#include <cstdint>
#include <string>

#include "core/png_optimiser/internal/png/image.h"

namespace velmora::png {

struct OptimizeError {
  enum class Kind : uint8_t {
    DeflatedDataTooLong,
    TimedOut,
    NotPNG,
    APNGNotSupported,
    APNGOutOfOrder,
    InvalidData,
    TruncatedData,
    ChunkMissing,
    InvalidDepthForType,
    IncorrectDataLength,
    C2PAMetadataPreventsChanges,
    Other,
  };

  Kind kind = Kind::Other;
  uint64_t limit = 0;     // DeflatedDataTooLong
  std::string text;       // ChunkMissing: the chunk name; Other: the message
  uint8_t depth = 0;      // InvalidDepthForType
  ColorMode color_mode;   // InvalidDepthForType
  uint64_t actual = 0;    // IncorrectDataLength
  uint64_t expected = 0;  // IncorrectDataLength

  static OptimizeError of(Kind kind) { return OptimizeError{.kind = kind}; }
  static OptimizeError deflated_data_too_long(uint64_t limit) {
    return OptimizeError{.kind = Kind::DeflatedDataTooLong, .limit = limit};
  }
  static OptimizeError chunk_missing(std::string name) {
    return OptimizeError{.kind = Kind::ChunkMissing, .text = std::move(name)};
  }
  static OptimizeError invalid_depth_for_type(uint8_t depth, ColorMode mode) {
    return OptimizeError{.kind = Kind::InvalidDepthForType, .depth = depth, .color_mode = std::move(mode)};
  }
  static OptimizeError other(std::string message) {
    return OptimizeError{.kind = Kind::Other, .text = std::move(message)};
  }

  std::string display_text() const;
};

}  // namespace velmora::png
