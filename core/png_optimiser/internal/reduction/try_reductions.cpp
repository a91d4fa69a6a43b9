#include "core/png_optimiser/internal/reduction/try_reductions.h"

#include <vector>

#include "core/png_optimiser/internal/interlace.h"
#include "core/png_optimiser/internal/reduction/bit_depth.h"
#include "core/png_optimiser/internal/reduction/color.h"
#include "core/png_optimiser/internal/reduction/palette.h"

namespace velmora::png {
namespace {

// Images of at most this many bytes of samples have their palette expanded as a candidate even
// in quick evaluation.
constexpr std::size_t kSmallImageSamples = 64 << 10;

bool has_transparent_value(const ColorMode& mode) {
  return (mode.kind == ColorKind::Grayscale && mode.transparent_shade) ||
         (mode.kind == ColorKind::RGB && mode.transparent_color);
}

}  // namespace

SharedImage try_reductions(const SharedImage& image, const PngOptions& options,
                           const SharedDeadline& deadline, CandidateEvaluator& evaluator) {
  const bool cheap = options.quick_evaluation && options.deflate_level < 12;
  auto alive = [&] { return !deadline_passed(*deadline); };
  SharedImage current = image;

  // 1. Interlacing, before everything else.
  if (options.interlace != InterlaceChoice::Unchanged &&
      (options.interlace == InterlaceChoice::Adam7) != current->header.interlaced) {
    current = std::make_shared<const UnfilteredImage>(options.interlace == InterlaceChoice::Adam7
                                                          ? adam7_interlace(*current)
                                                          : adam7_deinterlace(*current));
  }
  // A transparent value beyond the depth is read differently by different decoders; any
  // reduction would settle that one way, so the pixels would change for some of them.
  if (!transparency_fits_depth(current->header)) return current;
  SharedImage baseline = current;
  SharedImage indexed;
  bool submitted = false;

  // 2-5. Reductions that never make the file worse.
  if (alive() && options.alpha_cleanup) {
    if (auto r = clear_transparent_pixels(*current)) current = r;
  }
  if (alive() && options.reduce_bit_depth) {
    if (auto r = reduce_16_to_8(*current, options.scale_16_to_8)) current = r;
  }
  if (alive() && options.reduce_color_type && options.reduce_to_grayscale) {
    if (auto r = rgb_to_gray(*current)) current = r;
  }
  if (alive() && options.reduce_bit_depth) {
    if (auto r = expand_depth_to_8(*current)) current = r;
  }
  // 6.
  baseline = current;

  // 7. Palette compaction and the luma sort.
  if (options.reduce_palette && alive()) {
    if (auto r = compact_palette(*current, options.alpha_cleanup)) {
      current = r;
      if (r->samples == baseline->samples) baseline = r;
    }
    if (auto r = sort_palette_luma(*current)) current = r;
    if (current != baseline && alive()) {
      pick_best_encoding(evaluator, current, "Indexed (luma sort)");
      submitted = true;
    }
  }

  // 8. Colour-type changes.
  if (options.reduce_color_type) {
    if (alive()) {
      if (auto r = drop_alpha_channel(*current, options.alpha_cleanup)) {
        current = r;
        const auto saved =
            static_cast<int64_t>(baseline->samples.size()) - static_cast<int64_t>(r->samples.size());
        if (has_transparent_value(r->header.color_mode) && saved < 1001) {
          evaluate_image(evaluator, r);
          submitted = true;
        } else {
          baseline = r;
        }
      }
    }
    // A small image is cheap to try both ways, and its palette (with tRNS) often costs more than
    // the grey or colour samples it stands for.
    if ((!cheap || current->samples.size() <= kSmallImageSamples) && alive()) {
      if (auto r = expand_palette(*current, options.reduce_to_grayscale, options.alpha_cleanup)) {
        evaluate_image(evaluator, r);
        submitted = true;
      }
    }
    if (alive()) {
      if (auto r = reduce_to_indexed(*current, options.reduce_to_grayscale)) {
        auto sorted = sort_palette_luma(*r);
        indexed = sorted ? sorted : r;
        if (current->samples.size() >= indexed->samples.size() + 20001) {
          baseline = indexed;
        } else {
          pick_best_encoding(evaluator, indexed, "Indexed (luma sort)");
          submitted = true;
        }
      }
    }
  }

  // 9. Adjacency-based palette orders.
  if (options.reduce_palette && !cheap) {
    std::vector<std::vector<Rgba>> tried;
    if (baseline->header.color_mode.kind == ColorKind::Indexed)
      tried.push_back(baseline->header.color_mode.palette);
    const SharedImage& source = indexed ? indexed : current;
    struct Sort {
      SharedImage (*fn)(const UnfilteredImage&);
      const char* description;
    };
    for (const Sort& sort : {Sort{sort_palette_battiato, "Indexed (battiato sort)"},
                             Sort{sort_palette_mzeng, "Indexed (mzeng sort)"}}) {
      if (!alive()) break;
      SharedImage r = sort.fn(*source);
      if (!r || r->header.color_mode.kind != ColorKind::Indexed) continue;
      bool seen = false;
      for (const auto& palette : tried) seen = seen || palette == r->header.color_mode.palette;
      if (seen) continue;
      tried.push_back(r->header.color_mode.palette);
      pick_best_encoding(evaluator, r, sort.description);
      submitted = true;
    }
  }

  // 10. Packing below 8 bits.
  if (options.reduce_bit_depth && alive()) {
    SharedImage packed = pack_bit_depth(*current);
    if (!(cheap && packed) && alive() && indexed) {
      if (auto r = pack_bit_depth(*indexed); r && (!packed || r->samples != packed->samples)) {
        evaluate_image(evaluator, r);
        submitted = true;
      }
    }
    if (packed) {
      evaluate_image(evaluator, packed);
      submitted = true;
    }
  }

  // 11.
  if (submitted) evaluate_image(evaluator, baseline);
  return baseline;
}

}  // namespace velmora::png
