/*
 * Asks a decoder for the source's format, sampling, orientation and header size, turns these to
 * the output's axes and compares each axis with the output; a step that fails returns a default
 * JpegChroma instead of an error.
 */
#include "core/engine/jpeg_chroma.h"

#include "core/engine/codecs/decoder.h"
#include "core/engine/runtime_options.h"

namespace velmora::engine {

JpegChroma kept_jpeg_subsampling(const std::string& source_path, const Pipeline& pipeline,
                                 std::uint32_t width, std::uint32_t height) {
  auto input = open_image_file(source_path);
  if (!input || !detect_format(*input)) return {};
  auto decoder = Decoder::create(std::move(*input), DecodeLimits{});
  if (!decoder || decoder->format() != ImageFormat::Jpeg) return {};
  const auto sampling = decoder->chroma_sampling();
  if (!sampling) return {};
  bool transposed = pipeline.rotation == 90 || pipeline.rotation == 270;
  const RuntimeOptions runtime = pipeline.runtime ? *pipeline.runtime : default_runtime_options();
  if (runtime.preserveOrientation) {
    // Orientations 5 to 8 turn the picture by a quarter.
    const auto orientation = decoder->orientation();
    // Two quarter turns cancel out, hence a toggle: orientation 6 with a rotation of 90 leaves the
    // axes as stored.
    if (orientation && *orientation && **orientation >= 5 && **orientation <= 8) transposed = !transposed;
  }
  const ImageHeader& source = decoder->header();
  const std::uint64_t source_width = transposed ? source.height : source.width;
  const std::uint64_t source_height = transposed ? source.width : source.height;
  const std::uint8_t across = transposed ? sampling->down : sampling->across;
  const std::uint8_t down = transposed ? sampling->across : sampling->down;
  // Doubling the output in 64 bits avoids both overflow and rounding: for a source 101 wide, 51
  // passes (102) and 50 does not (100).
  return JpegChroma{across == 2 && 2 * std::uint64_t{width} >= source_width,
                    down == 2 && 2 * std::uint64_t{height} >= source_height};
}

}  // namespace velmora::engine
