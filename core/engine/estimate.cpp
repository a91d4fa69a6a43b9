#include "core/engine/estimate.h"

#include "core/engine/codecs/encode.h"
#include "core/engine/export.h"
#include "core/engine/lossless.h"
#include "core/engine/render.h"
#include "core/engine/target_size.h"

namespace velmora::engine {

namespace {

std::expected<std::uint64_t, std::string> estimate_single(const std::string& source_path,
                                                          const Pipeline& pipeline) {
  auto work = resolve_output_format(source_path, pipeline);
  if (!work) return std::unexpected(work.error());
  if (work->losslessOptimize) {
    auto bytes = optimize_lossless(source_path, *work);
    if (!bytes) return std::unexpected(bytes.error());
    return bytes->size();
  }
  auto image = render_image(source_path, *work);
  if (!image) return std::unexpected(image.error());
  const auto codec = output_codec_from_format(work->format);
  if (!codec) return std::unexpected(codec.error());
  if (work->targetBytes == 0) return count_encoded_bytes(*image, *codec, work->quality);
  auto bytes = encode_to_target_size(*image, *codec, work->quality, work->targetBytes);
  if (!bytes) return std::unexpected(bytes.error());
  return bytes->size();
}

}  // namespace

std::expected<std::uint64_t, std::string> estimate_output_size(const std::string& source_path,
                                                               const Pipeline& pipeline) {
  if (pipeline.outputFormats.empty()) return estimate_single(source_path, pipeline);
  std::uint64_t total = 0;
  for (const std::string& format : pipeline.outputFormats) {
    Pipeline copy = pipeline;
    copy.outputFormats.clear();
    copy.format = format;
    if (format != "jpeg") copy.targetBytes = 0;
    auto size = estimate_single(source_path, copy);
    if (!size) return size;
    total += *size;
  }
  return total;
}

}  // namespace velmora::engine
