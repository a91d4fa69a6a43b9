// How close the window's size estimates come, and what they cost: for each photo, the estimate
// (estimate_output_size) beside the bytes of the whole render's whole encode, which the estimate
// was before and which an export writes for the pixels, with the CPU seconds of each.
//
//   estimate_accuracy '<pipeline JSON>' photo...

#include <cstdio>
#include <ctime>
#include <string>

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
  std::printf("%-60s %12s %12s %7s %9s %9s\n", "photo", "estimate", "whole", "ratio", "est cpu", "whole cpu");
  for (int i = 2; i < argc; ++i) {
    const double t0 = cpu_seconds();
    auto estimate = velmora::engine::estimate_output_size(argv[i], *pipeline);
    const double t1 = cpu_seconds();
    auto whole = whole_encode(argv[i], *pipeline);
    const double t2 = cpu_seconds();
    if (!estimate || !whole) {
      std::printf("%-60s failed: %s\n", argv[i], (!estimate ? estimate.error() : whole.error()).c_str());
      continue;
    }
    std::printf("%-60s %12llu %12llu %7.3f %9.3f %9.3f\n", argv[i],
                static_cast<unsigned long long>(*estimate), static_cast<unsigned long long>(*whole),
                static_cast<double>(*estimate) / *whole, t1 - t0, t2 - t1);
  }
  return 0;
}
