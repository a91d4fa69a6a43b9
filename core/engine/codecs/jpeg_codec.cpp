// JPEG through the libjpeg API: decoding under limits (max_memory_to_use, a scan-count limit against
// progressive-scan bombs, an error_exit that never ends the process), our own marker walk for
// metadata, and the encoder: libjpeg's colour conversion and downsampling (4:2:0 below quality 90,
// 4:4:4 from 90 up), our tables, DCT and quantization, with APP1 EXIF and APP2 ICC segments, the
// scans coded by JpegScanWriter.

#include <cstdio>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
#include <jpegint.h>  // the entropy coder's hook: libjpeg makes the coefficients, JpegScanWriter codes them
// clang-format on

#include <algorithm>
#include <array>
#include <climits>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>

#include "core/base/status_macros.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/codecs/format_codecs.h"
#include "core/engine/codecs/jpeg_quantize.h"
#include "core/engine/codecs/jpeg_scans.h"
#include "core/engine/codecs/jpeg_tables.h"
#include "core/engine/messages.h"

namespace velmora::engine::detail {

namespace {

constexpr int kMaxScans = 500;
constexpr std::size_t kInputBufferSize = 8192;
constexpr std::size_t kMaxMetadataBytes = 32 << 20;

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  std::string message;
  bool scan_limit = false;
};

void jpeg_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  const int code = cinfo->err->msg_code;
  if (err->message.empty()) {
    if (err->scan_limit) {
      err->message = kTooManyScans;
    } else if (cinfo->is_decompressor && (code == JERR_NO_BACKING_STORE || code == JERR_OUT_OF_MEMORY)) {
      // The library's working memory beyond max_memory_to_use, that is beyond the decode budget.
      err->message = kMemoryLimitExceeded;
    } else {
      char text[JMSG_LENGTH_MAX];
      (*cinfo->err->format_message)(cinfo, text);
      err->message = text;
    }
  }
  std::longjmp(err->jump, 1);
}

void jpeg_emit_message(j_common_ptr, int) {}

void jpeg_progress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (dinfo->input_scan_number > kMaxScans) {
    reinterpret_cast<JpegError*>(cinfo->err)->scan_limit = true;
    jpeg_error_exit(cinfo);
  }
}

struct JpegSource {
  jpeg_source_mgr mgr;
  ByteSource* source;
  std::string* io_error;
  std::uint8_t buffer[kInputBufferSize];
};

void source_init(j_decompress_ptr) {}

// Reads up to n bytes, the error text into `error`; nothing with a destructor outlives the call,
// so that libjpeg may jump away afterwards.
std::size_t read_into(ByteSource& source, std::uint8_t* dst, std::size_t n, std::string& error) {
  auto read = source.read(dst, n);
  if (read) return *read;
  error = read.error();
  return 0;
}

boolean source_fill(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
  const std::size_t got = read_into(*src->source, src->buffer, kInputBufferSize, *src->io_error);
  if (!src->io_error->empty()) ERREXIT(cinfo, JERR_FILE_READ);
  // A file cut short is an error, not a picture padded with grey.
  if (got == 0) ERREXIT(cinfo, JERR_INPUT_EOF);
  src->mgr.next_input_byte = src->buffer;
  src->mgr.bytes_in_buffer = got;
  return TRUE;
}

void source_skip(j_decompress_ptr cinfo, long count) {
  auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
  if (count <= 0) return;
  auto n = static_cast<std::size_t>(count);
  if (n <= src->mgr.bytes_in_buffer) {
    src->mgr.next_input_byte += n;
    src->mgr.bytes_in_buffer -= n;
    return;
  }
  n -= src->mgr.bytes_in_buffer;
  src->mgr.bytes_in_buffer = 0;
  const std::uint64_t target = src->source->tell() + n;
  if (target > src->source->size()) ERREXIT(cinfo, JERR_INPUT_EOF);
  (void)src->source->seek(target);
}

