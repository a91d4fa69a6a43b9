#pragma once
// Internal: one WebP bitstream in a plain RIFF container, as libwebp encodes an 8-bit RGB or RGBA
// image under a config, and the configs of the files and of their estimates.

#include <webp/encode.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/engine/image.h"

namespace velmora::engine::detail {

// libwebp's defaults (lossless at quality 75, method 4); "version mismatch" where the library
// refuses them.
std::expected<WebPConfig, std::string> webp_defaults();

// Lossy at `quality` as `cwebp -q` codes it, one method slower than libwebp's default: on photos at
// 1920 that costs 8% more CPU for 1.7% fewer bytes at the same butteraugli distance (method 6: 5%
// fewer for 63% more; sharp RGB to YUV: 1.4% fewer for 53% more).
WebPConfig webp_lossy(const WebPConfig& defaults, std::uint8_t quality);

// The same at method 2, for estimates: about a third of the CPU and none of the token buffer that
// methods from 3 keep for the whole image (photos at 1920: 8 MB against 35 MB).
WebPConfig webp_quick_lossy(const WebPConfig& defaults, std::uint8_t quality);

// Quick streams' bytes for each byte of the lossy file: the median over photos, screenshots and
// graphics, 0.99 to 1.24 from image to image.
inline constexpr double kQuickPerLossyByte = 1.068;

// Lossless, every pixel kept with the colour under transparent ones, at libwebp's default effort.
WebPConfig webp_lossless(const WebPConfig& defaults);

// The bitstream of `image` (8-bit RGB or RGBA) under `config`.
std::expected<std::vector<std::uint8_t>, std::string> webp_stream(const DecodedImage& image,
                                                                  const WebPConfig& config);

std::string webp_encoding_error_text(WebPEncodingError error);

}  // namespace velmora::engine::detail
