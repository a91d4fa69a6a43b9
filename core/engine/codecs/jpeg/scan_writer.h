#pragma once
// Internal: JpegScanWriter, the entropy-coded half of the JPEG encoder. It takes the quantized DCT
// blocks of a YCbCr frame MCU by MCU, twice: the first time it gathers the statistics of a single
// baseline scan and of a few ways to code each part of the frame progressively (libjpeg's simple
// progression among them), the second time it writes the frame (DQT to EOI) with optimal Huffman
// tables as one baseline scan or in the progressive script of the smallest ways, whichever is
// smaller. Both are laid out byte for byte as libjpeg lays out the same frame and scans with
// optimize_coding. Beyond the blocks of the counting pass that fit a budget, only one MCU
// row of blocks is kept at a time, so that its memory is about that of the file it writes.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/engine/codecs/byte_sink.h"

namespace velmora::engine::detail {

struct JpegFrameLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Luma samples per chroma sample across and down, 1 or 2 each: 2 × 2 is 4:2:0, 2 × 1 4:2:2,
  // 1 × 2 4:4:0, 1 × 1 4:4:4.
  std::uint8_t h_sampling = 2;
  std::uint8_t v_sampling = 2;
  // Luma and chroma quantization tables in natural (row-major) order, each value 1 to 255.
  std::array<std::array<std::uint16_t, 64>, 2> quant{};
  // The portable analysis of the blocks also on CPUs with AVX-512 (the same bytes either way).
  bool portable = false;
  // Bytes the counting pass may keep its blocks in, so that the writing passes take them from there
  // instead of from libjpeg again.
  std::size_t keep_budget = 0;
  // How the progressive mode codes each part of the frame (DC, luma AC, Cb AC, Cr AC): the index
  // of a way to each, where 0 for all is libjpeg's simple progression. None: the smallest ways.
  std::optional<std::array<std::uint8_t, 4>> ways;
};

enum class JpegScanMode { Baseline, Progressive };

struct JpegScanState;

class JpegScanWriter {
 public:
  explicit JpegScanWriter(const JpegFrameLayout& frame);
  ~JpegScanWriter();
  JpegScanWriter(const JpegScanWriter&) = delete;
  JpegScanWriter& operator=(const JpegScanWriter&) = delete;

  // The MCUs in raster order, each as an interleaved scan holds its blocks: the luma blocks row by
  // row, then Cb, then Cr, 64 coefficients each in natural order. Blocks past the image's right or
  // bottom edge are the padding libjpeg makes. Every pass hands over the same blocks.
  void add_mcu(const std::int16_t* const* blocks);

  // Whether every MCU of the pass has come.
  bool complete() const;

  // After the counting pass: whether its blocks were kept within the budget; replay() then hands
  // them over again, in place of a writing pass of libjpeg's.
  bool kept() const;
  void replay();

  // After the counting pass and after each writing pass: the mode the next pass writes, or none
  // when the file is known. The first is `mode` when given, else the one whose plan is smaller
  // (equal plans go to baseline); the other follows only when no mode is given and its plan
  // could still beat the written file. `prefix`: the bytes before the frame (SOI, APP segments).
  std::optional<JpegScanMode> next_pass(std::optional<JpegScanMode> mode,
                                        std::span<const std::uint8_t> prefix);

  // After the last pass: the smaller file written (equal sizes go to baseline), moved into `sink`.
  JpegScanMode finish(ByteSink& sink);

 private:
  std::unique_ptr<JpegScanState> state_;
};

}  // namespace velmora::engine::detail
