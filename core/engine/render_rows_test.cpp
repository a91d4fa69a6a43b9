// Rendering a JPEG, or a TIFF of strips, row by row into the resampler against decoding the whole
// image first: the same bytes for every case the row path takes, and the cases it must leave to the
// whole image.

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/status_macros.h"
#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/ops/convert.h"
#include "core/engine/ops/geometry.h"
#include "core/engine/render.h"
#include "core/engine/runtime_options.h"
#include "testing/libjpeg_file.h"
#include "testing/libtiff_file.h"

namespace velmora::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

// CmykAdobe and CmykPlain both write four components and differ in the Adobe marker, which
// libjpeg_file() leaves out for CmykPlain alone.
enum class JpegKind { Rgb, Grey, CmykAdobe, CmykPlain };

// The cases fill this by position, as in {640, 430, JpegKind::CmykAdobe, false, 6}, so a new field
// belongs at the end, and moving one would silently change what the cases mean.
struct JpegLayout {
  std::uint32_t width;
  std::uint32_t height;
  JpegKind kind = JpegKind::Rgb;
  bool progressive = false;
  std::uint16_t orientation = 0;  // 0: no EXIF block
  double detail = 1;              // how fast the picture changes across the image
};

// A little-endian EXIF block whose IFD0 holds only the orientation.
Bytes exif_orientation_block(std::uint16_t orientation) {
  Bytes b = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0};
  // The block is little-endian, so the low byte of the value comes first; one byte holds the
  // orientations 1 to 8 and the zero after it is the high byte.
  b.insert(b.end(), {static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0, 0});
  return b;
}

