#include "core/engine/estimate.h"

#include "core/base/status_macros.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/export.h"
#include "core/engine/jpeg_chroma.h"
#include "core/engine/lossless.h"
#include "core/engine/render.h"
#include "core/engine/target_size.h"

namespace velmora::engine {

namespace {

std::expected<std::uint64_t, std::string> estimate_single(const std::string& source_path,
                                                          const Pipeline& pipeline) {
  VELMORA_TRY(auto work, resolve_output_format(source_path, pipeline));
  if (work.losslessOptimize) {
    VELMORA_TRY(auto bytes, optimize_lossless(source_path, work));
    return bytes.size();
  }
  VELMORA_TRY(auto image, render_image(source_path, work));
  VELMORA_TRY(const auto codec, output_codec_from_format(work.format));
  const JpegChroma chroma = codec == OutputCodec::Jpeg
                                ? kept_jpeg_subsampling(source_path, work, image.width, image.height)
                                : JpegChroma{};
  if (work.targetBytes == 0) return count_encoded_bytes(image, codec, work.quality, chroma);
  VELMORA_TRY(auto bytes, encode_to_target_size(image, codec, work.quality, work.targetBytes, chroma));
  return bytes.size();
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
    if (!searches_target_size(format)) copy.targetBytes = 0;
    VELMORA_TRY(auto size, estimate_single(source_path, copy));
    total += size;
  }
  return total;
}

}  // namespace velmora::engine
