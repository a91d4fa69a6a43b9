#pragma once
// Layout conversions: to 8-bit RGB (alpha dropped, grey expanded), to 8-bit RGBA (opaque alpha
// added), and to 8 bits per channel keeping the channels. 16 → 8 bits is (v·255 + 32767) / 65535;
// float → 8 bits clamps to 0..1, multiplies by 255 and rounds.

#include "core/engine/image.h"

namespace velmora::engine {

DecodedImage to_rgb8(const DecodedImage& image);
DecodedImage to_rgba8(const DecodedImage& image);
DecodedImage to_8bit(const DecodedImage& image);

// Converts into `layout` (channels and sample type), by the rules above and the reverse widenings.
DecodedImage convert_layout(const DecodedImage& image, PixelLayout layout);

}  // namespace velmora::engine