// A photo-like picture written by libjpeg itself: smooth gradients with grain, so that every
// filter tap matters.
Bytes libjpeg_file(const JpegLayout& layout) {
  const bool grey = layout.kind == JpegKind::Grey;
  const bool cmyk = layout.kind == JpegKind::CmykAdobe || layout.kind == JpegKind::CmykPlain;
  const int components = grey ? 1 : cmyk ? 4 : 3;
  // Widened before the multiplication, so the sample count is not computed in 32 bits.
  Bytes samples(static_cast<std::size_t>(layout.width) * layout.height * components);
  // A fixed seed gives the same samples on every run, so a failing case can be repeated. The state
  // wraps around in unsigned arithmetic, which is well defined.
  std::uint32_t state = 12345;
  for (std::uint32_t y = 0; y < layout.height; ++y) {
    for (std::uint32_t x = 0; x < layout.width; ++x) {
      for (int ch = 0; ch < components; ++ch) {
        // Stepped once for each sample, not once for each pixel, so the channels of one pixel get
        // different grain and a mix-up between channels shows in the comparison.
        state = state * 1664525u + 1013904223u;
        const double wave = 127.5 + 100.0 * std::sin(layout.detail * (x * 0.013 * (ch + 1) + y * 0.021)) *
                                        std::cos(layout.detail * y * 0.007 * (ch + 2));
        // The top five bits give 0 to 31, hence grain from -16 to 15. The wave lies between 27.5
        // and 227.5, so v stays between 11.5 and 242.5 and the clamp flattens nothing.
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
  // Orientation 0 writes no EXIF block at all, which keeps "no orientation" apart from a stored
  // orientation of 1.
  if (layout.orientation) options.app1.push_back(exif_orientation_block(layout.orientation));
  return velmora::testing::libjpeg_file(layout.width, layout.height, components, samples, options);
}

// Settings that take the row path when the picture is larger than the box: a resampling resize
// with nothing before it that changes pixels. What is not set here keeps Pipeline's defaults, the
// operation order among them.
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
  // The reference side of the comparisons. It calls neither check_operation_settings nor a profile
  // conversion, so it matches render_image just where the settings are valid and the source needs
  // no conversion. The decode has no shrink factor: every source pixel is decoded.
  ImageInput input = image_input_from_span(file);
  VELMORA_RETURN_IF_ERROR(detect_format(input));
  VELMORA_TRY(auto decoder,
              Decoder::create(std::move(input), DecodeLimits{30000, 30000, decode_budget(0, 1)}));
  VELMORA_TRY(auto orientation, decoder.orientation());
  // For a cut file the decoder's error comes back as this function's result, and
  // ReportsWhatTheWholeImagePathReports compares its text with that of the row path.
  VELMORA_TRY(auto image, decoder.decode());
  // Turned before the operations run, because a crop frame is placed on the upright picture. It is
  // applied whenever the file has one, without looking at preserveOrientation, so a test that sets
  // runtime options must leave that option on.
  if (orientation) image = apply_orientation(std::move(image), *orientation);
  return run_operation_list(std::move(image), p);
}

// Asks renders_by_rows what render_image would choose, from the header and the orientation alone;
// no pixel is decoded. That is why it also answers for files whose pixel data is cut short.
bool takes_row_path(const Bytes& file, const Pipeline& p) {
  ImageInput input = image_input_from_span(file);
  EXPECT_TRUE(detect_format(input));
  auto decoder = Decoder::create(std::move(input), default_decode_limits());
  EXPECT_TRUE(decoder) << decoder.error();
  auto orientation = decoder->orientation();
  // An orientation that cannot be read is passed on as none.
  return renders_by_rows(decoder->format(), decoder->header(), orientation ? *orientation : std::nullopt, p);
}

struct RowCase {
  const char* name;
  JpegLayout jpeg;
  Pipeline pipeline;
};

// Takes the pipeline by value, so a case can vary a shared one such as fit without changing it for
// the cases that follow.
Pipeline with(Pipeline p, auto change) {
  change(p);
  return p;
}

// Equality to the byte holds just where jpeg_shrink_factor gives 1, so each box is chosen large
// enough for that. 1031 × 777 in a 400 box becomes 400 wide and would need 600 columns after the
// smaller decode, but half of 1031 is 515.5. When adding a case, check the factor on both axes:
// one axis that is too short is enough to keep it at 1.
TEST(RenderByRows, GivesTheBytesOfTheWholeImagePath) {
  // Fits that shrink less than 3× on some axis: decoded at full size.
  const Pipeline fit = jpeg_pipeline(400, 400);
  std::vector<RowCase> cases = {
      {"both axes, odd sides", {1031, 777}, fit},
      {"tall and narrow", {37, 2001}, jpeg_pipeline(700, 700)},
      {"wide strip to one row", {2501, 9}, jpeg_pipeline(900, 900)},
      {"width only", {901, 120}, with(jpeg_pipeline(300, 120), [](Pipeline& p) { p.resizeFit = "stretch"; })},
      {"height only",
       {120, 901},
       with(jpeg_pipeline(120, 300), [](Pipeline& p) { p.resizeFit = "stretch"; })},
      {"cover", {801, 603}, with(jpeg_pipeline(300, 300), [](Pipeline& p) { p.resizeFit = "cover"; })},
      {"stretch", {640, 480}, with(jpeg_pipeline(333, 77), [](Pipeline& p) { p.resizeFit = "stretch"; })},
      {"upscale", {121, 93}, with(jpeg_pipeline(400, 400), [](Pipeline& p) { p.allowUpscale = true; })},
      {"nearest, rows skipped",
       {300, 2400},
       with(jpeg_pipeline(850, 850), [](Pipeline& p) { p.interpolation = "nearest"; })},
      {"bilinear", {1031, 777}, with(fit, [](Pipeline& p) { p.interpolation = "bilinear"; })},
      {"bicubic", {1031, 777}, with(fit, [](Pipeline& p) { p.interpolation = "bicubic"; })},
      {"grey", {999, 701, JpegKind::Grey}, fit},
      {"CMYK with the Adobe marker", {640, 430, JpegKind::CmykAdobe}, fit},
      {"plain CMYK", {640, 430, JpegKind::CmykPlain}, fit},
      {"progressive", {1031, 777, JpegKind::Rgb, true}, fit},
      {"progressive grey", {517, 333, JpegKind::Grey, true}, fit},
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
              // The flip entry stands before resize, but no flip is switched on, so it changes no
              // pixel and the rows can still be streamed.
              p.operationOrder = {"metadata", "color", "flip", "resize"};
              p.saturation = 40;
              p.gamma = 1.3f;
            })},
      {"operations after resize",
       {900, 700},
       with(fit,
            [](Pipeline& p) {
              // No order is given, so the default one runs. A rotation, flip or sharpen ahead of
              // resize would rule out the row path, so this case also depends on the default order
              // placing them after it.
              p.rotation = 90;
              p.flipHorizontal = true;
              p.sharpen = 1.2f;
              p.brightness = -10;
            })},
      {"turned, cut and coloured, a progressive grey file",
       {517, 333, JpegKind::Grey, true, 7},
       with(jpeg_pipeline(200, 200),
            [](Pipeline& p) {
              p.operationOrder = {"crop", "color", "resize"};
              p.crop = true;
              p.cropRatio = 0.7f;
              p.saturation = -50;
            })},
      {"turned CMYK, nearest",
       {640, 430, JpegKind::CmykAdobe, false, 6},
       with(fit, [](Pipeline& p) { p.interpolation = "nearest"; })},
  };
  // Every orientation (none, and 1 to 8) with and without a frame cut first, by every fit; a frame
  // whose width the stretch keeps is cut across but not resampled there.
  const Pipeline fits[] = {
      jpeg_pipeline(150, 150),
      with(jpeg_pipeline(150, 150), [](Pipeline& p) { p.resizeFit = "cover"; }),
      with(jpeg_pipeline(170, 90), [](Pipeline& p) { p.resizeFit = "stretch"; }),
  };
  const auto cut = [](Pipeline p) {
    p.crop = true;
    // The two offsets differ so that a swapped or mirrored axis moves the frame. Upright, 301 ×
    // 203 gives a 173 × 203 frame with 128 spare columns, and cropX places it at column 38;
    // turned, 203 × 301 gives 203 × 239 with 62 spare rows, and cropY places it at row 56.
    p.cropRatio = 0.85f;
    p.cropX = 0.3f;
    p.cropY = 0.9f;
    return p;
  };
  for (std::uint16_t o = 0; o <= 8; ++o) {
    for (const Pipeline& f : fits) {
      cases.push_back({"orientation", {301, 203, JpegKind::Rgb, false, o}, f});
      cases.push_back({"orientation and crop", {301, 203, JpegKind::Rgb, false, o}, cut(f)});
    }
    // The frame: 173 × 203 (150 × 301 turned), stretched to 173 × 150 (150 × 150).
    const std::uint32_t frame_w = o >= 5 ? 150 : 173, frame_h = o >= 5 ? 301 : 203;
    // The box is as wide as the frame, so the stretch resamples the height alone, while the rows
    // still have to be cut across. From orientation 5 on the sides are swapped, hence the second
    // pair of sizes.
    cases.push_back({"orientation, crop kept across",
                     {301, 203, JpegKind::Rgb, false, o},
                     with(cut(jpeg_pipeline(frame_w, 150)), [&](Pipeline& p) {
                       p.resizeFit = "stretch";
                       // Replaces the 0.85 that cut() sets. With 0.85 a turned picture would give
                       // a frame 203 wide, not the 150 that the box expects, and the width would
                       // be resampled too.
                       p.cropRatio = static_cast<float>(frame_w) / static_cast<float>(frame_h);
                     })});
  }
  for (const RowCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", orientation " + std::to_string(c.jpeg.orientation) + ", " +
                 c.pipeline.resizeFit);
    const Bytes file = libjpeg_file(c.jpeg);
    // Without this check a case that fell back to the whole image would compare two whole decodes
    // and pass without testing the row path.
    EXPECT_TRUE(takes_row_path(file, c.pipeline));
    auto rows = render_image_bytes(file, c.pipeline);
    auto whole = render_whole(file, c.pipeline);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_TRUE(whole) << whole.error();
    // Layout and size are asserted first, so a mismatch there is reported as such and the pixels
    // are compared only between images of one shape.
    ASSERT_EQ(rows->layout, whole->layout);
    ASSERT_EQ(rows->width, whole->width);
    ASSERT_EQ(rows->height, whole->height);
    EXPECT_TRUE(same_pixels(*rows, *whole));
    // Carries the comparison through to the encoded file. Other layouts, such as the RGBA that a
    // saturation change leaves behind, are compared by their pixels alone.
    if (rows->layout == PixelLayout::Rgb8) {
      EXPECT_EQ(*encode_image(*rows, OutputCodec::Jpeg, 80), *encode_image(*whole, OutputCodec::Jpeg, 80));
    }
  }
}

