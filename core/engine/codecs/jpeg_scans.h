#pragma once
// Internal: JpegScanWriter, the entropy-coded half of the JPEG encoder. It takes the quantized DCT
// blocks of a YCbCr frame MCU by MCU, gathers in one pass the statistics of a single baseline scan
// and of libjpeg's progressive scan script, and writes the frame (DQT to EOI) with optimal Huffman
// tables in whichever of the two is smaller. Both are laid out byte for byte as libjpeg lays out
// the same frame with optimize_coding, with and without jpeg_simple_progression.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/engine/codecs/byte_sink.h"

namespace velmora::engine::detail {

struct JpegFrameLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool subsampled = true;  // luma 2 × 2 per chroma sample (4:2:0); false: 4:4:4
  // Luma and chroma quantization tables in natural (row-major) order, each value 1 to 255.
  std::array<std::array<std::uint16_t, 64>, 2> quant{};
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
  // bottom edge are the padding libjpeg makes. The blocks are kept (their nonzero coefficients)
  // for the second pass that finish makes.
  void add_mcu(const std::int16_t* const* blocks);

  // Whether every MCU of the frame has come.
  bool complete() const;

  // After the last MCU: everything from the quantization tables to EOI, in the smaller mode, or in
  // `mode` when given (equal sizes go to baseline).
  JpegScanMode finish(ByteSink& sink, std::optional<JpegScanMode> mode = std::nullopt);

 private:
  std::unique_ptr<JpegScanState> state_;
};

}  // namespace velmora::engine::detail
