// The JPEG encoder through the libjpeg API: libjpeg's colour conversion and downsampling, our
// tables, DCT and quantization in place of its own, with APP1 EXIF and APP2 ICC segments, the
// scans coded by JpegScanWriter.

#include <cstdio>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
#include <jpegint.h>  // the entropy coder's hook: libjpeg makes the coefficients, JpegScanWriter codes them
// clang-format on

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "core/base/status_macros.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/codecs/format_codecs.h"
#include "core/engine/codecs/jpeg/dering.h"
#include "core/engine/codecs/jpeg/quantize.h"
#include "core/engine/codecs/jpeg/scan_writer.h"
#include "core/engine/codecs/jpeg/tables.h"
#include "core/engine/codecs/jpeg/trellis.h"
#include "core/engine/codecs/libjpeg_error.h"
#include "core/engine/messages.h"

namespace velmora::engine::detail {

namespace {

constexpr std::size_t kOutputBufferSize = 65536;

// Trellis quantization's price of a bit in squared steps, measured on photos: at the same quality
// about a tenth fewer bytes for 3% more butteraugli distance; at equal distance 1-2% more bytes
// than plain rounding at 2 and 1.5, 2% fewer at 1.
constexpr float kTrellisLambda = 0.15f;

struct JpegDest {
  jpeg_destination_mgr mgr{};
  ByteSink* sink = nullptr;
  std::uint8_t buffer[kOutputBufferSize];  // left unset: libjpeg writes before it is read
};

void dest_init(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<JpegDest*>(cinfo->dest);
  dest->mgr.next_output_byte = dest->buffer;
  dest->mgr.free_in_buffer = kOutputBufferSize;
}

boolean dest_empty(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<JpegDest*>(cinfo->dest);
  dest->sink->write(dest->buffer, kOutputBufferSize);
  dest->mgr.next_output_byte = dest->buffer;
  dest->mgr.free_in_buffer = kOutputBufferSize;
  return TRUE;
}

void dest_term(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<JpegDest*>(cinfo->dest);
  dest->sink->write(dest->buffer, kOutputBufferSize - dest->mgr.free_in_buffer);
}

// Hands what libjpeg wrote so far to the sink and sends the rest to `next`.
void dest_switch(JpegDest& dest, ByteSink& next) {
  dest.sink->write(dest.buffer, kOutputBufferSize - dest.mgr.free_in_buffer);
  dest.mgr.next_output_byte = dest.buffer;
  dest.mgr.free_in_buffer = kOutputBufferSize;
  dest.sink = &next;
}

enum class JpegCoder {
  // libjpeg computes the quantized blocks; JpegScanWriter codes them.
  Ours,
  // libjpeg codes them too, in its progressive script with optimal tables.
  LibjpegProgressive,
};

// Made with make_unique_for_overwrite, so that the output buffer is not cleared for nothing.
struct JpegCompress {
  jpeg_compress_struct cinfo{};
  JpegError err{};
  JpegDest dest;
  std::vector<std::uint8_t> app1;    // here, not on the stack: longjmp skips destructors
  std::vector<std::uint8_t> prefix;  // SOI, APP0 and the metadata segments, as libjpeg wrote them
  ByteSink prefix_sink{&prefix};
  ByteSink discard{nullptr};
  JpegScanWriter* scans = nullptr;
  // Our DCT and quantization, in place of libjpeg's: luma and chroma.
  std::array<JpegQuantizer, 2> quantizers;
  // Trellis quantization's cost models, luma and chroma; none without it.
  std::optional<std::array<JpegTrellis, 2>> trellis;
  bool out_of_memory = false;  // the scan writer could not make room for a scan
  bool created = false;
  ~JpegCompress() {
    if (created) jpeg_destroy_compress(&cinfo);
  }
};

// libjpeg's entropy coder, replaced: every MCU goes to the scan writer instead.
boolean capture_mcu(j_compress_ptr cinfo, JBLOCKROW* blocks) {
  auto* c = static_cast<JpegCompress*>(cinfo->client_data);
  const std::int16_t* coefficients[C_MAX_BLOCKS_IN_MCU];
  for (int b = 0; b < cinfo->blocks_in_MCU; ++b) coefficients[b] = blocks[b][0];
  // No exception may pass through libjpeg's frames: it leaves by its own error exit instead.
  try {
    c->scans->add_mcu(coefficients);
  } catch (const std::bad_alloc&) {
    c->out_of_memory = true;
  }
  if (c->out_of_memory) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  return TRUE;
}

static_assert(sizeof(JCOEF) == sizeof(std::int16_t));

// libjpeg's DCT and quantization, replaced: our DCT of the samples libjpeg prepared, then our
// quantization of each block.
void quantize_dct(j_compress_ptr cinfo, jpeg_component_info* component, JSAMPARRAY samples, JBLOCKROW blocks,
                  JDIMENSION start_row, JDIMENSION start_col, JDIMENSION count) {
  auto* c = static_cast<JpegCompress*>(cinfo->client_data);
  const JpegQuantizer& quantizer = c->quantizers[component->quant_tbl_no];
  for (JDIMENSION b = 0; b < count; ++b) {
    alignas(32) float dct[64];
    jpeg_forward_dct(samples + start_row, start_col + 8 * b, dct);
    if (c->trellis)
      jpeg_trellis_block(quantizer, (*c->trellis)[component->quant_tbl_no], dct, blocks[b]);
    else
      jpeg_quantize_block(quantizer, dct, blocks[b]);
    // Luma only: black and white text on a flat ground rings there.
    if (component->component_index == 0)
      jpeg_dering_block(quantizer, samples + start_row, start_col + 8 * b, blocks[b]);
  }
}

// Whether libjpeg is about to hand over the MCUs the scan writer expects.
bool capture_fits(const jpeg_compress_struct& cinfo, const ChromaSampling& sampling) {
  const unsigned mcu_width = 8u * sampling.across, mcu_height = 8u * sampling.down;
  return cinfo.entropy != nullptr && cinfo.comps_in_scan == 3 &&
         cinfo.blocks_in_MCU == sampling.across * sampling.down + 2 &&
         cinfo.MCUs_per_row == (cinfo.image_width + mcu_width - 1) / mcu_width &&
         cinfo.MCU_rows_in_scan == (cinfo.image_height + mcu_height - 1) / mcu_height;
}

enum class JpegPass {
  // libjpeg makes the quantized blocks and the segments before the frame; the scan writer counts.
  First,
  // libjpeg makes the same blocks again; the scan writer writes.
  Again,
  // libjpeg codes the scans too, in its progressive script with optimal tables.
  LibjpegProgressive,
};

// One pass of libjpeg over the image into `sink` (LibjpegProgressive) or the scan writer; the
// first makes *scans, and false from it means that libjpeg's MCUs were not laid out as the scan
// writer takes them.
std::expected<bool, std::string> run_jpeg_pass(JpegCompress& c, const DecodedImage& image, int quality,
                                               const ChromaSampling& sampling, const OptionalBytes& icc,
                                               const OptionalBytes& exif, ByteSink& sink, JpegPass pass,
                                               std::unique_ptr<JpegScanWriter>& scans,
                                               const JpegScanChoice& choice) {
  c.cinfo.err = jpeg_std_error(&c.err.mgr);
  c.err.mgr.error_exit = jpeg_error_exit;
  c.err.mgr.emit_message = jpeg_emit_message;
  if (setjmp(c.err.jump)) {
    if (c.out_of_memory) return std::unexpected(std::string(kMemoryLimitExceeded));
    return std::unexpected(encoder_error(format_name(ImageFormat::Jpeg), c.err.message));
  }
  jpeg_create_compress(&c.cinfo);
  c.created = true;
  c.cinfo.client_data = &c;
  c.dest.mgr.init_destination = dest_init;
  c.dest.mgr.empty_output_buffer = dest_empty;
  c.dest.mgr.term_destination = dest_term;
  c.dest.sink = pass == JpegPass::First ? &c.prefix_sink : pass == JpegPass::Again ? &c.discard : &sink;
  c.cinfo.dest = &c.dest.mgr;
  c.cinfo.image_width = image.width;
  c.cinfo.image_height = image.height;
  c.cinfo.input_components = 3;
  c.cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c.cinfo);
  jpeg_set_quality(&c.cinfo, quality, TRUE);
  const bool ours = !choice.libjpeg_tables;
  if (ours) {
    // Our tables in place of the standard ones.
    const auto tables = jpeg_quality_tables(quality);
    for (int t = 0; t < 2; ++t) {
      unsigned int steps[64];
      std::copy(tables[t].begin(), tables[t].end(), steps);
      jpeg_add_quant_table(&c.cinfo, t, steps, 100, TRUE);
    }
  }
  for (int t = 0; t < 2; ++t) {
    std::uint16_t steps[64];
    for (int k = 0; k < 64; ++k) steps[k] = c.cinfo.quant_tbl_ptrs[t]->quantval[k];
    c.quantizers[t] = jpeg_quantizer(steps);
  }
  if (ours && choice.trellis) {
    // The code the first blocks are priced by: the standard AC tables libjpeg starts from.
    c.trellis.emplace();
    for (int t = 0; t < 2; ++t) {
      const JHUFF_TBL* code = c.cinfo.ac_huff_tbl_ptrs[t];
      (*c.trellis)[t] = jpeg_trellis(code->bits, code->huffval, kTrellisLambda);
    }
  }
  c.cinfo.comp_info[0].h_samp_factor = sampling.across;
  c.cinfo.comp_info[0].v_samp_factor = sampling.down;
  if (pass == JpegPass::LibjpegProgressive) {
    c.cinfo.optimize_coding = TRUE;
    jpeg_simple_progression(&c.cinfo);
  }
  jpeg_start_compress(&c.cinfo, TRUE);
  if (pass != JpegPass::Again) {
    if (exif) {
      std::vector<std::uint8_t>& app1 = c.app1;
      app1 = {'E', 'x', 'i', 'f', 0, 0};
      app1.insert(app1.end(), exif->begin(), exif->end());
      jpeg_write_marker(&c.cinfo, JPEG_APP0 + 1, app1.data(), static_cast<unsigned>(app1.size()));
    }
    if (icc) jpeg_write_icc_profile(&c.cinfo, icc->data(), static_cast<unsigned>(icc->size()));
  }
  if (pass != JpegPass::LibjpegProgressive) {
    if (!capture_fits(c.cinfo, sampling)) return false;
    if (pass == JpegPass::First) {
      dest_switch(c.dest, c.discard);  // the frame header and scans libjpeg still writes are not ours
      // The blocks are kept for the writing passes while they take no more than a third of the
      // image's own bytes, less than the PNG file of most pictures; beyond that libjpeg makes
      // them again.
      JpegFrameLayout frame{
          image.width,
          image.height,
          sampling.across,
          sampling.down,
          {},
          choice.portable,
          choice.remake_blocks ? 0 : image.pixels.size() / 3,
          choice.libjpeg_tables ? std::optional(std::array<std::uint8_t, 4>{}) : choice.ways};
      for (int t = 0; t < 2; ++t) {
        for (int k = 0; k < 64; ++k) frame.quant[t][k] = c.cinfo.quant_tbl_ptrs[t]->quantval[k];
      }
      scans = std::make_unique<JpegScanWriter>(frame);
    }
    c.scans = scans.get();
    c.cinfo.entropy->encode_mcu = capture_mcu;
    if (ours) c.cinfo.fdct->forward_DCT = quantize_dct;
  }
  const std::size_t row_bytes = image.row_bytes();
  while (c.cinfo.next_scanline < c.cinfo.image_height) {
    JSAMPROW row[1] = {const_cast<JSAMPLE*>(image.pixels.data() + c.cinfo.next_scanline * row_bytes)};
    jpeg_write_scanlines(&c.cinfo, row, 1);
  }
  if (pass == JpegPass::LibjpegProgressive) {
    jpeg_finish_compress(&c.cinfo);
    return true;
  }
  jpeg_abort_compress(&c.cinfo);
  return scans->complete();
}

// The scan writer's passes: one to count, one for each mode it writes.
std::expected<bool, std::string> encode_with_scan_writer(const DecodedImage& image, int quality,
                                                         const ChromaSampling& sampling,
                                                         const OptionalBytes& icc, const OptionalBytes& exif,
                                                         ByteSink& sink, const JpegScanChoice& choice) {
  std::unique_ptr<JpegScanWriter> scans;
  std::vector<std::uint8_t> prefix;
  {
    auto c = std::make_unique_for_overwrite<JpegCompress>();
    VELMORA_TRY(const bool counted,
                run_jpeg_pass(*c, image, quality, sampling, icc, exif, sink, JpegPass::First, scans, choice));
    if (!counted) return false;
    prefix = std::move(c->prefix);
  }
  for (auto mode = scans->next_pass(choice.mode, prefix); mode;
       mode = scans->next_pass(choice.mode, prefix)) {
    if (scans->kept()) {
      scans->replay();
      continue;
    }
    auto c = std::make_unique_for_overwrite<JpegCompress>();
    VELMORA_TRY(const bool written,
                run_jpeg_pass(*c, image, quality, sampling, icc, exif, sink, JpegPass::Again, scans, choice));
    if (!written) return false;
  }
  scans->finish(sink);
  return true;
}

}  // namespace