// Each case breaks one condition of renders_by_rows and keeps the others. Three of them have no
// resampling to stream into: the picture already fits, resize is off, or resize is not in the
// list.
TEST(RenderByRows, LeavesToTheWholeImageWhatItCannotStream) {
  const Pipeline fit = jpeg_pipeline(200, 200);
  const std::vector<RowCase> cases = {
      {"flip before resize",
       {700, 500},
       with(fit,
            [](Pipeline& p) {
              p.operationOrder = {"flip", "resize"};
              // The first row of the output is the last row of the source, so no output row could
              // be made as the rows arrive.
              p.flipVertical = true;
            })},
      {"sharpen before resize",
       {700, 500},
       with(fit,
            [](Pipeline& p) {
              p.operationOrder = {"sharpen", "resize"};
              // Sharpening a pixel needs its neighbours in other rows, which the per-pixel work
              // allowed before the resampler does not have.
              p.sharpen = 1;
            })},
      {"convert before resize",
       {700, 500},
       with(fit,
            [](Pipeline& p) {
              p.operationOrder = {"convert", "resize"};
              // With a resize after it, convert sends the image through the output codec and back,
              // and that takes the whole image.
              p.convert = true;
            })},
      {"already fits", {180, 120}, fit},
      {"no resize", {700, 500}, with(fit, [](Pipeline& p) { p.resize = false; })},
      {"resize not in the list", {700, 500}, with(fit, [](Pipeline& p) { p.operationOrder = {"color"}; })},
      {"a repeated entry before resize",
       {700, 500},
       with(fit,
            [](Pipeline& p) {
              // Walking the list has to end in the error for repeated entries, so the predicate
              // must decline and leave the report to the walk.
              p.operationOrder = {"color", "color", "resize"};
            })},
      {"a setting out of range", {700, 500}, with(fit, [](Pipeline& p) { p.rotation = 45; })},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = libjpeg_file(c.jpeg);
    EXPECT_FALSE(takes_row_path(file, c.pipeline));
  }
}