void source_term(j_decompress_ptr) {}

struct JpegDecompress {
  jpeg_decompress_struct cinfo;
  JpegError err;
  JpegSource src;
  jpeg_progress_mgr progress;
  std::string io_error;
  std::vector<std::uint8_t> cmyk_row;  // here, not on the stack: longjmp skips destructors
  bool created = false;
  ~JpegDecompress() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// The text of the failure that jumped back to the setjmp.
std::string jpeg_failure(const JpegDecompress& d) {
  if (!d.io_error.empty()) return d.io_error;
  if (d.err.message == kImageSizeExceedsLimit || d.err.message == kMemoryLimitExceeded) return d.err.message;
  return decoding_error(ImageFormat::Jpeg, d.err.message);
}

// The next `count` rows into `dst`, `row_bytes` apart. Called under a setjmp; holds nothing with a
// destructor.
void read_jpeg_rows(JpegDecompress& d, std::uint8_t* dst, std::size_t row_bytes, JDIMENSION count) {
  const bool cmyk = d.cinfo.out_color_space == JCS_CMYK;
  const std::uint32_t width = d.cinfo.output_width;
  std::vector<std::uint8_t>& cmyk_row = d.cmyk_row;
  cmyk_row.resize(cmyk ? static_cast<std::size_t>(width) * 4 : 0);
  const JDIMENSION end = std::min(d.cinfo.output_height, d.cinfo.output_scanline + count);
  const JDIMENSION first = d.cinfo.output_scanline;
  while (d.cinfo.output_scanline < end) {
    std::uint8_t* row = dst + (d.cinfo.output_scanline - first) * row_bytes;
    if (!cmyk) {
      // Straight into the image, as many rows as the library has ready.
      JSAMPROW rows[16];
      const JDIMENSION n = std::min<JDIMENSION>(16, end - d.cinfo.output_scanline);
      for (JDIMENSION i = 0; i < n; ++i) rows[i] = row + i * row_bytes;
      jpeg_read_scanlines(&d.cinfo, rows, n);
      continue;
    }
    JSAMPROW rows[1] = {cmyk_row.data()};
    jpeg_read_scanlines(&d.cinfo, rows, 1);
    {
      // Adobe writes inverted CMYK; others store it plainly.
      const bool inverted = d.cinfo.saw_Adobe_marker;
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint8_t* p = &cmyk_row[x * 4];
        const unsigned k = inverted ? p[3] : 255u - p[3];
        for (int c = 0; c < 3; ++c) {
          const unsigned v = inverted ? p[c] : 255u - p[c];
          row[x * 3 + c] = static_cast<std::uint8_t>((v * k + 127) / 255);
        }
      }
    }
  }
  if (d.cinfo.output_scanline == d.cinfo.output_height) jpeg_finish_decompress(&d.cinfo);
}

enum class JpegStage { Header, Started, Whole };

