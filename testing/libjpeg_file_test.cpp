/*
 * Encodes a computed image in several layouts and has libjpeg decode it again, to show that the
 * helper's options reach the file. The reader collects the header fields, the APP1 payloads and
 * the decoded samples in one ReadBack, which the test compares with the request. Samples are
 * compared within a tolerance, because JPEG is lossy.
 */
#include "testing/libjpeg_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
// clang-format off
#include <jpeglib.h>
// clang-format on

namespace velmora::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// What libjpeg reads back: the frame, the markers and the decoded samples.
struct ReadBack {
  std::uint32_t width = 0, height = 0;
  int components = 0;
  J_COLOR_SPACE color_space = JCS_UNKNOWN;
  bool progressive = false, adobe_marker = false;
  int luma_h = 0, luma_v = 0;  // the first component's sampling factors: 2 × 2 for 4:2:0
  std::vector<Bytes> app1;
  Bytes samples;
};

ReadBack read_with_libjpeg(const Bytes& file) {
  ReadBack r;
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, file.data(), file.size());
  // Has to come before jpeg_read_header, which otherwise skips the APP1 segments without keeping
  // them.
  jpeg_save_markers(&d, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&d, TRUE);
  r.width = d.image_width;
  r.height = d.image_height;
  r.components = d.num_components;
  // The colour space stored in the file, not that of the decoded samples: an RGB image is stored
  // as YCbCr and decoded to RGB again.
  r.color_space = d.jpeg_color_space;
  r.progressive = d.progressive_mode;
  r.adobe_marker = d.saw_Adobe_marker;
  r.luma_h = d.comp_info[0].h_samp_factor;
  r.luma_v = d.comp_info[0].v_samp_factor;
  for (jpeg_saved_marker_ptr m = d.marker_list; m; m = m->next)
    r.app1.emplace_back(m->data, m->data + m->data_length);
  jpeg_start_decompress(&d);
  const std::size_t row = std::size_t{d.output_width} * d.output_components;
  r.samples.resize(row * d.output_height);
  while (d.output_scanline < d.output_height) {
    JSAMPROW at = r.samples.data() + d.output_scanline * row;
    jpeg_read_scanlines(&d, &at, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return r;
}

TEST(LibjpegFileTest, ComponentsScansAndSamplingReadBackAsAsked) {
  // The expected marker follows libjpeg's defaults: CMYK gets an Adobe marker unless it is
  // switched off, while grey and YCbCr files get a JFIF header instead.
  const struct Case {
    int components;
    LibjpegOptions options;
    J_COLOR_SPACE stored;
    bool adobe;
  } cases[] = {
      {1, {}, JCS_GRAYSCALE, false},
      {3, {}, JCS_YCbCr, false},
      {3, {.progressive = true, .full_chroma = true}, JCS_YCbCr, false},
      {4, {}, JCS_CMYK, true},
      {4, {.progressive = true, .adobe_marker = false}, JCS_CMYK, false},
  };
  for (const Case& c : cases) {
    // 37 × 21: partial blocks at the right and bottom; a smooth ramp that survives compression.
    Bytes samples(37u * 21 * c.components);
    // The value rises by 3 per column, 2 per row and 10 per component. The largest, at column 36,
    // row 20, component 3, is 40 + 108 + 40 + 30 = 218, so nothing wraps around in a byte.
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const std::size_t pixel = i / c.components;
      samples[i] =
          static_cast<std::uint8_t>(40 + (pixel % 37) * 3 + (pixel / 37) * 2 + (i % c.components) * 10);
    }
    LibjpegOptions options = c.options;
    options.quality = 95;
    options.app1 = {Bytes{'E', 'x', 'i', 'f', 0, 0, 1, 2, 3}};
    const std::string name = std::to_string(c.components) + (options.progressive ? " progressive" : "") +
                             (options.full_chroma ? " 4:4:4" : "");
    const ReadBack r = read_with_libjpeg(libjpeg_file(37, 21, c.components, samples, options));
    EXPECT_EQ(r.width, 37u) << name;
    EXPECT_EQ(r.height, 21u) << name;
    EXPECT_EQ(r.components, c.components) << name;
    EXPECT_EQ(r.color_space, c.stored) << name;
    EXPECT_EQ(r.progressive, options.progressive) << name;
    EXPECT_EQ(r.adobe_marker, c.adobe) << name;
    // Chroma is halved by default for colour images alone, which shows as a luma factor of 2;
    // grey, CMYK and 4:4:4 have 1.
    const int luma = c.components == 3 && !options.full_chroma ? 2 : 1;
    EXPECT_EQ(r.luma_h, luma) << name;
    EXPECT_EQ(r.luma_v, luma) << name;
    EXPECT_EQ(r.app1, options.app1) << name;
    ASSERT_EQ(r.samples.size(), samples.size()) << name;
    int worst = 0;
    for (std::size_t i = 0; i < samples.size(); ++i)
      worst = std::max(worst, std::abs(r.samples[i] - samples[i]));
    // Neighbouring components differ by 10, so two swapped channels would exceed a limit of 6
    // while ordinary coding loss at quality 95 stays below it.
    EXPECT_LE(worst, 6) << name << ": the samples came back in another order";
  }
}

}  // namespace
}  // namespace velmora::testing