// The caller must not be able to tell from an error which path ran. The cut files keep their
// headers, so the row path is still chosen and the failure comes while rows are being read.
TEST(RenderByRows, ReportsWhatTheWholeImagePathReports) {
  const Bytes file = libjpeg_file({1031, 777, JpegKind::Rgb, false});
  const Bytes progressive = libjpeg_file({1031, 777, JpegKind::Rgb, true});
  const Bytes turned = libjpeg_file({1031, 777, JpegKind::Rgb, false, 6});
  const Pipeline fit = jpeg_pipeline(200, 200);
  struct ErrorCase {
    const char* name;
    Bytes file;
    Pipeline pipeline;
  };
  // The 200 box decodes 1031 × 777 at 1/2 (515.5 columns against the 300 needed), so the texts
  // have to agree across different decode sizes too. Nearest into a 20 box reads few source rows,
  // yet a missing end must still be reported, which means the decode has to run on past the last
  // row that is used.
  const std::vector<ErrorCase> cases = {
      {"cut in the middle", Bytes(file.begin(), file.begin() + file.size() / 2), fit},
      {"cut before the last rows", Bytes(file.begin(), file.end() - 200), fit},
      {"nearest, cut where no output row reads", Bytes(file.begin(), file.end() - 200),
       with(jpeg_pipeline(20, 20), [](Pipeline& p) { p.interpolation = "nearest"; })},
      {"progressive, cut", Bytes(progressive.begin(), progressive.end() - 500), fit},
      {"turned and cropped, cut", Bytes(turned.begin(), turned.end() - 300),
       with(jpeg_pipeline(600, 600), [](Pipeline& p) { p.crop = true; })},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(takes_row_path(c.file, c.pipeline));
    auto rows = render_image_bytes(c.file, c.pipeline);
    auto whole = render_whole(c.file, c.pipeline);
    // Shows first that the cut really makes the plain decode fail; error() may be read only from a
    // result that holds one.
    ASSERT_FALSE(whole);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), whole.error());
  }
  // The budget is checked on the whole image's size before any row is decoded.
  Pipeline small = fit;
  RuntimeOptions runtime = default_runtime_options();
  // One worker gets a quarter of 4 MiB, so 1 MiB. The whole picture takes 1031 × 777 × 3 =
  // 2,403,261 bytes and is refused, though the 516 × 389 decode at 1/2 would need just 602,172.
  runtime.memoryMb = 4;
  small.runtime = runtime;
  auto refused = render_image_bytes(file, small);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Memory limit exceeded");
}

}  // namespace
}  // namespace velmora::engine

