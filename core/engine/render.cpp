#include "core/engine/render.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "core/base/status_macros.h"
#include "core/engine/codecs/colour_profile.h"
#include "core/engine/messages.h"
#include "core/engine/metadata_rules.h"
#include "core/engine/operations.h"
#include "core/engine/ops/geometry.h"
#include "core/engine/ops/to_srgb.h"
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

bool color_changes_layout(const Pipeline& p) {
  return p.saturation != 0.0f || p.gamma != 1.0f || p.exposure != 0.0f;
}

// The entries before "resize" when each of them changes no pixel, changes each pixel on its own
// ("color") or cuts a frame ("crop"): what can be done to a source decoded at a smaller size, or
// row by row, before it is resampled.
struct BeforeResize {
  std::size_t resize_index;         // of "resize" in the operation list
  std::set<std::string_view> seen;  // the entries up to "resize" and it
  bool color = false;               // "color" comes first and changes pixels, each on its own
  bool crop = false;                // "crop" comes first and cuts a frame
};

std::optional<BeforeResize> plan_before_resize(const Pipeline& p, const std::vector<std::string>& list) {
  BeforeResize plan{list.size(), {}};
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string& entry = list[i];
    if (!is_known_operation(entry) || !plan.seen.insert(entry).second) return std::nullopt;
    const std::span<const std::string> self = std::span<const std::string>(list).subspan(i, 1);
    if (entry == "resize") {
      plan.resize_index = i;
      return plan;
    }
    if (entry == "color") {
      plan.color = later_operation_changes_pixels(self, p);
    } else if (entry == "crop") {
      plan.crop = p.crop;
    } else if (entry == "convert" ? p.convert && later_operation_changes_pixels(
                                                     std::span<const std::string>(list).subspan(i + 1), p)
                                  : later_operation_changes_pixels(self, p)) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// How a render goes when "resize" can take the source decoded smaller or row by row (a JPEG, or a
// TIFF whose strips are read a row at a time): the entries before it, the frame and size it
// resamples from (in the pixels of the whole upright image), its plan, and the factor the decode
// shrinks by (1 for a TIFF).
struct ShrinkPlan {
  BeforeResize before;
  CropRect frame;
  ResizePlan resize;
  unsigned factor;
};

// A plan when the source decodes row by row, the operations before "resize" allow it and the
// resize resamples to another size. Every setting must pass its check, else the whole decode comes
// first and reports what it reports. A TIFF with alpha is weighed by it over the whole image, and
// one of wider samples turned by its orientation could sum them in another order: both are
// decoded whole.
std::optional<ShrinkPlan> plan_shrink(ImageFormat format, bool decodes_rows, const ImageHeader& header,
                                      std::optional<std::uint16_t> orientation, const Pipeline& p,
                                      const std::vector<std::string>& list) {
  if (!decodes_rows || !check_operation_settings(p)) return std::nullopt;
  const bool jpeg = format == ImageFormat::Jpeg;
  if (!jpeg && (has_alpha(header.layout) ||
                (sample_type(header.layout) != SampleType::U8 && orientation.value_or(1) != 1)))
    return std::nullopt;
  auto before = plan_before_resize(p, list);
  if (!before) return std::nullopt;
  const bool turned = orientation && *orientation >= 5 && *orientation <= 8;
  const std::uint32_t w = turned ? header.height : header.width;
  const std::uint32_t h = turned ? header.width : header.height;
  const CropRect frame = before->crop ? crop_rect(w, h, p) : CropRect{0, 0, w, h};
  auto resize = plan_resize(frame.width, frame.height, p);
  if (!resize || !*resize) return std::nullopt;
  if ((*resize)->resample_w == frame.width && (*resize)->resample_h == frame.height) return std::nullopt;
  return ShrinkPlan{
      std::move(*before), frame, **resize,
      jpeg ? jpeg_shrink_factor(frame.width, frame.height, (*resize)->resample_w, (*resize)->resample_h) : 1};
}

// The window of a source decoded at 1/factor that holds the frame: a decoded pixel covers factor
// pixels of the whole image on each axis, and the orientation may have turned the partial pixels
// at the stored image's right and bottom ends to the start of an axis.
std::pair<ResampleWindow, ResampleWindow> shrunk_windows(const ImageHeader& stored, std::uint16_t orientation,
                                                         const ShrinkPlan& plan) {
  const double r = plan.factor;
  const double slack_x = std::ceil(stored.width / r) - stored.width / r;
  const double slack_y = std::ceil(stored.height / r) - stored.height / r;
  double ox = 0.0, oy = 0.0;
  switch (orientation) {
    case 2: ox = slack_x; break;
    case 3: ox = slack_x, oy = slack_y; break;
    case 4: oy = slack_y; break;
    case 6: ox = slack_y; break;
    case 7: ox = slack_y, oy = slack_x; break;
    case 8: oy = slack_x; break;
    default: break;
  }
  return {ResampleWindow{ox + plan.frame.x / r, plan.frame.width / r},
          ResampleWindow{oy + plan.frame.y / r, plan.frame.height / r}};
}

// Resized CMYK inks (4 bytes a pixel) through their conversion, to RGB.
DecodedImage inks_to_srgb(const DecodedImage& inks, const ColourTransform& to_srgb) {
  DecodedImage rgb = make_image(inks.width, inks.height, PixelLayout::Rgb8);
  for (std::uint32_t y = 0; y < inks.height; ++y) {
    to_srgb.run(inks.pixels.data() + y * inks.row_bytes(), rgb.pixels.data() + y * rgb.row_bytes(),
                inks.width);
  }
  return rgb;
}

// Decodes the source row by row (at 1/factor) through the operations before "resize" into the
// resampler, which turns the rows upright and cuts the frame from them as they come and holds only
// the rows its passes need, then runs the rest of the list on the resized image.
std::expected<DecodedImage, std::string> render_by_rows(Decoder& decoder, ShrinkPlan plan,
                                                        std::uint16_t orientation, const Pipeline& p,
                                                        const std::vector<std::string>& list) {
  // A CMYK photo's inks are resized as they are and converted after, where fewer pixels are left;
  // unless "color" comes first, which works on RGB.
  std::optional<Decoder::InkRows> inks;
  if (!plan.before.color) {
    VELMORA_TRY(inks, decoder.decode_ink_rows(plan.factor));
  }
  RowSource rows;
  if (inks) {
    rows = std::move(inks->rows);
  } else {
    VELMORA_TRY(rows, decoder.decode_rows(plan.factor));
  }
  const ImageHeader header = decoder.reduced_header(plan.factor);
  const PixelLayout layout =
      inks || (plan.before.color && color_changes_layout(p)) ? PixelLayout::Rgba8 : header.layout;
  if (plan.before.color) {
    rows = [&p, header, source = std::move(rows)](std::uint8_t* dst,
                                                  std::uint32_t count) -> std::expected<void, std::string> {
      DecodedImage band = make_image(header.width, count, header.layout);
      VELMORA_RETURN_IF_ERROR(source(band.pixels.data(), count));
      band = color_operation(std::move(band), p);
      std::memcpy(dst, band.pixels.data(), band.pixels.size());
      return {};
    };
  }
  const ResampleFilter filter = filter_from_interpolation(p.interpolation).value_or(ResampleFilter::Lanczos3);
  UprightAxis x{plan.frame.x, plan.frame.width, {0.0, static_cast<double>(plan.frame.width)}};
  UprightAxis y{plan.frame.y, plan.frame.height, {0.0, static_cast<double>(plan.frame.height)}};
  if (plan.factor > 1) {
    // The frame's windows on the whole smaller decode, whose pixels straddle the frame's edges.
    const bool turned = orientation >= 5 && orientation <= 8;
    const auto [wx, wy] = shrunk_windows(decoder.header(), orientation, plan);
    x = UprightAxis{0, turned ? header.height : header.width, wx};
    y = UprightAxis{0, turned ? header.width : header.height, wy};
  }
  VELMORA_TRY(auto scaled,
              resize_upright_rows(header.width, header.height, layout, rows, orientation, x, y,
                                  plan.resize.resample_w, plan.resize.resample_h, filter, !inks));
  if (inks) scaled = inks_to_srgb(scaled, *inks->to_srgb);
  return walk_operations(finish_resize(std::move(scaled), plan.resize), p, list, plan.before.resize_index + 1,
                         plan.before.seen);
}

// The profile whose pixels the render brings to sRGB after its operations: the source's RGB profile
// when the output does not keep it, or its grey profile, which no output keeps (those that keep a
// profile write RGB). A profile of another colour space than the source's pixels (grey on RGB, RGB
// on grey or CMYK) is ignored; CMYK sources are converted as they are decoded. Metadata that cannot be
// read converts nothing, as the decode may still succeed; a profile past the limits fails the render.
// The decoder's profile is the copy that the files carrying it share, and the cache's entry, which
// the render holds, holds that copy or its cut: files that share a large profile hold it once.
std::expected<std::shared_ptr<CachedProfile>, std::string> profile_to_convert(Decoder& decoder,
                                                                              const RuntimeOptions& runtime) {
  if (decoder.header().cmyk) {
    VELMORA_RETURN_IF_ERROR(decoder.icc_profile());  // a profile past the limits fails here too
    return nullptr;
  }
  VELMORA_TRY(const ProfileBytes profile, decoder.icc_profile());
  if (!profile) return nullptr;
  const bool grey_source = channel_count(decoder.header().layout) <= 2;
  switch (profile_space(*profile)) {
    case ProfileSpace::Rgb:
      if (grey_source || keeps_color_profile(runtime)) return nullptr;
      break;
    case ProfileSpace::Grey:
      if (!grey_source) return nullptr;
      break;
    default: return nullptr;
  }
  std::shared_ptr<CachedProfile> cached = cache_profile(profile);
  // Built now, before the pixels are decoded, rather than beside them at the end (the layout the
  // render ends in is the decoder's, as a rule).
  (void)srgb_conversion(cached, decoder.header().layout);
  return cached;
}

// Once the input is open and its format is known: the runtime options, decoding under their limits,
// the orientation, the operation settings, the operation list and the output's colours.
std::expected<DecodedImage, std::string> render_input(ImageInput input, const Pipeline& pipeline) {
  const RuntimeOptions runtime = pipeline.runtime ? *pipeline.runtime : default_runtime_options();
  VELMORA_RETURN_IF_ERROR(validate_runtime_options(runtime));
  const DecodeLimits limits{kMaxSide, kMaxSide, decode_budget(runtime.memoryMb, pipeline.workers)};
  VELMORA_TRY(auto decoder, Decoder::create(std::move(input), limits));
  std::optional<std::uint16_t> orientation;
  if (runtime.preserveOrientation) {
    if (auto o = decoder.orientation()) orientation = *o;
  }
  VELMORA_TRY(const std::shared_ptr<CachedProfile> profile, profile_to_convert(decoder, runtime));
  std::vector<std::string> defaults;
  const std::vector<std::string>& list = effective_order(pipeline, defaults);
  DecodedImage image;
  if (auto plan = plan_shrink(decoder.format(), decoder.decodes_rows(), decoder.header(), orientation,
                              pipeline, list)) {
    VELMORA_TRY(image, render_by_rows(decoder, std::move(*plan), orientation.value_or(1), pipeline, list));
  } else {
    VELMORA_TRY(image, decoder.decode());
    if (orientation) image = apply_orientation(std::move(image), *orientation);
    VELMORA_RETURN_IF_ERROR(check_operation_settings(pipeline));
    VELMORA_TRY(image, run_operation_list(std::move(image), pipeline));
  }
  if (profile) image = convert_to_srgb(std::move(image), profile);
  return image;
}

// Whether every entry of the list leaves a width × height image's pixels as they are or changes each
// on its own ("color"), so that rows pass through it as they are decoded; then whether "color"
// changes any.
std::optional<bool> rows_pass_operations(const Pipeline& p, const std::vector<std::string>& list,
                                         std::uint32_t width, std::uint32_t height) {
  std::set<std::string_view> seen;
  bool color = false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string& entry = list[i];
    if (!is_known_operation(entry) || !seen.insert(entry).second) return std::nullopt;
    const std::span<const std::string> self = std::span<const std::string>(list).subspan(i, 1);
    if (entry == "color") {
      color = later_operation_changes_pixels(self, p);
    } else if (entry == "resize") {
      auto planned = plan_resize(width, height, p);
      if (!planned || (*planned && resamples(**planned, width, height))) return std::nullopt;
    } else if (entry == "convert" ? p.convert && later_operation_changes_pixels(
                                                     std::span<const std::string>(list).subspan(i + 1), p)
                                  : later_operation_changes_pixels(self, p)) {
      return std::nullopt;
    }
  }
  return color;
}

