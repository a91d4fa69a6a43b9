#pragma once
// Colour operations: brightness (integer offset in 8-bit steps), contrast, and the
// saturation/exposure/gamma adjustment on 8-bit RGBA.

#include <cstdint>

#include "core/engine/image.h"

namespace velmora::engine {

// Adds n 8-bit steps to every colour sample (n, n · 257 in 16 bits, n / 255 in floats), clamped to
// the sample range (0..255, 0..65535, 0..1); alpha stays.
DecodedImage brighten(const DecodedImage& image, std::int32_t n);

// Every colour sample v with maximum M becomes clamp(((v / M − 0.5) × p + 0.5) × M, 0, M),
// p = ((100 + c) / 100)², in single precision; integer samples are truncated. Alpha stays.
DecodedImage adjust_contrast(const DecodedImage& image, float c);

// Converts to 8-bit RGBA, then per pixel: L = (0.7152·G + 0.2126·R) + 0.0722·B, and per channel
// v = max(((c − L)·s + L) / 255, 0)·k, v = v^e, sample = trunc(min(max(v·255, 0), 255)) with
// s = saturation / 100 + 1, k = 2^exposure, e = 1 / gamma. Alpha stays.
DecodedImage adjust_colour(const DecodedImage& image, float saturation, float gamma, float exposure);

}  // namespace velmora::engine
