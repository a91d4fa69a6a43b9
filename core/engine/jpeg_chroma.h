#pragma once
// kept_jpeg_subsampling: where a JPEG output keeps the halved chroma of a JPEG source, so that
// a re-encode does not spend bytes on chroma detail the source no longer has.

#include <cstdint>
#include <string>

#include "core/engine/codecs/encode.h"
#include "core/model/pipeline.h"

namespace velmora::engine {

// The axes, as the output of `pipeline` (width × height) lies, on which the source is a JPEG whose
// chroma is halved and the output is at least half the source's size: the EXIF orientation (when
// the pipeline turns the pixels upright) and a rotation of 90 or 270 degrees swap the source's
// axes. None for other sources, or when the source cannot be read.
JpegChroma kept_jpeg_subsampling(const std::string& source_path, const Pipeline& pipeline,
                                 std::uint32_t width, std::uint32_t height);

}  // namespace velmora::engine
