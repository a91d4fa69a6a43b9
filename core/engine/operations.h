#pragma once
// The ten operations of a pipeline's operation list, each taking the current image and the
// pipeline's settings (already range-checked by render_image) to a new image or an error text.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/image.h"
#include "core/engine/ops/resample.h"
#include "core/model/pipeline.h"

namespace velmora::engine {

// "nearest", "bilinear", "bicubic", "lanczos3" (exact); else nothing.
std::optional<ResampleFilter> filter_from_interpolation(std::string_view interpolation);

// True when one of `later` (the entries after a "convert") would change pixels under `pipeline`.
bool later_operation_changes_pixels(std::span<const std::string> later, const Pipeline& pipeline);

// Runs the recognised operation `name` ("ai", "crop", "flip", "color", "resize", "rotate",
// "sharpen", "convert", "metadata", "watermark"); `later` are the entries after it.
std::expected<DecodedImage, std::string> run_operation(std::string_view name, DecodedImage image,
                                                       const Pipeline& pipeline,
                                                       std::span<const std::string> later);

// The single operations, for callers that need one of them alone.
DecodedImage crop_operation(DecodedImage image, const Pipeline& pipeline);
std::expected<DecodedImage, std::string> resize_operation(DecodedImage image, const Pipeline& pipeline);

DecodedImage color_operation(DecodedImage image, const Pipeline& pipeline);
DecodedImage rotate_operation(DecodedImage image, const Pipeline& pipeline);

// Opens a marker or overlay file, recognises it from content and decodes it under 4,096 × 4,096
// and 32 MiB; no orientation is applied.
std::expected<DecodedImage, std::string> load_overlay_image(const std::string& path);

}  // namespace velmora::engine
