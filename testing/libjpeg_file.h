#pragma once
// A JPEG written by libjpeg itself from raw samples, as a camera or another program would write it.

#include <cstdint>
#include <span>
#include <vector>

namespace velmora::testing {

struct LibjpegOptions {
  int quality = 75;  // libjpeg's own default
  bool progressive =
      false;              // libjpeg's simple progression (optimal tables, as libjpeg always makes them there)
  bool optimize = false;  // optimal Huffman tables instead of the standard ones
  bool full_chroma = false;  // 4:4:4 instead of libjpeg's 4:2:0
  // Luma samples per chroma sample across and down, when not 0 (before full_chroma).
  int h_sampling = 0;
  int v_sampling = 0;
  bool adobe_marker = true;  // CMYK: with the Adobe marker libjpeg stores the samples inverted
  std::vector<std::vector<std::uint8_t>> app1;  // APP1 payloads (EXIF), written after the header
  std::vector<std::uint8_t> icc;                // an ICC profile in APP2 segments, after them
};

// `samples` holds `height` rows of `width` × `components` bytes: 1 grey, 3 RGB or 4 CMYK.
std::vector<std::uint8_t> libjpeg_file(std::uint32_t width, std::uint32_t height, int components,
                                       std::span<const std::uint8_t> samples,
                                       const LibjpegOptions& options = {});

// One scan of a progressive script: the components it codes (indexes into the frame), its band of
// zigzag positions and its successive approximation.
struct LibjpegScan {
  std::vector<int> components;
  int ss, se, ah, al;
};

// The coefficients of `jpeg` written again by libjpeg (as jpegtran -optimize -scans writes them):
// optimal Huffman tables, in the progressive script `scans`.
std::vector<std::uint8_t> libjpeg_transcoded(std::span<const std::uint8_t> jpeg,
                                             const std::vector<LibjpegScan>& scans);

// The luma sampling byte of a JPEG's frame header (0x22 for 4:2:0, 0x21 4:2:2, 0x12 4:4:0, 0x11
// 4:4:4), or -1 without one.
int jpeg_luma_sampling(std::span<const std::uint8_t> jpeg);

}  // namespace velmora::testing
