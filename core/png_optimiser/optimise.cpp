/*
 * Re-encodes a PNG to make it smaller: the bytes are parsed, other colour formats and row filters
 * are tried, and the chunks are written again around the best image data. optimize_png sets the
 * deadline, parses and may start a thread pool; run_optimizer works out the size to beat, hands it
 * to run_trials and swaps a winning candidate into the parsed file before writing. Without a
 * winner the original image data is written with the kept chunks, so stripping still takes effect.
 * optimize_png_bytes returns the input when the result is not shorter, unless forced.
 */
#include "core/png_optimiser/optimise.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/status_macros.h"
#include "core/png_optimiser/internal/deadline.h"
#include "core/png_optimiser/internal/deflate/deflater.h"
#include "core/png_optimiser/internal/evaluate.h"
#include "core/png_optimiser/internal/filters.h"
#include "core/png_optimiser/internal/headers.h"
#include "core/png_optimiser/internal/log_records.h"
#include "core/png_optimiser/internal/png/parsed_png.h"
#include "core/png_optimiser/internal/png/reader.h"
#include "core/png_optimiser/internal/png/writer.h"
#include "core/png_optimiser/internal/reduction/try_reductions.h"

namespace velmora::png {
namespace {

std::string level_text(uint8_t level) {
  return "zc = " + std::to_string(level);
}

// Same kind, transparency or palette, depth and interlacing.
bool same_format(const ImageHeader& a, const ImageHeader& b) {
  return a.color_mode == b.color_mode && a.depth == b.depth && a.interlaced == b.interlaced;
}

// Subtracts the smaller size from the larger because both are unsigned. With now 900 and before
// 1000 the record ends in "(100 bytes decrease)"; equal sizes read as a decrease of 0.
std::string change_record(std::string_view what, uint64_t now, uint64_t before) {
  const bool increase = now > before;
  const uint64_t diff = increase ? now - before : before - now;
  return "    " + std::string(what) + " = " + std::to_string(now) + " bytes (" + std::to_string(diff) +
         (increase ? " bytes increase)" : " bytes decrease)");
}

std::string file_change_record(uint64_t now, uint64_t before) {
  const bool increase = now > before;
  const uint64_t diff = increase ? now - before : before - now;
  // A previous size of zero gives 0 percent instead of a division by zero. Going from 1000 to 750
  // bytes gives 250 / 1000 * 100 = 25.
  const double percent = before == 0 ? 0.0 : static_cast<double>(diff) / static_cast<double>(before) * 100.0;
  return "    file size = " + std::to_string(now) + " bytes (" + std::to_string(diff) +
         " bytes = " + two_decimals(percent) + (increase ? "% increase)" : "% decrease)");
}

// Tries the frames with the filter that won for the default image and replaces a frame's data only
// when the new stream is shorter. A frame that cannot be rebuilt, does not shrink or is reached
// after the deadline keeps its bytes.
void recompress_frames(ParsedPng& png, const Candidate& candidate, const PngOptions& options,
                       const SharedDeadline& deadline) {
  const ImageHeader& image_header = candidate.image->header;
  for (std::size_t index = 0; index < png.animation_frames.size(); ++index) {
    AnimationFrame& frame = png.animation_frames[index];
    if (deadline_passed(*deadline)) continue;
    // Frames share the candidate's colour format but have their own dimensions, which decide how
    // the data splits into rows.
    ImageHeader header = image_header;
    header.width = frame.width;
    header.height = frame.height;
    auto image = build_unfiltered_image(header, frame.data);
    // The empty test must come before the limit below, where size() - 1 would wrap around to a
    // huge value.
    if (!image || frame.data.empty()) continue;
    std::vector<uint8_t> filtered = apply_row_filters(*image, candidate.filter, options.alpha_cleanup);
    auto compressed = compress_idat(filtered, options.deflate_level, frame.data.size() - 1);
    if (!compressed) continue;
    const std::size_t saved = frame.data.size() - compressed->size();
    frame.data = std::move(*compressed);
    log_lazy(log::Level::Debug, kLogMain, [&] {
      std::string number = std::to_string(index);
      if (number.size() < 2) number.append(2 - number.size(), ' ');
      return "Recompressed fdAT #" + number + ": " + std::to_string(frame.data.size()) + " (" +
             std::to_string(saved) + " bytes decrease)";
    });
  }
}

// `prefix` then "{depth}-bit {colour mode}, interlaced|non-interlaced".
std::string describe_format(std::string_view prefix, const UnfilteredImage& image) {
  const ImageHeader& h = image.header;
  return std::string(prefix) + std::to_string(depth_bits(h.depth)) + "-bit " + color_mode_text(h.color_mode) +
         ", " + (h.interlaced ? "interlaced" : "non-interlaced");
}

// The best encoding of `image` below `size_limit`, or nothing when none was found.
std::optional<Candidate> run_trials(const SharedImage& image, const PngOptions& options,
                                    const SharedDeadline& deadline, std::optional<uint64_t> size_limit,
                                    TrialPool* pool) {
  // The trials compare encodings at a capped level. With quick evaluation, deflate_level 11 gives
  // eval_level 7 and eval_final false, so a winner still has to be compressed at 11; deflate_level
  // 5 gives 5 and true, so the trial output can be used as it is.
  const uint8_t cap = options.quick_evaluation ? 7 : 8;
  const uint8_t eval_level = std::min(options.deflate_level, cap);
  const bool eval_final = options.deflate_level <= cap;
  const FilterSet eval_filters = options.filters.size() == 1
                                     ? options.filters
                                     : FilterSet{FilterStrategy::None, FilterStrategy::Bigrams};

  auto e1 = new_evaluator(deadline, eval_filters, eval_level, false, eval_final, pool);
  SharedImage reduced = try_reductions(image, options, deadline, *e1);
  std::optional<Candidate> best = take_best_candidate(std::move(e1));
  const SharedImage working = best ? best->image : reduced;
  uint8_t result_level = eval_level;

  const bool unchanged = same_format(working->header, image->header);
  if (!unchanged) {
    log_lazy(log::Level::Debug, kLogMain, [&] { return describe_format("Transformed image to ", *working); });
  }

  // An unchanged image is only recompressed when asked to; the reduction trials stand otherwise.
  if (!unchanged || options.recompress_idat) {
    FilterSet filters = options.filters;
    // Filters that the first evaluator already ran are dropped once it has a candidate. With a
    // single requested filter eval_filters equals it, so the set becomes empty, no second
    // evaluator runs and the first candidate stands. A single filter without a candidate goes to
    // the full-level branch instead.
    if (options.quick_evaluation && (filters.size() >= 2 || best)) {
      if (best) {
        for (FilterStrategy f : eval_filters) filters.erase(f);
      }
      if (!filters.empty()) {
        log_lazy(log::Level::Trace, kLogMain,
                 [&] { return "Evaluating " + std::to_string(filters.size()) + " filters"; });
        auto e2 = new_evaluator(deadline, filters, eval_level, options.alpha_cleanup, eval_final, pool);
        if (best) lower_best_size(*e2, best->estimated_size);
        evaluate_image(*e2, working);
        if (auto found = take_best_candidate(std::move(e2))) best = std::move(found);
      }
      if (!best) return std::nullopt;
      if (!best->data_is_final) {
        log_lazy(log::Level::Debug, kLogMain, [&] {
          return "Trying filter " + std::string(filter_name(best->filter)) + " with " +
                 level_text(options.deflate_level);
        });
        // best->data still holds uncompressed filter output here. If compression fails,
        // data_is_final stays false and the check at the end returns nothing.
        auto compressed = compress_idat(best->data, options.deflate_level, size_limit);
        if (compressed) {
          best->data = std::move(*compressed);
          best->estimated_size = best->data.size() + chunk_overhead(best->image->header.color_mode);
          best->data_is_final = true;
          log_lazy(log::Level::Trace, kLogMain,
                   [&] { return std::to_string(best->estimated_size) + " bytes"; });
        } else if (compressed.error().kind == OptimizeError::Kind::DeflatedDataTooLong) {
          log_lazy(log::Level::Trace, kLogMain, [&] { return ">" + std::to_string(*size_limit) + " bytes"; });
        }
      }
      result_level = options.deflate_level;
    } else {
      // With no filter requested the depth decides: 1, 2 or 4 bits use None, 8 or 16 bits use
      // Bigrams.
      if (filters.empty()) {
        filters = depth_bits(working->header.depth) < 8 ? FilterSet{FilterStrategy::None}
                                                        : FilterSet{FilterStrategy::Bigrams};
      }
      log_lazy(log::Level::Debug, kLogMain, [&] {
        return "Trying " + std::to_string(filters.size()) + " filters with " +
               level_text(options.deflate_level);
      });
      auto e3 = new_evaluator(deadline, filters, options.deflate_level, options.alpha_cleanup, true, pool);
      if (size_limit) lower_best_size(*e3, *size_limit);
      evaluate_image(*e3, working);
      // Replaces any earlier candidate, even with nothing, in which case the function returns
      // nothing.
      best = take_best_candidate(std::move(e3));
      result_level = options.deflate_level;
    }
  }

  // The candidate must be strictly below the limit: with a limit of 1000, an estimate of 1000 is
  // rejected and 999 accepted. Candidates whose data is not final are rejected too, whatever their
  // estimate.
  if (!best || !best->data_is_final || (size_limit && best->estimated_size >= *size_limit))
    return std::nullopt;
  log_text(log::Level::Debug, kLogMain, "Found better result:");
  log_lazy(log::Level::Debug, kLogMain, [&] {
    return "    " + level_text(result_level) + ", f = " + std::string(filter_name(best->filter));
  });
  return best;
}

// Reduces, filters, recompresses and writes one parsed file.
std::expected<std::vector<uint8_t>, OptimizeError> run_optimizer(ParsedPng& png, std::size_t input_length,
                                                                 const PngOptions& options,
                                                                 const SharedDeadline& deadline,
                                                                 TrialPool* pool) {
  // Both are saved before a candidate replaces them, for the size records and the chunk changes
  // below.
  const std::size_t input_idat = png.idat_stream.size();
  const SharedImage input_image = png.image;
  log_lazy(log::Level::Debug, kLogMain, [&] {
    return "    " + std::to_string(input_image->header.width) + "x" +
           std::to_string(input_image->header.height) + " pixels, PNG format";
  });
  log_lazy(log::Level::Debug, kLogMain, [&] { return describe_format("    ", *input_image); });
  log_lazy(log::Level::Debug, kLogMain,
           [&] { return "    IDAT size = " + std::to_string(input_idat) + " bytes"; });
  log_lazy(log::Level::Debug, kLogMain,
           [&] { return "    File size = " + std::to_string(input_length) + " bytes"; });

  PngOptions opts = options;
  adjust_color_chunks(png.kept_chunks, opts);
  std::optional<uint64_t> limit;
  // The size to beat is the current image data plus its chunk overhead. With force there is no
  // limit, so a larger encoding is accepted.
  if (!opts.force) limit = input_idat + chunk_overhead(input_image->header.color_mode);

  if (auto candidate = run_trials(input_image, opts, deadline, limit, pool)) {
    // The image and its stream are swapped together, because the header written out must describe
    // the data. Only candidate->data is moved from; recompress_frames needs just the image and the
    // filter.
    png.image = candidate->image;
    png.idat_stream = std::move(candidate->data);
    if (opts.recompress_idat && !png.animation_frames.empty())
      recompress_frames(png, *candidate, opts, deadline);
    chunks_after_mode_change(png.kept_chunks, png.image->header, input_image->header);
  }

  std::vector<uint8_t> output = write_png_chunks(png);
  log_lazy(log::Level::Debug, kLogMain,
           [&] { return change_record("IDAT size", png.idat_stream.size(), input_idat); });
  log_lazy(log::Level::Debug, kLogMain, [&] { return file_change_record(output.size(), input_length); });
  if (opts.interlace == InterlaceChoice::Adam7 && !png.image->header.interlaced) {
    log_text(
        log::Level::Warn, kLogMain,
        "Interlacing was not enabled as it would result in a larger file. To override this, use `--force`.");
  }
  return output;
}

// The chunks that hold the image itself, which no strip mode drops.
bool is_pixel_chunk(const ChunkName& name) {
  return name == chunk_name("IHDR") || name == chunk_name("PLTE") || name == chunk_name("tRNS") ||
         name == chunk_name("IDAT");
}

}  // namespace

// A read or optimiser error ends the call through VELMORA_TRY. The returned bytes may be as long
// as the input or longer; the smaller flag tells the caller, who decides what to do with them.
std::expected<OptimizedPng, OptimizeError> optimize_png(std::span<const uint8_t> bytes,
                                                        const PngOptions& options, unsigned trial_threads) {
  log_text(log::Level::Info, kLogMain, "Processing from memory");
  SharedDeadline deadline = make_deadline(options.timeout);
  VELMORA_TRY(auto parsed, read_png_chunks(bytes, options));
  // Threads pay off only when a trial takes longer than starting them.
  constexpr std::size_t kParallelFrom = 256 * 1024;
  std::unique_ptr<TrialPool> pool;
  // The threshold is 262144 sample bytes. A smaller image or a thread count of 1 leaves the pool
  // null, and the trials then get a null pointer.
  if (trial_threads > 1 && parsed.image->samples.size() >= kParallelFrom) {
    pool = std::make_unique<TrialPool>(trial_threads);
  }
  VELMORA_TRY(auto output, run_optimizer(parsed, bytes.size(), options, deadline, pool.get()));
  const bool smaller = output.size() < bytes.size();
  if (!smaller && !options.force) log_text(log::Level::Info, kLogMain, "Image already optimized");
  return OptimizedPng{std::move(output), smaller};
}

std::expected<std::vector<uint8_t>, OptimizeError> optimize_png_bytes(std::span<const uint8_t> bytes,
                                                                      const PngOptions& options,
                                                                      unsigned trial_threads) {
  VELMORA_TRY(auto result, optimize_png(bytes, options, trial_threads));
  // Without force an output of equal length is dropped too, and the caller gets a copy of the
  // input.
  if (result.smaller || options.force) return std::move(result.bytes);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

bool has_chunks_to_strip(std::span<const uint8_t> bytes, const StripMode& strip) {
  // Starts after the 8-byte PNG signature; read_chunk_at moves offset to the next chunk on each
  // call.
  std::size_t offset = 8;
  for (;;) {
    auto chunk = read_chunk_at(bytes, offset, false);
    // An unreadable chunk and the end of the chunks both stop the walk with false.
    if (!chunk || !*chunk) return false;
    if (!is_pixel_chunk((*chunk)->name) && !strip_keeps(strip, (*chunk)->name)) return true;
  }
}

}  // namespace velmora::png
