#include "core/engine/render.h"

#include <algorithm>
#include <cmath>
#include <set>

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

// Steps 4 to 13, once the input is open and its format is known.
std::expected<DecodedImage, std::string> render_input(ImageInput input, const Pipeline& pipeline) {
  const RuntimeOptions runtime = pipeline.runtime ? *pipeline.runtime : default_runtime_options();
  if (auto ok = validate_runtime_options(runtime); !ok) return std::unexpected(ok.error());
  const DecodeLimits limits{kMaxSide, kMaxSide, decode_budget(runtime.memoryMb, pipeline.workers)};
  auto decoder = Decoder::create(std::move(input), limits);
  if (!decoder) return std::unexpected(decoder.error());
  std::optional<std::uint16_t> orientation;
  if (runtime.preserveOrientation) {
    if (auto o = decoder->orientation()) orientation = *o;
  }
  auto image = decoder->decode();
  if (!image) return std::unexpected(image.error());
  if (orientation) *image = apply_orientation(std::move(*image), *orientation);
  if (auto ok = check_operation_settings(pipeline); !ok) return std::unexpected(ok.error());
  return run_operation_list(std::move(*image), pipeline);
}

std::expected<void, std::string> check_group_a(const Pipeline& p) {
  if (p.maxWidth == 0 || p.maxHeight == 0 || p.quality < 1 || p.quality > 100)
    return std::unexpected("Nieprawidłowe parametry");
  return {};
}

}  // namespace

std::uint64_t decode_budget(std::uint64_t memoryMb, std::uint64_t workers) {
  if (memoryMb == 0) return 536870912;
  const std::uint64_t share = memoryMb * 1048576 / std::max<std::uint64_t>(workers, 1);
  return std::max<std::uint64_t>(share / 4, 1048576);
}

std::expected<void, std::string> check_operation_settings(const Pipeline& p) {
  const bool b = (p.rotation == 0 || p.rotation == 90 || p.rotation == 180 || p.rotation == 270) &&
                 p.brightness >= -100 && p.brightness <= 100 && in_range(p.contrast, -100.0f, 100.0f) &&
                 in_range(p.sharpen, 0.0f, 5.0f) && in_range(p.watermarkOpacity, 0.0f, 1.0f);
  if (!b) return std::unexpected("Nieprawidłowe parametry operacji");
  for (float v : {p.watermarkX, p.watermarkY, p.aiX, p.aiY, p.aiOpacity, p.cropX, p.cropY}) {
    if (!in_range(v, 0.0f, 1.0f)) return std::unexpected("Invalid position or opacity");
  }
  const bool d = in_range(p.cropRatio, 0.01f, 100.0f) && in_range(p.gamma, 0.1f, 3.0f) &&
                 in_range(p.saturation, -100.0f, 100.0f) && in_range(p.exposure, -5.0f, 5.0f) &&
                 in_range(p.watermarkScale, 0.01f, 1.0f) && in_range(p.aiScale, 0.01f, 1.0f) &&
                 p.sharpenThreshold >= 0 && p.sharpenThreshold <= 255;
  if (!d) return std::unexpected("Invalid operation settings");
  if (!filter_from_interpolation(p.interpolation)) return std::unexpected("Invalid interpolation");
  return {};
}

const std::vector<std::string>& effective_order(const Pipeline& pipeline, std::vector<std::string>& storage) {
  if (!pipeline.operationOrder.empty()) return pipeline.operationOrder;
  storage = default_operation_order();
  return storage;
}

std::expected<DecodedImage, std::string> run_operation_list(DecodedImage image, const Pipeline& pipeline) {
  std::vector<std::string> defaults;
  const std::vector<std::string>& list = effective_order(pipeline, defaults);
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string& entry = list[i];
    if (!seen.insert(entry).second) return std::unexpected("Operacje nie mogą się powtarzać");
    if (!is_known_operation(entry)) return std::unexpected("Nieznana operacja: " + entry);
    auto next =
        run_operation(entry, std::move(image), pipeline, std::span<const std::string>(list).subspan(i + 1));
    if (!next) return std::unexpected(next.error());
    image = std::move(*next);
  }
  return image;
}

std::expected<DecodedImage, std::string> render_image(const std::string& path, const Pipeline& pipeline) {
  if (auto ok = check_group_a(pipeline); !ok) return std::unexpected(ok.error());
  auto input = open_image_file(path);
  if (!input) return std::unexpected(input.error());
  if (auto ok = detect_format(*input); !ok) return std::unexpected(ok.error());
  try {
    return render_input(std::move(*input), pipeline);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(kMemoryLimitExceeded));
  }
}

std::expected<DecodedImage, std::string> render_image_bytes(std::span<const std::uint8_t> bytes,
                                                            const Pipeline& pipeline) {
  if (auto ok = check_group_a(pipeline); !ok) return std::unexpected(ok.error());
  ImageInput input = image_input_from_span(bytes);
  if (auto ok = detect_format(input); !ok) return std::unexpected(ok.error());
  try {
    return render_input(std::move(input), pipeline);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(kMemoryLimitExceeded));
  }
}

}  // namespace velmora::engine
