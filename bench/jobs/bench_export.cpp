/*
 * Renders one file, encodes the result to JPEG in memory and only then writes it out, handing a
 * render or encode error back unchanged.
 */
#include "bench/jobs/bench_export.h"

#include <filesystem>
#include <fstream>

#include "core/engine/codecs/encode.h"
#include "core/engine/render.h"

namespace velmora::bench {

std::expected<jobs::FileExport, std::string> bench_export(const std::string& path, const Pipeline& pipeline) {
  auto image = engine::render_image(path, pipeline);
  if (!image) return std::unexpected(std::move(image.error()));
  auto bytes = engine::encode_image(*image, engine::OutputCodec::Jpeg, pipeline.quality);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // stem() drops the folder and last extension, so in/photo-3.png becomes <output>/photo-3.jpg;
  // ofstream creates no folders, so the output folder must exist.
  std::string out = pipeline.output + "/" + std::filesystem::path(path).stem().string() + ".jpg";
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return jobs::FileExport{out, bytes->size(), {out}};
}

}  // namespace velmora::bench