// The size limits and the quality, checked before the source is opened.
std::expected<void, std::string> check_size_and_quality(const Pipeline& p) {
  if (p.maxWidth == 0 || p.maxHeight == 0 || p.quality < 1 || p.quality > 100)
    return std::unexpected(std::string(kInvalidParameters));
  return {};
}

}  // namespace

unsigned jpeg_shrink_factor(std::uint32_t width, std::uint32_t height, std::uint32_t resample_w,
                            std::uint32_t resample_h) {
  // width / r >= 1.5 × resample_w, in integers
  const std::uint64_t w = resample_w, h = resample_h;
  for (unsigned r : {8u, 4u, 2u}) {
    if (2 * std::uint64_t{width} >= 3 * r * w && 2 * std::uint64_t{height} >= 3 * r * h) return r;
  }
  return 1;
}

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
  return plan_shrink(format, format == ImageFormat::Jpeg, header, orientation, pipeline,
                     effective_order(pipeline, defaults))
      .has_value();
}

std::optional<ImageRows> render_image_rows(const std::string& path, const Pipeline& pipeline) {
  try {
    if (!check_size_and_quality(pipeline)) return std::nullopt;
    auto input = open_image_file(path);
    if (!input || !detect_format(*input) || input->format != ImageFormat::Jpeg) return std::nullopt;
    const RuntimeOptions runtime = pipeline.runtime ? *pipeline.runtime : default_runtime_options();
    if (!validate_runtime_options(runtime)) return std::nullopt;
    const DecodeLimits limits{kMaxSide, kMaxSide, decode_budget(runtime.memoryMb, pipeline.workers)};
    auto created = Decoder::create(std::move(*input), limits);
    if (!created || created->header().cmyk || !created->decodes_rows()) return std::nullopt;
    // Behind a pointer that the rows share, as they read through it while they are asked for.
    auto decoder = std::make_shared<Decoder>(std::move(*created));
    std::uint16_t orientation = 1;
    if (runtime.preserveOrientation) {
      if (auto o = decoder->orientation(); o && *o) orientation = **o;
    }
    if (!check_operation_settings(pipeline)) return std::nullopt;
    ImageHeader header = decoder->header();
    if (orientation >= 5 && orientation <= 8) std::swap(header.width, header.height);
    std::vector<std::string> defaults;
    const auto color =
        rows_pass_operations(pipeline, effective_order(pipeline, defaults), header.width, header.height);
    if (!color) return std::nullopt;
    auto profile = profile_to_convert(*decoder, runtime);
    if (!profile) return std::nullopt;
    RowSource upright;
    if (orientation == 1) {
      auto decoded = decoder->decode_rows(1);
      if (!decoded) return std::nullopt;
      upright = [decoder, source = std::move(*decoded)](std::uint8_t* dst, std::uint32_t count) {
        return source(dst, count);
      };
    } else {
      // Turned by the orientation: the stored image is decoded whole and its rows are taken turned
      // from it, so that no turned copy is made beside it.
      auto decoded = decoder->decode();
      if (!decoded) return std::nullopt;
      auto stored = std::make_shared<const DecodedImage>(std::move(*decoded));
      auto next = std::make_shared<std::uint32_t>(0);
      upright = [stored, next, orientation](std::uint8_t* dst,
                                            std::uint32_t count) -> std::expected<void, std::string> {
        oriented_rows(*stored, orientation, *next, count, dst);
        *next += count;
        return {};
      };
    }
    ImageRows out{header.width, header.height, header.layout, {}};
    if (!*color && !*profile) {
      out.rows = std::move(upright);
      return out;
    }
    // What the operations make of a pixel's layout ("color" may add alpha).
    if (*color) out.layout = color_operation(make_image(1, 1, header.layout), pipeline).layout;
    out.rows = [source = std::move(upright), p = pipeline, color = *color, profile = *profile, header](
                   std::uint8_t* dst, std::uint32_t count) -> std::expected<void, std::string> {
      DecodedImage band = make_image(header.width, count, header.layout);
      VELMORA_RETURN_IF_ERROR(source(band.pixels.data(), count));
      if (color) band = color_operation(std::move(band), p);
      if (profile) band = convert_to_srgb(std::move(band), profile);
      std::memcpy(dst, band.pixels.data(), band.pixels.size());
      return {};
    };
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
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
