#pragma once
// Whether a WebP file holds a lossless image, read from its RIFF chunks without decoding.

#include <expected>
#include <string>

#include "core/engine/codecs/byte_source.h"

namespace velmora::engine {

// True when the file's image chunk is VP8L (lossless); false for a lossy VP8 image, an animation or
// bytes that are no WebP file. Fails only when reading fails. The source is left at its start.
std::expected<bool, std::string> webp_is_lossless(ByteSource& source);

}  // namespace velmora::engine