namespace velmora::engine {
namespace {

// A TIFF of the given layout holding a photo-like picture (gradients with grain).
Bytes tiff_file(velmora::testing::LibtiffLayout layout) {
  const std::size_t bytes = layout.bits / 8;
  Bytes samples(std::size_t{layout.width} * layout.height * layout.samples_per_pixel * bytes);
  std::uint32_t state = 777;
  // Runs over bytes, not samples: a 16-bit sample gets two bytes with separate grain, so its low
  // byte carries detail as well.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    // Turns the byte index back into a pixel index, from which the wave takes its column and row.
    const std::size_t pixel = i / (layout.samples_per_pixel * bytes);
    const double wave =
        127.5 + 100.0 * std::sin(0.011 * (pixel % layout.width) + 0.017 * (pixel / layout.width) +
                                 static_cast<double>(i % layout.samples_per_pixel));
    // The top four bits give grain from -8 to 7, which keeps the value between 19.5 and 234.5,
    // inside the clamp.
    samples[i] = static_cast<std::uint8_t>(std::clamp(wave + static_cast<int>(state >> 28) - 8, 0.0, 255.0));
  }
  return velmora::testing::libtiff_file(layout, samples);
}

// TIFF strips read a row at a time into the resampler, and tiles or planar compressed strips a band
// at a time: the same bytes as the whole image.
TEST(RenderByRows, TiffStripsGiveTheBytesOfTheWholeImagePath) {
  using velmora::testing::LibtiffLayout;
  // by_rows is what the open decoder must answer to decodes_rows(), so a case says which path it
  // means to test as well as which file.
  struct TiffCase {
    const char* name;
    LibtiffLayout layout;
    Pipeline pipeline;
    bool by_rows;
  };
  const Pipeline fit = with(jpeg_pipeline(300, 300), [](Pipeline& p) { p.format = "tiff"; });
  // The layouts differ in how rows lie in the file: strips shorter than the picture, one strip for
  // all of it, separate planes, and tiles that overhang the right and bottom edges. A 333 × 201
  // picture in 64-pixel tiles needs 6 × 4 of them, the last ones partly empty. Shrinking more than
  // 3×, as 2400 to 300 does, still gives equal bytes because a TIFF is decoded at full size.
  const TiffCase cases[] = {
      {"RGB, Deflate strips of 16 rows",
       {.width = 701, .height = 455, .compression = COMPRESSION_ADOBE_DEFLATE, .rows_per_strip = 16},
       fit,
       true},
      {"RGB, one uncompressed strip", {.width = 640, .height = 480}, fit, true},
      {"RGB planes, uncompressed, one strip each",
       {.width = 501, .height = 377, .planar = PLANARCONFIG_SEPARATE, .rows_per_strip = 377},
       fit,
       true},
      {"grey min-is-white, 16-bit, LZW",
       {.width = 613,
        .height = 419,
        .samples_per_pixel = 1,
        .bits = 16,
        .photometric = PHOTOMETRIC_MINISWHITE,
        .compression = COMPRESSION_LZW,
        .rows_per_strip = 7},
       fit,
       true},
      {"RGB turned by its orientation, cropped",
       {.width = 640, .height = 480, .compression = COMPRESSION_ADOBE_DEFLATE, .orientation = 6},
       with(fit,
            [](Pipeline& p) {
              p.crop = true;
              // Upright, the picture is 480 × 640, so the frame is 480 × 320 and is cut from the
              // turned rows, not from the rows as stored.
              p.cropRatio = 1.5f;
            }),
       true},
      {"RGB planes, Deflate",
       {.width = 320,
        .height = 200,
        .planar = PLANARCONFIG_SEPARATE,
        .compression = COMPRESSION_ADOBE_DEFLATE},
       fit,
       true},
      {"RGB planes, Deflate strips of 16 rows, the last short",
       {.width = 333,
        .height = 201,
        .planar = PLANARCONFIG_SEPARATE,
        .compression = COMPRESSION_ADOBE_DEFLATE,
        .rows_per_strip = 16},
       fit,
       true},
      {"RGB planes, Deflate, one strip each of more than 4 MiB (read a scan line at a time)",
       {.width = 2400,
        .height = 1800,
        .planar = PLANARCONFIG_SEPARATE,
        .compression = COMPRESSION_ADOBE_DEFLATE,
        .rows_per_strip = 1800},
       fit,
       true},
      {"RGB tiles", {.width = 320, .height = 200, .tile = 64}, fit, true},
      {"RGB tiles cut at the right and the bottom, Deflate",
       {.width = 333, .height = 201, .compression = COMPRESSION_ADOBE_DEFLATE, .tile = 64},
       fit,
       true},
      {"RGB planes in tiles",
       {.width = 333, .height = 201, .planar = PLANARCONFIG_SEPARATE, .tile = 32},
       fit,
       true},
      {"grey min-is-white, 16-bit tiles",
       {.width = 333,
        .height = 201,
        .samples_per_pixel = 1,
        .bits = 16,
        .photometric = PHOTOMETRIC_MINISWHITE,
        .tile = 48},
       fit,
       true},
  };
  for (const TiffCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = tiff_file(c.layout);
    ImageInput input = image_input_from_span(file);
    ASSERT_TRUE(detect_format(input));
    auto decoder = Decoder::create(std::move(input), default_decode_limits());
    ASSERT_TRUE(decoder) << decoder.error();
    // For a TIFF the choice depends on how its strips or tiles are stored, so the open decoder is
    // asked here and not renders_by_rows, which sees just the header.
    EXPECT_EQ(decoder->decodes_rows(), c.by_rows);
    RuntimeOptions runtime = default_runtime_options();
    // Set explicitly because render_whole() turns the picture in any case; with the option off the
    // turned file would differ.
    runtime.preserveOrientation = true;
    Pipeline p = c.pipeline;
    p.runtime = runtime;
    auto rows = render_image_bytes(file, p);
    auto whole = render_whole(file, p);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(rows->layout, whole->layout);
    EXPECT_EQ(rows->width, whole->width);
    EXPECT_EQ(rows->height, whole->height);
    EXPECT_TRUE(same_pixels(*rows, *whole));
  }
}

// The rule works on exact quotients. 3 pixels to 1 may be halved because 1.5 is enough, where
// rounding down would refuse it; 5759 to 1920 may not, because 2879.5 is short of 2880, where
// rounding up would accept it.
TEST(ShrinkOnLoad, FactorIsTheLargestThatLeavesOneAndAHalfTimesTheResampledSize) {
  const struct {
    std::uint32_t w, h, rw, rh;
    unsigned factor;
  } cases[] = {
      {12500, 8000, 1920, 1229, 4},  // 1/4 leaves 3125 columns, 1.63 × 1920
      {6000, 4000, 1920, 1280, 2},   // 3000 columns, 1.56 × 1920
      {6000, 4000, 1280, 853, 2},    // 1/4 would leave 1500, 1.17 × 1280
      {5760, 3840, 1920, 1280, 2},   // exactly 1.5 ×
      {5759, 3840, 1920, 1280, 1},   // just under on one axis
      {5120, 2880, 1920, 1080, 1},   // 2.7×
      {16000, 12000, 1000, 750, 8},
      {64000, 100, 1000, 1, 8},
      {16000, 100, 1000, 26, 2},  // the short axis allows only 1/2
      {3, 3, 1, 1, 2},
      {2, 2, 1, 1, 1},
      {1000, 1000, 2000, 2000, 1},  // enlarged
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jpeg_shrink_factor(c.w, c.h, c.rw, c.rh), c.factor) << c.w << "x" << c.h << " to " << c.rw;
  }
}

