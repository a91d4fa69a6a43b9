/*
 * Sets how many threads a worker uses, from the core count and settings, then from a memory budget
 * divided by the estimated cost of the largest image.
 */
#include "src/jobs/pool_size.h"

#include <algorithm>
#include <limits>

#include "core/engine/codecs/decoder.h"

namespace velmora::jobs {

std::uint64_t worker_thread_count(std::uint64_t cores, std::uint64_t workers, std::uint64_t cpu_threads) {
  cores = std::max<std::uint64_t>(cores, 1);
  std::uint64_t a = cpu_threads > 0 ? cpu_threads : cores;
  // Workers are capped at 16, and 0 means up to 4. With 8 cores and both settings 0 the result is
  // min(8, 4) = 4.
  std::uint64_t b = workers > 0 ? std::min<std::uint64_t>(workers, 16) : std::min<std::uint64_t>(cores, 4);
  return std::max<std::uint64_t>(1, std::min(a, b));
}

// A budget of 0 means no cap, and one thread always remains. With 1024 MB and a peak of
// 384,000,000 bytes, 1,073,741,824 / 384,000,000 allows 2 threads.
std::uint64_t memory_capped_thread_count(std::uint64_t threads, std::uint64_t memory_mb,
                                         std::optional<std::uint64_t> peak_bytes) {
  if (memory_mb == 0) return threads;
  std::uint64_t per_file = peak_bytes ? std::max<std::uint64_t>(*peak_bytes, 1) : 1;
  constexpr std::uint64_t kMiB = 1'048'576;
  std::uint64_t budget = memory_mb > std::numeric_limits<std::uint64_t>::max() / kMiB
                             ? std::numeric_limits<std::uint64_t>::max()
                             : memory_mb * kMiB;
  return std::min(threads, std::max<std::uint64_t>(1, budget / per_file));
}

std::optional<std::uint64_t> estimate_peak_image_bytes(const std::vector<std::string>& paths) {
  constexpr std::uint64_t kMaxPixels = (std::uint64_t{1} << 60) - 1;
  std::optional<std::uint64_t> peak;
  for (const std::string& path : paths) {
    auto input = engine::open_image_file(path);
    if (!input || !input->format) continue;
    // Only the header is read; no bound, since the size is what is asked for.
    auto decoder = engine::Decoder::create(std::move(*input), engine::DecodeLimits{});
    if (!decoder) continue;
    std::uint64_t pixels = std::uint64_t{decoder->header().width} * decoder->header().height;
    // Counts 16 bytes per pixel, so 6000 x 4000 gives 384,000,000; larger products saturate
    // instead of wrapping.
    std::uint64_t bytes = pixels > kMaxPixels ? std::numeric_limits<std::uint64_t>::max() : pixels * 16;
    peak = std::max(peak.value_or(0), bytes);
  }
  return peak;
}

}  // namespace velmora::jobs
