// Fuzzes render_image on bytes: the first two bytes choose the operations, the rest is the file.

#include <cstddef>
#include <cstdint>

#include "core/engine/render.h"
#include "core/model/defaults.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  using velmora::Pipeline;
  Pipeline p;
  p.format = (data[0] & 3) == 0 ? "jpeg" : (data[0] & 3) == 1 ? "png" : (data[0] & 3) == 2 ? "webp" : "tiff";
  p.quality = 75;
  p.maxWidth = 48;
  p.maxHeight = 48;
  p.workers = 1;
  p.resize = data[0] & 4;
  p.crop = data[0] & 8;
  p.rotation = static_cast<std::uint16_t>(((data[0] >> 4) & 3) * 90);
  p.flipHorizontal = data[0] & 64;
  p.sharpen = (data[0] & 128) ? 1.0f : 0.0f;
  p.brightness = (data[1] & 1) ? 20 : 0;
  p.saturation = (data[1] & 2) ? -50.0f : 0.0f;
  p.aiMarker = data[1] & 4;
  p.resizeFit = (data[1] & 8) ? "cover" : "contain";
  p.operationOrder = {"crop", "convert", "resize", "rotate", "color", "sharpen", "ai"};
  velmora::RuntimeOptions runtime = velmora::default_runtime_options();
  runtime.memoryMb = 64;  // a 16 MiB decode budget keeps every input small
  runtime.preserveOrientation = data[1] & 16;
  p.runtime = runtime;
  (void)velmora::engine::render_image_bytes(std::span<const std::uint8_t>(data + 2, size - 2), p);
  return 0;
}
