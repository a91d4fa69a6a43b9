#include "core/engine/render.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "core/base/status_macros.h"
#include "core/engine/messages.h"
#include "core/engine/operations.h"
#include "core/engine/ops/geometry.h"
#include "core/engine/runtime_options.h"

namespace velmora::engine {

namespace {

constexpr std::uint32_t kMaxSide = 30000;

bool in_range(float v, float lo, float hi) {
  return std::isfinite(v) && v >= lo && v <= hi;
}

bool is_known_operation(std::string_view name) {
  static constexpr std::string_view kNames[] = {"ai",     "crop",    "flip",    "color",    "resize",
                                                "rotate", "sharpen", "convert", "metadata", "watermark"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

const std::vector<std::string>& effective_order(const Pipeline& pipeline, std::vector<std::string>& storage) {
  if (!pipeline.operationOrder.empty()) return pipeline.operationOrder;
  storage = default_operation_order();
  return storage;
}

// Walks list[from..] over `image`; `seen` holds the entries met before.
std::expected<DecodedImage, std::string> walk_operations(DecodedImage image, const Pipeline& pipeline,
                                                         const std::vector<std::string>& list,
                                                         std::size_t from, std::set<std::string_view>& seen) {
  for (std::size_t i = from; i < list.size(); ++i) {
    const std::string& entry = list[i];
    if (!seen.insert(entry).second) return std::unexpected(std::string(kRepeatedOperations));
    if (!is_known_operation(entry)) return std::unexpected(unknown_operation(entry));
    VELMORA_TRY(image, run_operation(entry, std::move(image), pipeline,
                                     std::span<const std::string>(list).subspan(i + 1)));
  }
  return image;
}

// How a render goes when the source is decoded row by row into the resampler.
struct RowPlan {
  std::size_t resize_index;           // of "resize" in the operation list
  std::set<std::string_view> before;  // the entries before it
  bool color_first;                   // "color" comes before "resize" and changes pixels, each on its own
  PixelLayout layout;                 // of the rows the resampler takes
  ResizePlan resize;
};

bool color_changes_layout(const Pipeline& p) {
  return p.saturation != 0.0f || p.gamma != 1.0f || p.exposure != 0.0f;
}

// A plan when the result is the same as decoding the whole image first: the orientation changes
// nothing, every setting passes its check (else the whole decode comes first and reports what it
// reports), the entries before "resize" are recognised, met once, and either change no pixel or
// ("color") each pixel on its own, and the resize resamples to another size.
std::optional<RowPlan> plan_rows(ImageFormat format, const ImageHeader& header,
                                 std::optional<std::uint16_t> orientation, const Pipeline& p,
                                 const std::vector<std::string>& list) {
  if (format != ImageFormat::Jpeg || (orientation && *orientation != 1)) return std::nullopt;
  if (!check_operation_settings(p)) return std::nullopt;
  RowPlan plan{list.size(), {}, false, header.layout, {}};
  for (std::size_t i = 0; i < list.size() && plan.resize_index == list.size(); ++i) {
    const std::string& entry = list[i];
    if (!is_known_operation(entry) || !plan.before.insert(entry).second) return std::nullopt;
    const std::span<const std::string> rest = std::span<const std::string>(list).subspan(i + 1);
    if (entry == "resize") {
      plan.before.erase(entry);
      plan.resize_index = i;
    } else if (entry == "color") {
      plan.color_first = later_operation_changes_pixels(std::span<const std::string>(list).subspan(i, 1), p);
      if (plan.color_first && color_changes_layout(p)) plan.layout = PixelLayout::Rgba8;
    } else if (entry == "convert"
                   ? p.convert && later_operation_changes_pixels(rest, p)
                   : later_operation_changes_pixels(std::span<const std::string>(list).subspan(i, 1), p)) {
      return std::nullopt;
    }
  }
  if (plan.resize_index == list.size()) return std::nullopt;
  auto resize = plan_resize(header.width, header.height, p);
  if (!resize || !*resize) return std::nullopt;
  plan.resize = **resize;
  if (plan.resize.resample_w == header.width && plan.resize.resample_h == header.height) return std::nullopt;
  return plan;
}

// Decodes the source row by row through the operations before "resize" into the resampler, then
// runs the rest of the list on the resized image.
std::expected<DecodedImage, std::string> render_by_rows(Decoder& decoder, RowPlan plan, const Pipeline& p,
                                                        const std::vector<std::string>& list) {
  VELMORA_TRY(auto decoded, decoder.decode_rows());
  const ImageHeader& header = decoder.header();
  RowSource rows = std::move(decoded);
  if (plan.color_first) {
    rows = [&p, &header, source = std::move(rows)](std::uint8_t* dst,
                                                   std::uint32_t count) -> std::expected<void, std::string> {
      DecodedImage band = make_image(header.width, count, header.layout);
      VELMORA_RETURN_IF_ERROR(source(band.pixels.data(), count));
      band = color_operation(std::move(band), p);
      std::memcpy(dst, band.pixels.data(), band.pixels.size());
      return {};
    };
  }
  const ResampleFilter filter = filter_from_interpolation(p.interpolation).value_or(ResampleFilter::Lanczos3);
  VELMORA_TRY(auto scaled, resize_exact_rows(header.width, header.height, plan.layout, rows,
                                             plan.resize.resample_w, plan.resize.resample_h, filter));
  return walk_operations(finish_resize(std::move(scaled), plan.resize), p, list, plan.resize_index + 1,
                         plan.before);
}

// Once the input is open and its format is known: the runtime options, decoding under their limits,
// the orientation, the operation settings and the operation list.
std::expected<DecodedImage, std::string> render_input(ImageInput input, const Pipeline& pipeline) {
  const RuntimeOptions runtime = pipeline.runtime ? *pipeline.runtime : default_runtime_options();
  VELMORA_RETURN_IF_ERROR(validate_runtime_options(runtime));
  const DecodeLimits limits{kMaxSide, kMaxSide, decode_budget(runtime.memoryMb, pipeline.workers)};
  VELMORA_TRY(auto decoder, Decoder::create(std::move(input), limits));
  std::optional<std::uint16_t> orientation;
  if (runtime.preserveOrientation) {
    if (auto o = decoder.orientation()) orientation = *o;
  }
  std::vector<std::string> defaults;
  const std::vector<std::string>& list = effective_order(pipeline, defaults);
  if (auto plan = plan_rows(decoder.format(), decoder.header(), orientation, pipeline, list))
    return render_by_rows(decoder, std::move(*plan), pipeline, list);
  VELMORA_TRY(auto image, decoder.decode());
  if (orientation) image = apply_orientation(std::move(image), *orientation);
  VELMORA_RETURN_IF_ERROR(check_operation_settings(pipeline));
  return run_operation_list(std::move(image), pipeline);
}

// The size limits and the quality, checked before the source is opened.
std::expected<void, std::string> check_size_and_quality(const Pipeline& p) {
  if (p.maxWidth == 0 || p.maxHeight == 0 || p.quality < 1 || p.quality > 100)
    return std::unexpected(std::string(kInvalidParameters));
  return {};
}

}  // namespace

std::uint64_t decode_budget(std::uint64_t memoryMb, std::uint64_t workers) {
  if (memoryMb == 0) return 536870912;
  const std::uint64_t share = memoryMb * 1048576 / std::max<std::uint64_t>(workers, 1);
  return std::max<std::uint64_t>(share / 4, 1048576);
}

std::expected<void, std::string> check_operation_settings(const Pipeline& p) {
  const bool values_ok = (p.rotation == 0 || p.rotation == 90 || p.rotation == 180 || p.rotation == 270) &&
                         p.brightness >= -100 && p.brightness <= 100 &&
                         in_range(p.contrast, -100.0f, 100.0f) && in_range(p.sharpen, 0.0f, 5.0f) &&
                         in_range(p.watermarkOpacity, 0.0f, 1.0f);
  if (!values_ok) return std::unexpected(std::string(kInvalidOperationParameters));
  for (float v : {p.watermarkX, p.watermarkY, p.aiX, p.aiY, p.aiOpacity, p.cropX, p.cropY}) {
    if (!in_range(v, 0.0f, 1.0f)) return std::unexpected(std::string(kInvalidPositionOrOpacity));
  }
  const bool settings_ok = in_range(p.cropRatio, 0.01f, 100.0f) && in_range(p.gamma, 0.1f, 3.0f) &&
                           in_range(p.saturation, -100.0f, 100.0f) && in_range(p.exposure, -5.0f, 5.0f) &&
                           in_range(p.watermarkScale, 0.01f, 1.0f) && in_range(p.aiScale, 0.01f, 1.0f) &&
                           p.sharpenThreshold >= 0 && p.sharpenThreshold <= 255;
  if (!settings_ok) return std::unexpected(std::string(kInvalidOperationSettings));
  if (!filter_from_interpolation(p.interpolation)) return std::unexpected(std::string(kInvalidInterpolation));
  return {};
}

std::expected<DecodedImage, std::string> run_operation_list(DecodedImage image, const Pipeline& pipeline) {
  std::vector<std::string> defaults;
  std::set<std::string_view> seen;
  return walk_operations(std::move(image), pipeline, effective_order(pipeline, defaults), 0, seen);
}

bool renders_by_rows(ImageFormat format, const ImageHeader& header, std::optional<std::uint16_t> orientation,
                     const Pipeline& pipeline) {
  std::vector<std::string> defaults;
  return plan_rows(format, header, orientation, pipeline, effective_order(pipeline, defaults)).has_value();
}

std::expected<DecodedImage, std::string> render_image(const std::string& path, const Pipeline& pipeline) {
  VELMORA_RETURN_IF_ERROR(check_size_and_quality(pipeline));
  VELMORA_TRY(auto input, open_image_file(path));
  VELMORA_RETURN_IF_ERROR(detect_format(input));
  try {
    return render_input(std::move(input), pipeline);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(kMemoryLimitExceeded));
  }
}

std::expected<DecodedImage, std::string> render_image_bytes(std::span<const std::uint8_t> bytes,
                                                            const Pipeline& pipeline) {
  VELMORA_RETURN_IF_ERROR(check_size_and_quality(pipeline));
  ImageInput input = image_input_from_span(bytes);
  VELMORA_RETURN_IF_ERROR(detect_format(input));
  try {
    return render_input(std::move(input), pipeline);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(kMemoryLimitExceeded));
  }
}

}  // namespace velmora::engine
