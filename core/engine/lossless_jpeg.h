#pragma once
// Lossless JPEG transcoding on the libjpeg coefficient API: the DCT coefficients are read once and
// written twice with optimised Huffman tables, progressive and baseline, the extra markers copied
// unless stripping. No pixel changes.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace velmora::engine {

struct JpegTranscodes {
  std::vector<std::uint8_t> progressive;  // run 1
  std::vector<std::uint8_t> baseline;     // run 2
  bool had_extra_markers = false;         // APPn or COM markers beyond JFIF APP0 and Adobe APP14
};

// Errors are "TurboJPEG error: " and the library's message.
std::expected<JpegTranscodes, std::string> transcode_jpeg_lossless(std::span<const std::uint8_t> jpeg,
                                                                   bool strip_markers);

}  // namespace velmora::engine