// Mean SSIM of the luma of two images of one size and layout, over 8 × 8 windows 4 pixels apart.
double luma_ssim(const DecodedImage& a, const DecodedImage& b) {
  // Both images are read with the channel count of the first, so they must share layout and size,
  // as the callers assert beforehand.
  const int channels = channel_count(a.layout);
  auto luma = [channels](const DecodedImage& image, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = image.pixels.data() + (std::size_t{y} * image.width + x) * channels;
    // Grey layouts use their first sample as it is; the others weigh red, green and blue. Alpha is
    // left out of the measure.
    return channels <= 2 ? static_cast<double>(p[0]) : 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
  };
  constexpr double c1 = 6.5025, c2 = 58.5225;  // (0.01 × 255)², (0.03 × 255)²
  double total = 0;
  int windows = 0;
  // Written as y + 8 <= height because height - 8 would wrap around for an image under 8 pixels.
  // Windows that do not fit are dropped, which leaves up to three rows or columns at the far edges
  // unmeasured.
  for (std::uint32_t y = 0; y + 8 <= a.height; y += 4) {
    for (std::uint32_t x = 0; x + 8 <= a.width; x += 4) {
      double ma = 0, mb = 0, va = 0, vb = 0, cov = 0;
      for (std::uint32_t j = 0; j < 8; ++j) {
        for (std::uint32_t i = 0; i < 8; ++i) {
          ma += luma(a, x + i, y + j);
          mb += luma(b, x + i, y + j);
        }
      }
      ma /= 64, mb /= 64;
      // A second pass, since the deviations need the finished means of the window.
      for (std::uint32_t j = 0; j < 8; ++j) {
        for (std::uint32_t i = 0; i < 8; ++i) {
          const double da = luma(a, x + i, y + j) - ma, db = luma(b, x + i, y + j) - mb;
          va += da * da, vb += db * db, cov += da * db;
        }
      }
      // Divided by 63, one less than the 64 pixels, as for a sample variance; all three use the
      // same divisor, so identical windows still score 1.
      va /= 63, vb /= 63, cov /= 63;
      // c1 and c2 keep the quotient defined where a window is black or flat in both images and the
      // other terms are 0.
      total += (2 * ma * mb + c1) * (2 * cov + c2) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
      ++windows;
    }
  }
  // An image with a side under 8 pixels has no window and scores 1, so this measure says nothing
  // about such small outputs.
  return windows ? total / windows : 1.0;
}

