// How close the window's size estimates come, and what they cost: for each photo, the estimate
// (estimate_output_size) beside the bytes of the whole render's whole encode, which the estimate
// was before and which an export writes for the pixels, with the CPU seconds and the peak heap
// (above what was held before) of each and of the render alone, which both include; then the
// spread of estimate / whole over the photos and the totals.
//
//   estimate_accuracy '<pipeline JSON>' photo...

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "bench/window/heap_count.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/estimate.h"
#include "core/engine/export.h"
#include "core/engine/jpeg_chroma.h"
#include "core/engine/render.h"
#include "core/engine/target_size.h"
#include "core/json/parse.h"
#include "core/model/pipeline.h"

namespace {

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::expected<std::uint64_t, std::string> whole_encode(const std::string& path, const velmora::Pipeline& p) {
  using namespace velmora::engine;
  auto work = resolve_output_format(path, p);
  if (!work) return std::unexpected(work.error());
  auto image = render_image(path, *work);
  if (!image) return std::unexpected(image.error());
  auto codec = output_codec_from_format(work->format);
  if (!codec) return std::unexpected(codec.error());
  const JpegChroma chroma = *codec == OutputCodec::Jpeg
                                ? kept_jpeg_subsampling(path, *work, image->width, image->height)
                                : JpegChroma{};
  if (work->targetBytes == 0) return count_encoded_bytes(*image, *codec, work->quality, chroma);
  auto bytes = encode_to_target_size(*image, *codec, work->quality, work->targetBytes, chroma);
  if (!bytes) return std::unexpected(bytes.error());
  return bytes->size();
}

std::expected<void, std::string> render_alone(const std::string& path, const velmora::Pipeline& p) {
  using namespace velmora::engine;
  auto work = resolve_output_format(path, p);
  if (!work) return std::unexpected(work.error());
  auto image = render_image(path, *work);
  if (!image) return std::unexpected(image.error());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: estimate_accuracy '<pipeline JSON>' photo...\n");
    return 2;
  }
  auto value = velmora::json::parse_value(argv[1]);
  if (!value) return std::fprintf(stderr, "pipeline: %s\n", value.error().c_str()), 2;
  auto pipeline = velmora::pipeline_from_value(std::move(*value));
  if (!pipeline) return std::fprintf(stderr, "pipeline: %s\n", pipeline.error().c_str()), 2;
  using velmora::bench::heap_peak_since_mark;
  using velmora::bench::mark_heap_peak;
  constexpr double kMiB = 1024.0 * 1024.0;
  std::printf("%-60s %10s %10s %6s %8s %8s %8s %8s %8s %8s\n", "photo", "estimate", "whole", "ratio",
              "est cpu", "whole", "render", "est MiB", "whole", "render");
  std::vector<double> ratios;
  double estimate_cpu = 0, whole_cpu = 0, render_cpu = 0, estimate_heap = 0, whole_heap = 0;
  for (int i = 2; i < argc; ++i) {
    mark_heap_peak();
    const double r0 = cpu_seconds();
    auto rendered = render_alone(argv[i], *pipeline);
    const double r1 = cpu_seconds();
    const double render_peak = static_cast<double>(heap_peak_since_mark()) / kMiB;
    mark_heap_peak();
    const double t0 = cpu_seconds();
    auto estimate = velmora::engine::estimate_output_size(argv[i], *pipeline);
    const double t1 = cpu_seconds();
    const double estimate_peak = static_cast<double>(heap_peak_since_mark()) / kMiB;
    mark_heap_peak();
    const double t2 = cpu_seconds();
    auto whole = whole_encode(argv[i], *pipeline);
    const double t3 = cpu_seconds();
    const double whole_peak = static_cast<double>(heap_peak_since_mark()) / kMiB;
    if (!estimate || !whole || !rendered) {
      std::printf("%-60s failed: %s\n", argv[i],
                  (!estimate ? estimate.error()
                   : !whole  ? whole.error()
                             : rendered.error())
                      .c_str());
      continue;
    }
    const double ratio = static_cast<double>(*estimate) / static_cast<double>(*whole);
    ratios.push_back(ratio);
    estimate_cpu += t1 - t0, whole_cpu += t3 - t2, render_cpu += r1 - r0;
    estimate_heap = std::max(estimate_heap, estimate_peak), whole_heap = std::max(whole_heap, whole_peak);
    std::printf("%-60s %10llu %10llu %6.3f %8.3f %8.3f %8.3f %8.1f %8.1f %8.1f\n", argv[i],
                static_cast<unsigned long long>(*estimate), static_cast<unsigned long long>(*whole), ratio,
                t1 - t0, t3 - t2, r1 - r0, estimate_peak, whole_peak, render_peak);
  }
  if (ratios.empty()) return 1;
  std::sort(ratios.begin(), ratios.end());
  auto at = [&](double share) {
    return ratios[static_cast<std::size_t>(share * static_cast<double>(ratios.size() - 1))];
  };
  std::printf("%zu photos: estimate / whole min %.3f, p10 %.3f, median %.3f, p90 %.3f, max %.3f\n",
              ratios.size(), ratios.front(), at(0.1), at(0.5), at(0.9), ratios.back());
  std::printf(
      "CPU: estimates %.2f s, whole encodes %.2f s, renders alone %.2f s; beyond the renders the estimates "
      "took %.2fx the whole encodes; largest peak heap: estimate %.1f MiB, whole %.1f MiB\n",
      estimate_cpu, whole_cpu, render_cpu, (estimate_cpu - render_cpu) / (whole_cpu - render_cpu),
      estimate_heap, whole_heap);
  return 0;
}
