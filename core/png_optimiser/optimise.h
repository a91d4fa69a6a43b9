#pragma once
// The lossless PNG optimiser: PNG bytes in, smaller PNG bytes with the same pixels out (or the
// input itself when nothing smaller was found).

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "core/png_optimiser/error.h"
#include "core/png_optimiser/options.h"

namespace velmora::png {

// The entry most callers want. `trial_threads` above 1 runs filter trials on that many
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

// True when `bytes` holds an ancillary chunk that `strip` drops, looking up to IEND or the first
// chunk that cannot be read. A caller that strips learns from it whether the source had metadata.
bool has_chunks_to_strip(std::span<const uint8_t> bytes, const StripMode& strip);

}  // namespace velmora::png
