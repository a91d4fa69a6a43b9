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

// The smaller run (the baseline when both are as long).
struct JpegTranscode {
  std::vector<std::uint8_t> bytes;
  bool progressive = false;
  bool had_extra_markers = false;
};

// Errors are "TurboJPEG error: " and the library's message.
std::expected<JpegTranscodes, std::string> transcode_jpeg_lossless(std::span<const std::uint8_t> jpeg,
                                                                   bool strip_markers);

// The smaller of the two runs, holding at most one of them whole beside the coefficients: `jpeg`
// is emptied (its memory given back) once its coefficients are read. Refused with the lossless
// mode's budget text, before they are read, when they would take more than `max_coefficient_bytes`.
std::expected<JpegTranscode, std::string> smaller_jpeg_transcode(std::vector<std::uint8_t>& jpeg,
                                                                 bool strip_markers,
                                                                 std::uint64_t max_coefficient_bytes);

}  // namespace velmora::engine
