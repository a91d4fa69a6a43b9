#include "core/engine/lossless_jpeg.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/engine/messages.h"
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <memory>
#include <new>
#include <vector>

namespace velmora::engine {

namespace {

constexpr int kMaxScans = 500;
constexpr long kMaxMemory = 1L << 30;

struct ErrorState {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool scan_limit;
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorState*>(cinfo->err);
  if (err->scan_limit) {
    std::snprintf(err->message, sizeof err->message, "%s", kTooManyScansLossless.data());
  } else {
    (*cinfo->err->format_message)(cinfo, err->message);
  }
  std::longjmp(err->jump, 1);
}

void on_message(j_common_ptr, int) {}

void on_progress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans) {
    reinterpret_cast<ErrorState*>(cinfo->err)->scan_limit = true;
    on_error(cinfo);
  }
}

void init_errors(ErrorState& err) {
  jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_error;
  err.mgr.emit_message = on_message;
  err.message[0] = '\0';
  err.scan_limit = false;
}

bool starts_with(const jpeg_saved_marker_ptr m, const char* tag, unsigned len) {
  return m->data_length >= len && std::memcmp(m->data, tag, len) == 0;
}

// The markers the compressor writes itself, which copying would double.
bool written_by_library(const jpeg_saved_marker_ptr m, const jpeg_compress_struct* c) {
  if (m->marker == JPEG_APP0 && starts_with(m, "JFIF\0", 5)) return c == nullptr || c->write_JFIF_header;
  if (m->marker == JPEG_APP0 + 14 && starts_with(m, "Adobe", 5)) return c == nullptr || c->write_Adobe_marker;
  return false;
}

// Compressed output into a growing vector; the vector belongs to the caller, so that a longjmp
// out of the library leaks nothing.
// With count_only, *out is a buffer used over and over and only the bytes' number is kept.
struct VectorDestination {
  jpeg_destination_mgr pub;
  std::vector<std::uint8_t>* out;
  bool count_only = false;
  std::uint64_t counted = 0;
};

