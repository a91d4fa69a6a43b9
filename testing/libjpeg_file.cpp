/*
 * Encodes raw samples, or re-encodes an existing file's coefficients, with libjpeg writing into a
 * memory buffer that is copied to a vector and freed. Both writers follow libjpeg's fixed order:
 * error manager, create, destination, parameters, start, data, finish, destroy. The standard error
 * manager is used, so a fatal libjpeg error ends the process instead of returning. The sampling
 * reader walks the marker segments by hand and needs no decoder.
 */
#include "testing/libjpeg_file.h"

#include <cstdio>
#include <cstdlib>
// clang-format off
#include <jpeglib.h>
// clang-format on

namespace velmora::testing {

std::vector<std::uint8_t> libjpeg_file(std::uint32_t width, std::uint32_t height, int components,
                                       std::span<const std::uint8_t> samples, const LibjpegOptions& options) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // libjpeg allocates and grows this buffer itself; out and size are final after
  // jpeg_finish_compress, and the caller frees the memory.
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = components;
  c.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
  // The defaults depend on in_color_space, so it is set before this call, and the options below
  // must come after it or they would be overwritten.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, options.quality, TRUE);
  if (!options.adobe_marker) c.write_Adobe_marker = FALSE;
  // Explicit factors are applied after this line and so win over full_chroma.
  if (options.full_chroma) c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1;
  if (options.h_sampling) c.comp_info[0].h_samp_factor = options.h_sampling;
  if (options.v_sampling) c.comp_info[0].v_samp_factor = options.v_sampling;
  if (options.optimize) c.optimize_coding = TRUE;
  if (options.progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  // Extra markers belong between jpeg_start_compress and the first scanline.
  for (const std::vector<std::uint8_t>& payload : options.app1) {
    jpeg_write_marker(&c, JPEG_APP0 + 1, payload.data(), static_cast<unsigned>(payload.size()));
  }
  if (!options.icc.empty())
    jpeg_write_icc_profile(&c, options.icc.data(), static_cast<unsigned>(options.icc.size()));
  const std::size_t row_bytes = static_cast<std::size_t>(width) * components;
  while (c.next_scanline < height) {
    JSAMPROW row = const_cast<JSAMPLE*>(samples.data() + c.next_scanline * row_bytes);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<std::uint8_t> bytes(out, out + size);
  std::free(out);
  return bytes;
}

std::vector<std::uint8_t> libjpeg_transcoded(std::span<const std::uint8_t> jpeg,
                                             const std::vector<LibjpegScan>& scans) {
  jpeg_decompress_struct d;
  jpeg_error_mgr derr;
  d.err = jpeg_std_error(&derr);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&d, TRUE);
  // These are the quantised coefficients, not pixels, so writing them again loses nothing. The
  // arrays belong to d, which must stay alive until the compressor has finished.
  jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&d);
  jpeg_compress_struct c;
  jpeg_error_mgr cerr;
  c.err = jpeg_std_error(&cerr);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  jpeg_copy_critical_parameters(&d, &c);
  c.optimize_coding = TRUE;
  std::vector<jpeg_scan_info> script(scans.size());
  for (std::size_t i = 0; i < scans.size(); ++i) {
    script[i].comps_in_scan = static_cast<int>(scans[i].components.size());
    for (std::size_t k = 0; k < scans[i].components.size(); ++k)
      script[i].component_index[k] = scans[i].components[k];
    script[i].Ss = scans[i].ss;
    script[i].Se = scans[i].se;
    script[i].Ah = scans[i].ah;
    script[i].Al = scans[i].al;
  }
  // libjpeg keeps a pointer to the script, so the vector has to outlive the writing.
  c.scan_info = script.data();
  c.num_scans = static_cast<int>(script.size());
  jpeg_write_coefficients(&c, coefficients);
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  std::vector<std::uint8_t> bytes(out, out + size);
  std::free(out);
  return bytes;
}

int jpeg_luma_sampling(std::span<const std::uint8_t> jpeg) {
  // Starts after the two-byte SOI marker. A segment's length counts its own two bytes but not the
  // marker, so a length of 16 moves on by 18. In a frame header the first component's sampling
  // byte sits 11 bytes after the marker's start.
  for (std::size_t i = 2; i + 12 < jpeg.size();) {
    const std::uint8_t marker = jpeg[i + 1];
    if (marker == 0xC0 || marker == 0xC2) return jpeg[i + 11];
    i += 2 + (jpeg[i + 2] << 8 | jpeg[i + 3]);
  }
  return -1;
}

}  // namespace velmora::testing
