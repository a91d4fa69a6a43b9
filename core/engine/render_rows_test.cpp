// Rendering a JPEG row by row into the resampler against decoding the whole image first: the same
// bytes for every case the row path takes, and the cases it must leave to the whole image.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/status_macros.h"
#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/render.h"
#include "core/engine/runtime_options.h"
#include "testing/libjpeg_file.h"

namespace velmora::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

enum class JpegKind { Rgb, Grey, CmykAdobe, CmykPlain };

struct JpegLayout {
  std::uint32_t width;
  std::uint32_t height;
  JpegKind kind = JpegKind::Rgb;
  bool progressive = false;
  std::uint16_t orientation = 0;  // 0: no EXIF block
};

// A little-endian EXIF block whose IFD0 holds only the orientation.
Bytes exif_orientation_block(std::uint16_t orientation) {
  Bytes b = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0};
  b.insert(b.end(), {static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0, 0});
  return b;
}

// A photo-like picture written by libjpeg itself: smooth gradients with grain, so that every
// filter tap matters.
Bytes libjpeg_file(const JpegLayout& layout) {
  const bool grey = layout.kind == JpegKind::Grey;
  const bool cmyk = layout.kind == JpegKind::CmykAdobe || layout.kind == JpegKind::CmykPlain;
  const int components = grey ? 1 : cmyk ? 4 : 3;
  Bytes samples(static_cast<std::size_t>(layout.width) * layout.height * components);
  std::uint32_t state = 12345;
  for (std::uint32_t y = 0; y < layout.height; ++y) {
    for (std::uint32_t x = 0; x < layout.width; ++x) {
      for (int ch = 0; ch < components; ++ch) {
        state = state * 1664525u + 1013904223u;
        const double wave =
            127.5 + 100.0 * std::sin(x * 0.013 * (ch + 1) + y * 0.021) * std::cos(y * 0.007 * (ch + 2));
        const double v = wave + static_cast<int>(state >> 27) - 16;
        samples[(static_cast<std::size_t>(y) * layout.width + x) * components + ch] =
            static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  velmora::testing::LibjpegOptions options;
  options.quality = 92;
  options.progressive = layout.progressive;
  options.adobe_marker = layout.kind != JpegKind::CmykPlain;
  if (layout.orientation) options.app1.push_back(exif_orientation_block(layout.orientation));
  return velmora::testing::libjpeg_file(layout.width, layout.height, components, samples, options);
}

Pipeline jpeg_pipeline(std::uint32_t box_w, std::uint32_t box_h) {
  Pipeline p;
  p.format = "jpeg";
  p.quality = 80;
  p.maxWidth = box_w;
  p.maxHeight = box_h;
  p.resize = true;
  p.workers = 1;
  p.interpolation = "lanczos3";
  p.resizeFit = "contain";
  return p;
}

// What render_image gives when the whole image is decoded first: the same steps, one after the
// other, on public pieces.
std::expected<DecodedImage, std::string> render_whole(const Bytes& file, const Pipeline& p) {
  VELMORA_TRY(auto image, decode_bytes(file, DecodeLimits{30000, 30000, decode_budget(0, 1)}));
  return run_operation_list(std::move(image), p);
}

bool takes_row_path(const Bytes& file, const Pipeline& p) {
  ImageInput input = image_input_from_span(file);
  EXPECT_TRUE(detect_format(input));
  auto decoder = Decoder::create(std::move(input), default_decode_limits());
  EXPECT_TRUE(decoder) << decoder.error();
  auto orientation = decoder->orientation();
  return renders_by_rows(decoder->format(), decoder->header(), orientation ? *orientation : std::nullopt, p);
}

struct RowCase {
  const char* name;
  JpegLayout jpeg;
  Pipeline pipeline;
};

Pipeline with(Pipeline p, auto change) {
  change(p);
  return p;
}

TEST(RenderByRows, GivesTheBytesOfTheWholeImagePath) {
  const Pipeline fit = jpeg_pipeline(200, 200);
  const std::vector<RowCase> cases = {
      {"both axes, odd sides", {1031, 777}, fit},
      {"tall and narrow", {37, 2001}, fit},
      {"wide strip to one row", {2501, 9}, jpeg_pipeline(100, 100)},
      {"width only", {901, 120}, with(jpeg_pipeline(300, 120), [](Pipeline& p) { p.resizeFit = "stretch"; })},
      {"height only",
       {120, 901},
       with(jpeg_pipeline(120, 300), [](Pipeline& p) { p.resizeFit = "stretch"; })},
      {"cover", {801, 603}, with(jpeg_pipeline(300, 300), [](Pipeline& p) { p.resizeFit = "cover"; })},
      {"stretch", {640, 480}, with(jpeg_pipeline(333, 77), [](Pipeline& p) { p.resizeFit = "stretch"; })},
      {"upscale", {121, 93}, with(jpeg_pipeline(400, 400), [](Pipeline& p) { p.allowUpscale = true; })},
      {"nearest, rows skipped",
       {300, 2400},
       with(jpeg_pipeline(50, 50), [](Pipeline& p) { p.interpolation = "nearest"; })},
      {"bilinear", {1031, 777}, with(fit, [](Pipeline& p) { p.interpolation = "bilinear"; })},
      {"bicubic", {1031, 777}, with(fit, [](Pipeline& p) { p.interpolation = "bicubic"; })},
      {"grey", {999, 701, JpegKind::Grey}, fit},
      {"CMYK with the Adobe marker", {640, 430, JpegKind::CmykAdobe}, fit},
      {"plain CMYK", {640, 430, JpegKind::CmykPlain}, fit},
      {"progressive", {1031, 777, JpegKind::Rgb, true}, fit},
      {"progressive grey", {517, 333, JpegKind::Grey, true}, fit},
      {"orientation 1", {700, 500, JpegKind::Rgb, false, 1}, fit},
      {"brightness and contrast before resize",
       {700, 500},
       with(fit,
            [](Pipeline& p) {
              p.operationOrder = {"color", "resize"};
              p.brightness = 20;
              p.contrast = -35.5f;
            })},
      {"saturation before resize (to RGBA)",
       {700, 500, JpegKind::Grey},
       with(fit,
            [](Pipeline& p) {
              p.operationOrder = {"metadata", "color", "flip", "resize"};
              p.saturation = 40;
              p.gamma = 1.3f;
            })},
      {"operations after resize",
       {900, 700},
       with(fit,
            [](Pipeline& p) {
              p.rotation = 90;
              p.flipHorizontal = true;
              p.sharpen = 1.2f;
              p.brightness = -10;
            })},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = libjpeg_file(c.jpeg);
    EXPECT_TRUE(takes_row_path(file, c.pipeline));
    auto rows = render_image_bytes(file, c.pipeline);
    auto whole = render_whole(file, c.pipeline);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_EQ(rows->layout, whole->layout);
    ASSERT_EQ(rows->width, whole->width);
    ASSERT_EQ(rows->height, whole->height);
    EXPECT_TRUE(same_pixels(*rows, *whole));
    if (rows->layout == PixelLayout::Rgb8) {
      EXPECT_EQ(*encode_image(*rows, OutputCodec::Jpeg, 80), *encode_image(*whole, OutputCodec::Jpeg, 80));
    }
  }
}

TEST(RenderByRows, LeavesToTheWholeImageWhatItCannotStream) {
  const Pipeline fit = jpeg_pipeline(200, 200);
  const std::vector<RowCase> cases = {
      {"orientation 6 turns the axes", {700, 500, JpegKind::Rgb, false, 6}, fit},
      {"crop before resize", {700, 500}, with(fit, [](Pipeline& p) { p.crop = true; })},
      {"flip before resize",
       {700, 500},
       with(fit,
            [](Pipeline& p) {
              p.operationOrder = {"flip", "resize"};
              p.flipVertical = true;
            })},
      {"sharpen before resize",
       {700, 500},
       with(fit,
            [](Pipeline& p) {
              p.operationOrder = {"sharpen", "resize"};
              p.sharpen = 1;
            })},
      {"convert before resize",
       {700, 500},
       with(fit,
            [](Pipeline& p) {
              p.operationOrder = {"convert", "resize"};
              p.convert = true;
            })},
      {"already fits", {180, 120}, fit},
      {"no resize", {700, 500}, with(fit, [](Pipeline& p) { p.resize = false; })},
      {"resize not in the list", {700, 500}, with(fit, [](Pipeline& p) { p.operationOrder = {"color"}; })},
      {"a repeated entry before resize",
       {700, 500},
       with(fit,
            [](Pipeline& p) {
              p.operationOrder = {"color", "color", "resize"};
            })},
      {"a setting out of range", {700, 500}, with(fit, [](Pipeline& p) { p.rotation = 45; })},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = libjpeg_file(c.jpeg);
    EXPECT_FALSE(takes_row_path(file, c.pipeline));
  }
  // The orientation is still applied on the whole-image path.
  auto turned = render_image_bytes(libjpeg_file({700, 500, JpegKind::Rgb, false, 6}), fit);
  ASSERT_TRUE(turned) << turned.error();
  EXPECT_EQ(turned->width, 143u);
  EXPECT_EQ(turned->height, 200u);
}

TEST(RenderByRows, ReportsWhatTheWholeImagePathReports) {
  const Bytes file = libjpeg_file({1031, 777, JpegKind::Rgb, false});
  const Bytes progressive = libjpeg_file({1031, 777, JpegKind::Rgb, true});
  const Pipeline fit = jpeg_pipeline(200, 200);
  struct ErrorCase {
    const char* name;
    Bytes file;
    Pipeline pipeline;
  };
  const std::vector<ErrorCase> cases = {
      {"cut in the middle", Bytes(file.begin(), file.begin() + file.size() / 2), fit},
      {"cut before the last rows", Bytes(file.begin(), file.end() - 200), fit},
      {"nearest, cut where no output row reads", Bytes(file.begin(), file.end() - 200),
       with(jpeg_pipeline(20, 20), [](Pipeline& p) { p.interpolation = "nearest"; })},
      {"progressive, cut", Bytes(progressive.begin(), progressive.end() - 500), fit},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(takes_row_path(c.file, c.pipeline));
    auto rows = render_image_bytes(c.file, c.pipeline);
    auto whole = render_whole(c.file, c.pipeline);
    ASSERT_FALSE(whole);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), whole.error());
  }
  // The budget is checked on the whole image's size before any row is decoded.
  Pipeline small = fit;
  RuntimeOptions runtime = default_runtime_options();
  runtime.memoryMb = 4;
  small.runtime = runtime;
  auto refused = render_image_bytes(file, small);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Memory limit exceeded");
}

}  // namespace
}  // namespace velmora::engine