std::expected<void, std::string> jpeg_encode(const DecodedImage& image, int quality, ChromaSampling sampling,
                                             const OptionalBytes& icc, const OptionalBytes& exif,
                                             ByteSink& sink, const JpegScanChoice& choice) {
  if (image.layout != PixelLayout::Rgb8)
    return std::unexpected(encoder_error(format_name(ImageFormat::Jpeg), kNotRgb8));
  if (image.width > JPEG_MAX_DIMENSION || image.height > JPEG_MAX_DIMENSION)
    return std::unexpected(encoder_error(format_name(ImageFormat::Jpeg), kJpegSideTooLarge));
  // One APP1 segment holds at most 65,533 bytes: "Exif\0\0" and the block.
  if (exif && exif->size() + 6 > 65533)
    return std::unexpected(encoder_error(format_name(ImageFormat::Jpeg), kExifTooLargeForApp1));
  if (icc && icc->size() > 255u * 65519u)
    return std::unexpected(encoder_error(format_name(ImageFormat::Jpeg), kIccProfileTooLarge));
  try {
    VELMORA_TRY(const bool written,
                encode_with_scan_writer(image, quality, sampling, icc, exif, sink, choice));
    if (written) return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(kMemoryLimitExceeded));
  }
  // A libjpeg that lays out its MCUs otherwise codes the scans itself, progressively.
  auto c = std::make_unique_for_overwrite<JpegCompress>();
  std::unique_ptr<JpegScanWriter> none;
  VELMORA_RETURN_IF_ERROR(run_jpeg_pass(*c, image, quality, sampling, icc, exif, sink,
                                        JpegPass::LibjpegProgressive, none, choice));
  return {};
}

}  // namespace velmora::engine::detail