// Reads the header; from Started on also starts the decompression, and for Whole decodes the
// pixels into `out`. `d` must outlive the jump.
std::expected<ImageHeader, std::string> run_jpeg(JpegDecompress& d, ByteSource& source,
                                                 const DecodeLimits& limits, JpegStage stage,
                                                 DecodedImage* out, unsigned reduction) {
  d.cinfo.err = jpeg_std_error(&d.err.mgr);
  d.err.mgr.error_exit = jpeg_error_exit;
  d.err.mgr.emit_message = jpeg_emit_message;
  if (setjmp(d.err.jump)) return std::unexpected(jpeg_failure(d));
  jpeg_create_decompress(&d.cinfo);
  d.created = true;
  d.cinfo.mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(
      limits.max_alloc.value_or(std::uint64_t{1} << 40), static_cast<std::uint64_t>(LONG_MAX)));
  d.src.mgr.init_source = source_init;
  d.src.mgr.fill_input_buffer = source_fill;
  d.src.mgr.skip_input_data = source_skip;
  d.src.mgr.resync_to_restart = jpeg_resync_to_restart;
  d.src.mgr.term_source = source_term;
  d.src.mgr.bytes_in_buffer = 0;
  d.src.mgr.next_input_byte = nullptr;
  d.src.source = &source;
  d.src.io_error = &d.io_error;
  d.cinfo.src = &d.src.mgr;
  d.progress.progress_monitor = jpeg_progress;
  d.cinfo.progress = &d.progress;
  jpeg_read_header(&d.cinfo, TRUE);
  const bool grey = d.cinfo.num_components == 1;
  const bool cmyk = d.cinfo.jpeg_color_space == JCS_CMYK || d.cinfo.jpeg_color_space == JCS_YCCK;
  ImageHeader header{d.cinfo.image_width, d.cinfo.image_height, grey ? PixelLayout::L8 : PixelLayout::Rgb8};
  VELMORA_RETURN_IF_ERROR(check_limits(header, limits));
  if (stage == JpegStage::Header) return header;

  d.cinfo.out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
  d.cinfo.dct_method = JDCT_ISLOW;
  d.cinfo.scale_num = 1;
  d.cinfo.scale_denom = reduction;
  jpeg_start_decompress(&d.cinfo);
  if (stage == JpegStage::Started) return header;
  *out = make_image(d.cinfo.output_width, d.cinfo.output_height, header.layout);
  read_jpeg_rows(d, out->pixels.data(), out->row_bytes(), out->height);
  return header;
}

// The next rows of a started decompression, under their own setjmp.
std::expected<void, std::string> next_jpeg_rows(JpegDecompress& d, std::uint8_t* dst, std::size_t row_bytes,
                                                std::uint32_t count) {
  if (setjmp(d.err.jump)) return std::unexpected(jpeg_failure(d));
  read_jpeg_rows(d, dst, row_bytes, count);
  return {};
}

}  // namespace

std::expected<ImageHeader, std::string> jpeg_read_header(ByteSource& source, const DecodeLimits& limits) {
  auto d = std::make_unique<JpegDecompress>();
  return run_jpeg(*d, source, limits, JpegStage::Header, nullptr, 1);
}

std::expected<DecodedImage, std::string> jpeg_decode(ByteSource& source, const DecodeLimits& limits,
                                                     unsigned reduction) {
  auto d = std::make_unique<JpegDecompress>();
  DecodedImage image;
  VELMORA_RETURN_IF_ERROR(run_jpeg(*d, source, limits, JpegStage::Whole, &image, reduction));
  return image;
}

std::expected<JpegRows, std::string> jpeg_decode_rows(ByteSource& source, const DecodeLimits& limits,
                                                      unsigned reduction) {
  std::shared_ptr<JpegDecompress> d = std::make_shared<JpegDecompress>();
  VELMORA_TRY(auto header, run_jpeg(*d, source, limits, JpegStage::Started, nullptr, reduction));
  header.width = d->cinfo.output_width;
  header.height = d->cinfo.output_height;
  const std::size_t row_bytes = static_cast<std::size_t>(header.width) * pixel_bytes(header.layout);
  RowSource rows = [d, row_bytes](std::uint8_t* dst, std::uint32_t count) {
    return next_jpeg_rows(*d, dst, row_bytes, count);
  };
  return JpegRows{header, std::move(rows)};
}

