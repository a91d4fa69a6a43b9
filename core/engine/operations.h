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

// The frame "crop" cuts from a w × h image.
struct CropRect {
  std::uint32_t x, y, width, height;
};
CropRect crop_rect(std::uint32_t w, std::uint32_t h, const Pipeline& pipeline);

// The single operations, for callers that need one of them alone.
DecodedImage crop_operation(DecodedImage image, const Pipeline& pipeline);
std::expected<DecodedImage, std::string> resize_operation(DecodedImage image, const Pipeline& pipeline);

// What "resize" does to a w × h image: the box the result must fill or fit, the size to resample
// to, and how.
struct ResizePlan {
  std::uint32_t target_w, target_h;
  std::uint32_t resample_w, resample_h;
  enum class Mode { Contain, Cover, Stretch } mode;
};

// Nothing (no value) when "resize" leaves a w × h image alone, else its plan, or the failure text.
std::expected<std::optional<ResizePlan>, std::string> plan_resize(std::uint32_t w, std::uint32_t h,
                                                                  const Pipeline& pipeline);

// False when the plan keeps a w × h image as it is.
bool resamples(const ResizePlan& plan, std::uint32_t w, std::uint32_t h);

// The rest of "resize" on the image resampled to the plan's size ("cover" cuts the overflow).
DecodedImage finish_resize(DecodedImage scaled, const ResizePlan& plan);

DecodedImage color_operation(DecodedImage image, const Pipeline& pipeline);
DecodedImage rotate_operation(DecodedImage image, const Pipeline& pipeline);

// Opens a marker or overlay file, recognises it from content and decodes it under 4,096 × 4,096
// and 32 MiB; no orientation is applied.
std::expected<DecodedImage, std::string> load_overlay_image(const std::string& path);

}  // namespace velmora::engine
