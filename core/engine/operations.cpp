/*
 * Applies one named step of a pipeline to an image. run_operation picks the step by name and hands
 * the image over by move; a step whose settings are off or neutral gives it back unchanged. Steps
 * that decode, encode or plan a size can fail and return an error text instead. Resizing is split
 * into planning, resampling and a final cut, and "convert" looks ahead at the entries after it to
 * decide whether it has work to do.
 */
#include "core/engine/operations.h"

#include <algorithm>
#include <cmath>

#include "core/base/status_macros.h"
#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/messages.h"
#include "core/engine/ops/badge.h"
#include "core/engine/ops/color.h"
#include "core/engine/ops/geometry.h"
#include "core/engine/ops/overlay.h"
#include "core/engine/ops/unsharp.h"

namespace velmora::engine {

namespace {

// Largest allowed maxWidth × maxHeight in pixels; the limit itself still passes, as with 8000 ×
// 4000.
constexpr std::uint64_t kMaxResizeBox = 32000000;
// 32 MiB, which equals 4096 × 2048 pixels at four bytes each.
constexpr std::uint64_t kOverlayAlloc = 33554432;

// The lower bound of 1 keeps a very narrow crop ratio from giving a side of zero pixels.
std::uint32_t sat_round_at_least_one(float v) {
  return sat_round(std::max(std::round(v), 1.0f));
}

// Used by both "flip" and "rotate", so the same two flags act in each of them.
DecodedImage flips(DecodedImage image, const Pipeline& p) {
  if (p.flipHorizontal) image = flip_horizontal(image);
  if (p.flipVertical) image = flip_vertical(image);
  return image;
}

std::expected<DecodedImage, std::string> convert_operation(DecodedImage image, const Pipeline& p,
                                                           std::span<const std::string> later) {
  // Encoding and decoding again in memory gives the later steps the pixels as the output format
  // stores them, losses included. When nothing after this entry alters pixels, for instance
  // because it is the last one, the round trip is left out.
  if (!p.convert || !later_operation_changes_pixels(later, p)) return image;
  VELMORA_TRY(const auto codec, output_codec_from_format(p.format));
  VELMORA_TRY(auto bytes, encode_image(image, codec, p.quality));
  return decode_bytes(bytes, default_decode_limits());
}

std::expected<DecodedImage, std::string> watermark_operation(DecodedImage image, const Pipeline& p) {
  if (p.watermarkPath.empty()) return image;
  // Unlike load_overlay_image, this sets no limit on width or height, only the allocation limit.
  VELMORA_TRY(auto mark,
              decode_file(p.watermarkPath, DecodeLimits{std::nullopt, std::nullopt, kOverlayAlloc}));
  return overlay_image(image, mark, p.watermarkX, p.watermarkY, p.watermarkScale, p.watermarkOpacity);
}

std::expected<DecodedImage, std::string> ai_operation(DecodedImage image, const Pipeline& p) {
  if (!p.aiMarker) return image;
  DecodedImage marker;
  if (p.aiMarkerPath.empty()) {
    marker = draw_ai_badge();
  } else {
    VELMORA_TRY(marker, load_overlay_image(p.aiMarkerPath));
  }
  return overlay_image(image, marker, p.aiX, p.aiY, p.aiScale, p.aiOpacity);
}

}  // namespace

std::optional<ResampleFilter> filter_from_interpolation(std::string_view interpolation) {
  if (interpolation == "nearest") return ResampleFilter::Nearest;
  if (interpolation == "bilinear") return ResampleFilter::Triangle;
  if (interpolation == "bicubic") return ResampleFilter::CatmullRom;
  if (interpolation == "lanczos3") return ResampleFilter::Lanczos3;
  return std::nullopt;
}

// Each condition repeats the test by which the step itself decides to act, so a change to a step's
// neutral settings must be made here too. "resize" and "crop" count as soon as they are switched
// on, even if they would leave this image as it is. "convert" and "metadata" do not count.
bool later_operation_changes_pixels(std::span<const std::string> later, const Pipeline& p) {
  for (const std::string& entry : later) {
    const bool changes =
        (entry == "ai" && p.aiMarker) || (entry == "crop" && p.crop) ||
        (entry == "flip" && (p.flipHorizontal || p.flipVertical)) ||
        (entry == "color" && (p.brightness != 0 || p.contrast != 0.0f || p.saturation != 0.0f ||
                              p.gamma != 1.0f || p.exposure != 0.0f)) ||
        (entry == "resize" && p.resize) ||
        (entry == "rotate" && (p.rotation != 0 || p.flipHorizontal || p.flipVertical)) ||
        (entry == "sharpen" && p.sharpen > 0.0f) || (entry == "watermark" && !p.watermarkPath.empty());
    if (changes) return true;
  }
  return false;
}

// Cuts the largest frame of ratio cropRatio (width / height), shortening one side only. For 1920 ×
// 1080 and ratio 1, 1 < 1.78 gives a width of 1080, and cropX 0.5 puts x at (1920 − 1080) × 0.5 =
// 420. Ratio 2 keeps the width and gives a height of 960. The std::min calls stop float rounding
// from exceeding the image.
CropRect crop_rect(std::uint32_t w, std::uint32_t h, const Pipeline& p) {
  const float r = p.cropRatio;
  std::uint32_t cw = w, ch = h;
  if (r < static_cast<float>(w) / static_cast<float>(h)) {
    cw = std::min(w, sat_round_at_least_one(static_cast<float>(h) * r));
  } else {
    ch = std::min(h, sat_round_at_least_one(static_cast<float>(w) / r));
  }
  const std::uint32_t x = sat_round(static_cast<float>(w - cw) * p.cropX);
  const std::uint32_t y = sat_round(static_cast<float>(h - ch) * p.cropY);
  return CropRect{x, y, cw, ch};
}

DecodedImage crop_operation(DecodedImage image, const Pipeline& p) {
  if (!p.crop) return image;
  const CropRect rect = crop_rect(image.width, image.height, p);
  return crop_image(image, rect.x, rect.y, rect.width, rect.height);
}

std::expected<std::optional<ResizePlan>, std::string> plan_resize(std::uint32_t w, std::uint32_t h,
                                                                  const Pipeline& p) {
  if (!p.resize) return std::nullopt;
  const std::uint32_t W = p.maxWidth, H = p.maxHeight;
  // Multiplied in 64 bits, because 65536 × 65536 would wrap to 0 in 32.
  const bool box_too_large = std::uint64_t{W} * H > kMaxResizeBox;
  std::uint32_t tw = W, th = H;
  if (p.allowUpscale) {
    if (box_too_large) return std::unexpected(std::string(kResizeTooLarge));
  } else {
    // Tested before the box size, so an image that already fits is left alone even when the box is
    // too large or the fit mode is unknown.
    if (w <= W && h <= H) return std::nullopt;
    if (box_too_large) return std::unexpected(std::string(kResizeTooLarge));
    // Each side of the target is capped on its own: 4000 × 1000 in a 2000 × 2000 box gets the
    // target 2000 × 1000.
    tw = std::min(w, W);
    th = std::min(h, H);
  }
  if (p.resizeFit == "contain") {
    const FitSize size = fit_inside(w, h, tw, th);
    return ResizePlan{tw, th, size.width, size.height, ResizePlan::Mode::Contain};
  }
  if (p.resizeFit == "cover") {
    // The larger factor makes both sides reach the target. With 4000 × 1000 and target 2000 ×
    // 1000, f = max(0.5, 1) = 1, so the resample size stays 4000 × 1000 and finish_resize cuts the
    // width.
    const double f = std::max(static_cast<double>(tw) / w, static_cast<double>(th) / h);
    auto side = [f](std::uint32_t v) {
      // The clamp comes before the cast, since converting a double outside the range of uint32 is
      // undefined.
      return static_cast<std::uint32_t>(std::clamp(std::round(v * f), 1.0, 4294967295.0));
    };
    return ResizePlan{tw, th, side(w), side(h), ResizePlan::Mode::Cover};
  }
  if (p.resizeFit == "stretch") return ResizePlan{tw, th, tw, th, ResizePlan::Mode::Stretch};
  return std::unexpected(std::string(kInvalidResizeMode));
}

std::expected<DecodedImage, std::string> resize_operation(DecodedImage image, const Pipeline& p) {
  VELMORA_TRY(auto planned, plan_resize(image.width, image.height, p));
  if (!planned || !resamples(*planned, image.width, image.height)) return image;
  const ResampleFilter filter = filter_from_interpolation(p.interpolation).value_or(ResampleFilter::Lanczos3);
  const ResizePlan& plan = *planned;
  return finish_resize(resize_exact(image, plan.resample_w, plan.resample_h, filter), plan);
}

// "cover" must go on even when the resample size equals the image, because finish_resize may still
// have to cut it.
bool resamples(const ResizePlan& plan, std::uint32_t w, std::uint32_t h) {
  // "contain" onto the same size: an unchanged copy
  return plan.mode != ResizePlan::Mode::Contain || plan.resample_w != w || plan.resample_h != h;
}

DecodedImage finish_resize(DecodedImage scaled, const ResizePlan& plan) {
  if (plan.mode != ResizePlan::Mode::Cover) return scaled;
  const std::uint32_t nw = plan.resample_w, nh = plan.resample_h, tw = plan.target_w, th = plan.target_h;
  // Compares the two aspect ratios by cross-multiplying in 64 bits, with no division. At most one
  // offset is non-zero: 4000 × 1000 cut to 2000 × 1000 starts at x = 1000. With an odd surplus the
  // extra pixel is lost on the right or at the bottom.
  const bool wider = std::uint64_t{nw} * th > std::uint64_t{tw} * nh;
  const std::uint32_t x = wider && nw > tw ? (nw - tw) / 2 : 0;
  const std::uint32_t y = !wider && nh > th ? (nh - th) / 2 : 0;
  return crop_image(scaled, x, y, tw, th);
}

// Brightness and contrast come first and keep the sample type. adjust_colour reduces the image to
// 8-bit RGBA, so it is called only if one of its three settings is not neutral; otherwise a 16-bit
// image stays 16-bit.
DecodedImage color_operation(DecodedImage image, const Pipeline& p) {
  if (p.brightness != 0) image = brighten(image, p.brightness);
  if (p.contrast != 0.0f) image = adjust_contrast(image, p.contrast);
  if (p.saturation != 0.0f || p.gamma != 1.0f || p.exposure != 0.0f)
    image = adjust_colour(image, p.saturation, p.gamma, p.exposure);
  return image;
}

DecodedImage rotate_operation(DecodedImage image, const Pipeline& p) {
  switch (p.rotation) {
    case 90: image = rotate90(image); break;
    case 180: image = rotate180(image); break;
    case 270: image = rotate270(image); break;
    default: break;
  }
  // The flips follow the turn and so act on the axes of the turned image; swapping the two steps
  // would change the result at 90 and 270 degrees.
  return flips(std::move(image), p);
}

std::expected<DecodedImage, std::string> run_operation(std::string_view name, DecodedImage image,
                                                       const Pipeline& p,
                                                       std::span<const std::string> later) {
  if (name == "ai") return ai_operation(std::move(image), p);
  if (name == "crop") return crop_operation(std::move(image), p);
  if (name == "flip") return flips(std::move(image), p);
  if (name == "color") return color_operation(std::move(image), p);
  if (name == "resize") return resize_operation(std::move(image), p);
  if (name == "rotate") return rotate_operation(std::move(image), p);
  if (name == "sharpen") {
    if (p.sharpen > 0.0f) return unsharp_mask(image, p.sharpen, p.sharpenThreshold);
    return image;  // moved, not copied
  }
  if (name == "convert") return convert_operation(std::move(image), p, later);
  if (name == "watermark") return watermark_operation(std::move(image), p);
  // Unrecognised names end here as well and leave the image unchanged without an error.
  return image;  // "metadata": handled by the encoding
}

std::expected<DecodedImage, std::string> load_overlay_image(const std::string& path) {
  return decode_file(path, DecodeLimits{4096, 4096, kOverlayAlloc});
}

}  // namespace velmora::engine