TEST(ShrinkOnLoad, ResizedOutputsMatchTheWholeDecodeClosely) {
  // Fits that shrink 3× or more both ways, decoded at 1/2, 1/4 or 1/8 (turned upright, a frame cut
  // first): the size and layout of the whole decode's result, and nearly its pixels, but not exactly
  // them (the decode was smaller). The smaller decodes that leave just 1.5 times the resampled size
  // are the ones closest to being seen.
  const Pipeline fit = jpeg_pipeline(100, 100);
  // The sizes sit close to the limits of the factor. In the 100 box, 310 wide leaves 155 at 1/2
  // against the 150 needed, 620 leaves 155 at 1/4 and 1240 leaves 155 at 1/8.
  std::vector<RowCase> cases = {
      {"1/2, leaving 1.55×", {310, 233}, fit},
      {"odd sides, 1/2", {515, 389}, fit},
      {"1/4, leaving 1.55×", {620, 466}, fit},
      {"1/4", {801, 601}, fit},
      {"1/8, leaving 1.55×", {1240, 931}, fit},
      {"1/8", {1605, 1205}, fit},
      {"cover", {901, 601}, with(fit, [](Pipeline& p) { p.resizeFit = "cover"; })},
      {"stretch", {820, 740}, with(jpeg_pipeline(167, 89), [](Pipeline& p) { p.resizeFit = "stretch"; })},
      {"bicubic", {515, 389}, with(fit, [](Pipeline& p) { p.interpolation = "bicubic"; })},
      {"grey", {499, 851, JpegKind::Grey}, fit},
      {"CMYK", {820, 715, JpegKind::CmykAdobe}, fit},
      {"progressive", {515, 389, JpegKind::Rgb, true}, fit},
      {"colour before resize",
       {515, 389},
       with(fit,
            [](Pipeline& p) {
              p.operationOrder = {"color", "resize"};
              p.saturation = 40;
            })},
      {"crop before resize",
       {809, 601},
       with(fit,
            [](Pipeline& p) {
              p.crop = true;
              p.cropRatio = 1.3f;
              p.cropX = 0.27f;
            })},
  };
  // Starts at 2 because 0 and 1 leave the picture as stored, which the cases above cover.
  for (std::uint16_t o = 2; o <= 8; ++o) {
    cases.push_back({"orientation", {619, 405, JpegKind::Rgb, false, o}, fit});
    cases.push_back({"orientation and crop", {619, 405, JpegKind::Rgb, false, o}, with(fit, [](Pipeline& p) {
                       p.crop = true;
                       p.cropRatio = 0.8f;
                       // Tells on the turned files. Upright they are 405 × 619 and the frame is
                       // 405 × 506, so 113 rows are spare and the frame starts at row 102. For
                       // orientations 2 to 4 the frame fills the height and this offset has no
                       // effect.
                       p.cropY = 0.9f;
                     })});
  }
  for (const RowCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.jpeg.orientation));
    // Detail of a few output pixels, where a misplaced decoded pixel shows.
    JpegLayout sharp = c.jpeg;
    sharp.detail = 4;
    const Bytes file = libjpeg_file(sharp);
    auto shrunk = render_image_bytes(file, c.pipeline);
    auto whole = render_whole(file, c.pipeline);
    ASSERT_TRUE(shrunk) << shrunk.error();
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_EQ(shrunk->layout, whole->layout);
    ASSERT_EQ(shrunk->width, whole->width);
    ASSERT_EQ(shrunk->height, whole->height);
    // Proof that a smaller decode took place: at factor 1 the two would be equal to the byte, and
    // the similarity check below would pass without testing anything.
    EXPECT_FALSE(same_pixels(*shrunk, *whole));
    EXPECT_GE(luma_ssim(*shrunk, *whole), 0.995);
  }
}

