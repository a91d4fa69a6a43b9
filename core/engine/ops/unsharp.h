#pragma once
// Unsharp masking: a Gaussian blur with standard deviation sigma, then every sample (alpha
// included) whose difference d = s − blurred has |d| above the threshold becomes clamp(s + d).

#include <cstdint>

#include "core/engine/image.h"

namespace velmora::engine {

DecodedImage unsharp_mask(const DecodedImage& image, float sigma, std::int32_t threshold);

// The Gaussian blur alone (edges repeat the border pixel); samples rounded back to their type.
DecodedImage gaussian_blur(const DecodedImage& image, float sigma);

}  // namespace velmora::engine