void destination_init(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
  bool ok = true;
  try {
    dest->out->resize(std::max<std::size_t>(dest->out->capacity(), 1 << 16));
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  dest->pub.next_output_byte = dest->out->data();
  dest->pub.free_in_buffer = dest->out->size();
}

boolean destination_empty(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
  const std::size_t used = dest->out->size();
  if (dest->count_only) {
    dest->counted += used;
    dest->pub.next_output_byte = dest->out->data();
    dest->pub.free_in_buffer = used;
    return TRUE;
  }
  bool ok = true;
  try {
    dest->out->resize(used * 2);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  dest->pub.next_output_byte = dest->out->data() + used;
  dest->pub.free_in_buffer = dest->out->size() - used;
  return TRUE;
}

void destination_term(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
  dest->out->resize(dest->out->size() - dest->pub.free_in_buffer);
  if (dest->count_only) dest->counted += dest->out->size();
}

// The source bytes for the decompressor, ending in an error where they end, as the decoder's own
// source does: a file cut short is refused, not padded out with an end marker and kept.
void span_source_init(j_decompress_ptr) {}

boolean span_source_fill(j_decompress_ptr cinfo) {
  ERREXIT(cinfo, JERR_INPUT_EOF);
  return FALSE;
}

void span_source_skip(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* src = cinfo->src;
  if (static_cast<unsigned long>(count) > src->bytes_in_buffer) ERREXIT(cinfo, JERR_INPUT_EOF);
  src->next_input_byte += count;
  src->bytes_in_buffer -= static_cast<std::size_t>(count);
}

void span_source_term(j_decompress_ptr) {}

// All libjpeg state of one transcode, outside any frame that a longjmp skips.
struct Transcode {
  jpeg_decompress_struct d{};
  jpeg_compress_struct c{};
  ErrorState derr{};
  ErrorState cerr{};
  jpeg_progress_mgr progress{};
  jpeg_source_mgr source{};
  VectorDestination dest{};
  jvirt_barray_ptr* coefficients = nullptr;  // none when over the budget
  std::uint64_t coefficient_bytes = 0;
  bool d_created = false;
  bool c_created = false;

  void release_compressor() {
    if (c_created) jpeg_destroy_compress(&c);
    c_created = false;
  }
  ~Transcode() {
    release_compressor();
    if (d_created) jpeg_destroy_decompress(&d);
  }
};

// Writes the coefficients of `t.d` once into `out` (from its start; its capacity is used first), or
// with `count_only` only counts the bytes into t.dest.counted, `out` serving as the buffer.
bool write_run(Transcode& t, std::vector<std::uint8_t>& out, bool progressive, bool copy_markers,
               bool count_only = false) {
  init_errors(t.cerr);
  t.c.err = &t.cerr.mgr;
  if (setjmp(t.cerr.jump)) return false;
  jpeg_create_compress(&t.c);
  t.c_created = true;
  t.c.mem->max_memory_to_use = kMaxMemory;
  t.dest.pub.init_destination = destination_init;
  t.dest.pub.empty_output_buffer = destination_empty;
  t.dest.pub.term_destination = destination_term;
  t.dest.out = &out;
  t.dest.count_only = count_only;
  t.dest.counted = 0;
  t.c.dest = &t.dest.pub;
  jpeg_copy_critical_parameters(&t.d, &t.c);
  t.c.optimize_coding = TRUE;
  if (progressive) jpeg_simple_progression(&t.c);
  jpeg_write_coefficients(&t.c, t.coefficients);
  if (copy_markers) {
    for (jpeg_saved_marker_ptr m = t.d.marker_list; m != nullptr; m = m->next) {
      if (written_by_library(m, &t.c)) continue;
      jpeg_write_marker(&t.c, m->marker, m->data, m->data_length);
    }
  }
  jpeg_finish_compress(&t.c);
  return true;
}

// The bytes of the coefficient arrays the library allocates for the whole image: each component's
// blocks, padded to whole units of its sampling, 64 coefficients of 2 bytes each.
std::uint64_t coefficient_bytes(const jpeg_decompress_struct& d) {
  std::uint64_t blocks = 0;
  for (int ci = 0; ci < d.num_components; ++ci) {
    const jpeg_component_info& c = d.comp_info[ci];
    auto padded = [](std::uint64_t n, std::uint64_t unit) { return (n + unit - 1) / unit * unit; };
    blocks += padded(c.width_in_blocks, c.h_samp_factor) * padded(c.height_in_blocks, c.v_samp_factor);
  }
  return blocks * DCTSIZE2 * sizeof(JCOEF);
}

// Reads the header, the saved markers and, unless they would take more than
// `max_coefficient_bytes`, the coefficients into `t`.
bool read_source(Transcode& t, std::span<const std::uint8_t> jpeg,
                 std::uint64_t max_coefficient_bytes = UINT64_MAX) {
  init_errors(t.derr);
  t.d.err = &t.derr.mgr;
  if (setjmp(t.derr.jump)) return false;
  jpeg_create_decompress(&t.d);
  t.d_created = true;
  t.d.mem->max_memory_to_use = kMaxMemory;
  t.progress.progress_monitor = on_progress;
  t.d.progress = &t.progress;
  t.source.init_source = span_source_init;
  t.source.fill_input_buffer = span_source_fill;
  t.source.skip_input_data = span_source_skip;
  t.source.resync_to_restart = jpeg_resync_to_restart;
  t.source.term_source = span_source_term;
  t.source.next_input_byte = jpeg.data();
  t.source.bytes_in_buffer = jpeg.size();
  t.d.src = &t.source;
  // Saved even when stripping, to tell whether the source carries metadata.
  jpeg_save_markers(&t.d, JPEG_COM, 0xFFFF);
  for (int n = 0; n < 16; ++n) jpeg_save_markers(&t.d, JPEG_APP0 + n, 0xFFFF);
  jpeg_read_header(&t.d, TRUE);
  t.coefficient_bytes = coefficient_bytes(t.d);
  if (t.coefficient_bytes > max_coefficient_bytes) return true;
  t.coefficients = jpeg_read_coefficients(&t.d);
  return true;
}

bool has_extra_markers(const Transcode& t) {
  for (jpeg_saved_marker_ptr m = t.d.marker_list; m != nullptr; m = m->next) {
    if (!written_by_library(m, nullptr)) return true;
  }
  return false;
}

}  // namespace

std::expected<JpegTranscode, std::string> smaller_jpeg_transcode(std::vector<std::uint8_t>& jpeg,
                                                                 bool strip_markers,
                                                                 std::uint64_t max_coefficient_bytes) {
  auto t = std::make_unique<Transcode>();
  if (!read_source(*t, jpeg, max_coefficient_bytes)) return std::unexpected(turbojpeg_error(t->derr.message));
  if (t->coefficients == nullptr) return std::unexpected(std::string(kLosslessPixelBudget));
  JpegTranscode result;
  result.had_extra_markers = has_extra_markers(*t);
  // The coefficients and the markers are the decompressor's own now. The progressive run, as a
  // rule the smaller, is kept in about the source's room; the baseline run is only counted, and
  // written again when it wins.
  const std::size_t room = jpeg.size() + (1 << 16);
  std::vector<std::uint8_t>().swap(jpeg);
  result.bytes.reserve(room);
  if (!write_run(*t, result.bytes, true, !strip_markers))
    return std::unexpected(turbojpeg_error(t->cerr.message));
  t->release_compressor();
  std::vector<std::uint8_t> scratch(1 << 16);
  if (!write_run(*t, scratch, false, !strip_markers, true))
    return std::unexpected(turbojpeg_error(t->cerr.message));
  t->release_compressor();
  result.progressive = t->dest.counted > result.bytes.size();
  if (!result.progressive) {
    std::vector<std::uint8_t>().swap(result.bytes);
    if (!write_run(*t, result.bytes, false, !strip_markers))
      return std::unexpected(turbojpeg_error(t->cerr.message));
  }
  return result;
}

std::expected<JpegTranscodes, std::string> transcode_jpeg_lossless(std::span<const std::uint8_t> jpeg,
                                                                   bool strip_markers) {
  auto t = std::make_unique<Transcode>();
  if (!read_source(*t, jpeg)) return std::unexpected(turbojpeg_error(t->derr.message));

  JpegTranscodes result;
  result.had_extra_markers = has_extra_markers(*t);
  for (bool progressive : {true, false}) {
    if (!write_run(*t, progressive ? result.progressive : result.baseline, progressive, !strip_markers))
      return std::unexpected(turbojpeg_error(t->cerr.message));
    t->release_compressor();
  }
  return result;
}

}  // namespace velmora::engine
