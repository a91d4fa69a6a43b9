#pragma once
// The lossless PNG optimiser: PNG bytes in, smaller PNG bytes with the same pixels out (or the
// input itself when nothing smaller was found).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/png_optimiser/error.h"
#include "core/png_optimiser/internal/deadline.h"
#include "core/png_optimiser/internal/evaluate.h"
#include "core/png_optimiser/internal/png/parsed_png.h"
#include "core/png_optimiser/options.h"

namespace velmora::png {

// The entry used outside the optimiser. `trial_threads` above 1 runs filter trials on that many
// threads; the output bytes are the same for every thread count.
std::expected<std::vector<uint8_t>, OptimizeError> optimize_png_bytes(std::span<const uint8_t> bytes,
                                                                      const PngOptions& options,
                                                                      unsigned trial_threads = 1);

// The optimiser's own output, whether or not it is shorter than the input.
struct OptimizedPng {
  std::vector<uint8_t> bytes;
  bool smaller = false;  // shorter than the input
};

// `optimize_png_bytes` with the same records, for a caller that also wants an output that is not
// smaller (stripped metadata is worth writing even then).
std::expected<OptimizedPng, OptimizeError> optimize_png(std::span<const uint8_t> bytes,
                                                        const PngOptions& options,
                                                        unsigned trial_threads = 1);

// Reduces, filters, recompresses and writes one parsed file.
std::expected<std::vector<uint8_t>, OptimizeError> run_optimizer(ParsedPng& png, std::size_t input_length,
                                                                 const PngOptions& options,
                                                                 const SharedDeadline& deadline,
                                                                 TrialPool* pool = nullptr);

// The best encoding of `image` below `size_limit`, or nothing when none was found.
std::optional<Candidate> run_trials(const SharedImage& image, const PngOptions& options,
                                    const SharedDeadline& deadline, std::optional<uint64_t> size_limit,
                                    TrialPool* pool = nullptr);

// `prefix` then "{depth}-bit {colour mode}, interlaced|non-interlaced".
std::string describe_format(std::string_view prefix, const UnfilteredImage& image);

}  // namespace velmora::png