std::expected<ImageMetadata, std::string> jpeg_read_metadata(ByteSource& source) {
  auto fail = [](std::string_view message) {
    return std::unexpected(decoding_error(ImageFormat::Jpeg, message));
  };
  ImageMetadata meta;
  std::uint8_t soi[2];
  if (auto r = source.read_exact(soi, 2); !r) return fail(r.error());
  struct IccPart {
    int sequence;
    std::vector<std::uint8_t> data;
  };
  std::vector<IccPart> icc_parts;
  std::size_t icc_bytes = 0;
  while (true) {
    std::uint8_t marker[2];
    if (auto r = source.read_exact(marker, 2); !r) return fail(r.error());
    if (marker[0] != 0xFF) return fail(kInvalidMarker);
    // Fill bytes before a marker.
    while (marker[1] == 0xFF) {
      if (auto r = source.read_exact(marker + 1, 1); !r) return fail(r.error());
    }
    const std::uint8_t code = marker[1];
    if (code == 0xD9 || code == 0xDA) break;  // EOI, SOS: no metadata follows
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;
    std::uint8_t len_bytes[2];
    if (auto r = source.read_exact(len_bytes, 2); !r) return fail(r.error());
    const std::size_t length = static_cast<std::size_t>(len_bytes[0] << 8 | len_bytes[1]);
    if (length < 2) return fail(kInvalidMarkerLength);
    const std::size_t body = length - 2;
    const std::uint64_t next = source.tell() + body;
    if (next > source.size()) return fail(kUnexpectedEndOfFile);
    if (code == 0xE1 || code == 0xE2 || code == 0xED) {
      std::vector<std::uint8_t> data(body);
      if (auto r = source.read_exact(data.data(), body); !r) return fail(r.error());
      auto starts = [&](std::string_view magic) {
        return data.size() >= magic.size() && std::memcmp(data.data(), magic.data(), magic.size()) == 0;
      };
      using namespace std::string_view_literals;
      if (code == 0xE1 && starts("Exif\0\0"sv) && !meta.exif) {
        meta.exif = std::vector<std::uint8_t>(data.begin() + 6, data.end());
      } else if (code == 0xE1 && starts("http://ns.adobe.com/xap/1.0/\0"sv) && !meta.xmp) {
        meta.xmp = std::vector<std::uint8_t>(data.begin() + 29, data.end());
      } else if (code == 0xE2 && starts("ICC_PROFILE\0"sv) && data.size() >= 14) {
        icc_bytes += data.size() - 14;
        if (icc_bytes > kMaxMetadataBytes) return fail(kIccProfileLargerThanLimit);
        icc_parts.push_back({data[12], std::vector<std::uint8_t>(data.begin() + 14, data.end())});
      } else if (code == 0xED && starts("Photoshop 3.0\0"sv) && !meta.iptc) {
        // Image resource blocks: "8BIM", id, padded Pascal name, size, data (padded to even).
        std::size_t p = 14;
        while (p + 12 <= data.size() && std::memcmp(&data[p], "8BIM", 4) == 0) {
          const unsigned id = data[p + 4] << 8 | data[p + 5];
          std::size_t q = p + 6;
          const std::size_t name_len = data[q];
          q += (name_len + 2) & ~std::size_t{1};
          if (q + 4 > data.size()) break;
          const std::size_t size = std::size_t{data[q]} << 24 | std::size_t{data[q + 1]} << 16 |
                                   std::size_t{data[q + 2]} << 8 | data[q + 3];
          q += 4;
          if (size > data.size() - q) break;
          if (id == 0x0404) {
            meta.iptc = std::vector<std::uint8_t>(data.begin() + q, data.begin() + q + size);
            break;
          }
          p = q + ((size + 1) & ~std::size_t{1});
        }
      }
    }
    if (auto s = source.seek(next); !s) return fail(s.error());
  }
  if (!icc_parts.empty()) {
    std::stable_sort(icc_parts.begin(), icc_parts.end(),
                     [](const IccPart& a, const IccPart& b) { return a.sequence < b.sequence; });
    std::vector<std::uint8_t> profile;
    profile.reserve(icc_bytes);
    for (const IccPart& part : icc_parts) profile.insert(profile.end(), part.data.begin(), part.data.end());
    meta.icc_profile = std::move(profile);
  }
  return meta;
}

namespace {

constexpr std::size_t kOutputBufferSize = 65536;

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