TEST(ShrinkOnLoad, RealPhotosDecodedSmallerLookTheSame) {
  // skimage's photos as a camera writes them (libjpeg, q92, 4:2:0), fitted so that each smaller
  // decode leaves only 1.55 times the resampled size, the closest the factor's rule allows.
  const std::string folder = "/usr/lib/python3/dist-packages/skimage/data/";
  // The photos come from an installed scikit-image; where its data folder is missing, the
  // assertion on the decode fails the test rather than skipping it.
  for (const char* name : {"astronaut.png", "chelsea.png", "coffee.png", "motorcycle_left.png"}) {
    auto photo = decode_file(folder + name, DecodeLimits{});
    ASSERT_TRUE(photo) << name << ": " << photo.error();
    // The JPEG writer below is told there are three components, so grey or alpha layouts have to
    // be brought to RGB first.
    const DecodedImage rgb = convert_layout(*photo, PixelLayout::Rgb8);
    velmora::testing::LibjpegOptions options;
    options.quality = 92;
    const Bytes file = velmora::testing::libjpeg_file(rgb.width, rgb.height, 3,
                                                      {rgb.pixels.data(), rgb.pixels.size()}, options);
    for (unsigned factor : {2u, 4u, 8u}) {
      SCOPED_TRACE(std::string(name) + " at 1/" + std::to_string(factor));
      // Integer division rounds the box down, which keeps the decode at or above 1.55 times the
      // box. For a width of 512 at factor 2 the box is 165: 256 columns cover the 247.5 needed,
      // and 128 at factor 4 would not.
      const std::uint32_t box = rgb.width * 100 / (factor * 155);
      const Pipeline fit = jpeg_pipeline(box, box);
      auto shrunk = render_image_bytes(file, fit);
      auto whole = render_whole(file, fit);
      ASSERT_TRUE(shrunk) << shrunk.error();
      ASSERT_TRUE(whole) << whole.error();
      ASSERT_EQ(shrunk->width, whole->width);
      ASSERT_EQ(shrunk->height, whole->height);
      // With contain and no crop, the output size is the resampled size, so it can be fed back
      // into the rule to confirm that the intended factor was the one used.
      EXPECT_EQ(jpeg_shrink_factor(rgb.width, rgb.height, shrunk->width, shrunk->height), factor);
      EXPECT_GE(luma_ssim(*shrunk, *whole), 0.995);
    }
  }
}

}  // namespace
}  // namespace velmora::engine
