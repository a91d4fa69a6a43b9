/*
 * Checks rendering from a file and the single operations behind it against expected pixels, sizes
 * and exact error texts. The file tests write small images to a temporary folder, change a few
 * settings of a plain pipeline, and compare the result with what the geometry helpers give
 * directly. Other tests hand an in-memory image straight to run_operation or run_operation_list,
 * which leaves out decoding and the settings checks. Many tables pair two faults in one case,
 * because which error is reported first is part of the behaviour. Files with a valid header and no
 * pixel data test the size limits without large images.
 */
#include "core/engine/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/engine/codecs/encode.h"
#include "core/engine/operations.h"
#include "core/engine/ops/convert.h"
#include "core/engine/ops/geometry.h"
#include "core/engine/runtime_options.h"
#include "core/engine/test_images.h"
#include "testing/temp_folder.h"

namespace velmora::engine {
namespace {

using testing::pattern_image;
using testing::sample_at;
using testing::solid_image;
using Bytes = std::vector<std::uint8_t>;

// Leaves resize unset and the rest at Pipeline's defaults, under which a render returns the source
// pixels unchanged; ContentDecidesTheFormat relies on that. A test switches on just what it
// examines.
Pipeline base_pipeline() {
  Pipeline p;
  p.format = "png";
  p.quality = 80;
  p.maxWidth = 1000;
  p.maxHeight = 1000;
  p.workers = 1;
  return p;
}

// A PNG whose header claims w × h RGBA and whose data is missing: enough for every header check.
Bytes png_header_only(std::uint32_t w, std::uint32_t h) {
  Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr = testing::be32_bytes(w);
  const Bytes hb = testing::be32_bytes(h);
  ihdr.insert(ihdr.end(), hb.begin(), hb.end());
  // Eight bits a sample and four samples a pixel, so the budget tests can count 4 bytes for each
  // pixel.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  const Bytes chunk = testing::png_chunk("IHDR", ihdr);
  file.insert(file.end(), chunk.begin(), chunk.end());
  // Far too little data for any picture, so a file that gets past the limits still fails, but with
  // a format error. That is how a test tells "allowed" from "refused".
  const Bytes idat = testing::png_chunk("IDAT", {0x78, 0x9c});
  file.insert(file.end(), idat.begin(), idat.end());
  return file;
}

// Each test gets its own fixture object, so names such as good.png can be used again in another
// test.
class RenderTest : public ::testing::Test {
 protected:
  // PNG is lossless, so tests may compare the rendered pixels directly with the image passed in.
  // Returns the path of the written file.
  std::string write_png(const std::string& name, const DecodedImage& image) {
    return dir_.write(name, *encode_image(image, OutputCodec::Png, 90));
  }
  // Turns success into the text "(ok)", which lets one expected string in a table stand for either
  // outcome.
  std::string render_error(const std::string& path, const Pipeline& p) {
    auto image = render_image(path, p);
    return image ? std::string("(ok)") : image.error();
  }
  velmora::testing::TempFolder dir_;
};

// Bounds are tested on both sides where the table has a pair, such as 24 and 25 for cpuLimit. The
// named choices are matched exactly: "ask" passes, while "Skip", "SUFFIX" and the empty string are
// refused.
TEST(RuntimeOptionsTest, AcceptedValuesAndBounds) {
  EXPECT_TRUE(validate_runtime_options(default_runtime_options()).has_value());
  struct Case {
    const char* name;
    void (*change)(RuntimeOptions&);
    bool accepted;
  } cases[] = {
      {"cpuLimit 24", [](RuntimeOptions& o) { o.cpuLimit = 24; }, false},
      {"cpuLimit 25", [](RuntimeOptions& o) { o.cpuLimit = 25; }, true},
      {"cpuLimit 101", [](RuntimeOptions& o) { o.cpuLimit = 101; }, false},
      {"memoryMb 32768", [](RuntimeOptions& o) { o.memoryMb = 32768; }, true},
      {"memoryMb 32769", [](RuntimeOptions& o) { o.memoryMb = 32769; }, false},
      {"cpuThreads 256", [](RuntimeOptions& o) { o.cpuThreads = 256; }, true},
      {"cpuThreads 257", [](RuntimeOptions& o) { o.cpuThreads = 257; }, false},
      {"retries 3", [](RuntimeOptions& o) { o.retries = 3; }, true},
      {"retries 4", [](RuntimeOptions& o) { o.retries = 4; }, false},
      {"counterOffset 1000000", [](RuntimeOptions& o) { o.counterOffset = 1000000; }, true},
      {"counterOffset 1000001", [](RuntimeOptions& o) { o.counterOffset = 1000001; }, false},
      {"watchId 40 ASCII", [](RuntimeOptions& o) { o.watchId = std::string(40, 'a'); }, true},
      {"watchId 14 two-byte",
       [](RuntimeOptions& o) {
         for (int i = 0; i < 14; ++i) o.watchId += "ż";
       },
       true},
      {"watchId 21 two-byte",
       [](RuntimeOptions& o) {
         // 21 characters but 42 bytes in UTF-8. It is refused although 40 one-byte characters
         // pass, so the length is counted in bytes.
         for (int i = 0; i < 21; ++i) o.watchId += "ż";
       },
       false},
      {"collision Skip", [](RuntimeOptions& o) { o.collision = "Skip"; }, false},
      {"collision SUFFIX", [](RuntimeOptions& o) { o.collision = "SUFFIX"; }, false},
      {"collision empty", [](RuntimeOptions& o) { o.collision = ""; }, false},
      {"collision ask", [](RuntimeOptions& o) { o.collision = "ask"; }, true},
      {"priority idle", [](RuntimeOptions& o) { o.priority = "idle"; }, false},
      {"metadata full", [](RuntimeOptions& o) { o.metadata = "full"; }, false},
      {"metadata all", [](RuntimeOptions& o) { o.metadata = "all"; }, true},
      {"processingMode gpu", [](RuntimeOptions& o) { o.processingMode = "gpu"; }, false},
      {"notificationPolicy off", [](RuntimeOptions& o) { o.notificationPolicy = "off"; }, true},
      {"notificationPolicy none", [](RuntimeOptions& o) { o.notificationPolicy = "none"; }, false},
  };
  for (const Case& c : cases) {
    // Starts from fresh defaults each time, so one refused value cannot make the next case fail.
    RuntimeOptions o = default_runtime_options();
    c.change(o);
    auto result = validate_runtime_options(o);
    EXPECT_EQ(result.has_value(), c.accepted) << c.name;
    if (!result) {
      EXPECT_EQ(result.error(), "Invalid runtime settings");
    }
  }
}

// 2048 MiB gives a quarter of 512 MiB, shared by 4 workers: 128 MiB. The default of 512 MiB is not
// shared, even among 16. With 1 MiB and 8 workers the floor of 1 MiB applies. No workers count as
// one, and 8 GiB no longer fits in 32 bits, so the sum has to be done in 64.
TEST(DecodeBudgetTest, SharesOfMemoryMb) {
  EXPECT_EQ(decode_budget(0, 16), 536870912u);
  EXPECT_EQ(decode_budget(2048, 4), 134217728u);
  EXPECT_EQ(decode_budget(1, 8), 1048576u);
  EXPECT_EQ(decode_budget(32768, 0), 8589934592u);
}

// Values are checked even when the feature they belong to is off: cropX with crop off and
// watermarkScale without a watermark both fail. NaN needs its own case because every ordered
// comparison with it is false, so a test for "too small or too large" would let it through.
TEST_F(RenderTest, SettingsAreCheckedInTheirGroupsAndOrder) {
  const std::string good = write_png("good.png", pattern_image(8, 6, PixelLayout::Rgb8));
  // The content matches no image format, and the expected error shows that the .png name then
  // selects the PNG decoder.
  const std::string note = "this is not an image at all";
  const std::string text = dir_.write("notes.png", Bytes(note.begin(), note.end()));
  // Cases with two faults pin down the order: size and quality before the file is opened, runtime
  // options before decoding, decoding before the operation values, then the groups of
  // check_operation_settings one after the other.
  struct Case {
    const char* name;
    std::string path;
    void (*change)(Pipeline&);
    std::string expected;
  } cases[] = {
      {"maxWidth 0, missing file", "/nonexistent/x.png", [](Pipeline& p) { p.maxWidth = 0; },
       "Nieprawidłowe parametry"},
      {"maxHeight 0", good, [](Pipeline& p) { p.maxHeight = 0; }, "Nieprawidłowe parametry"},
      {"quality 0", good, [](Pipeline& p) { p.quality = 0; }, "Nieprawidłowe parametry"},
      {"quality 101", good, [](Pipeline& p) { p.quality = 101; }, "Nieprawidłowe parametry"},
      {"quality 1", good, [](Pipeline& p) { p.quality = 1; }, "(ok)"},
      {"quality 100", good, [](Pipeline& p) { p.quality = 100; }, "(ok)"},
      {"missing file", "/nonexistent/x.png", [](Pipeline&) {}, "No such file or directory (os error 2)"},
      {"runtime before decoding", text,
       [](Pipeline& p) {
         p.runtime = default_runtime_options();
         p.runtime->cpuLimit = 5;
       },
       "Invalid runtime settings"},
      {"decoding before operation values", text, [](Pipeline& p) { p.rotation = 45; },
       "Format error decoding Png: Not a PNG file"},
      {"rotation 45", good, [](Pipeline& p) { p.rotation = 45; }, "Nieprawidłowe parametry operacji"},
      {"brightness -100", good, [](Pipeline& p) { p.brightness = -100; }, "(ok)"},
      {"brightness 101", good, [](Pipeline& p) { p.brightness = 101; }, "Nieprawidłowe parametry operacji"},
      {"contrast -100", good, [](Pipeline& p) { p.contrast = -100.0f; }, "(ok)"},
      {"contrast NaN", good, [](Pipeline& p) { p.contrast = NAN; }, "Nieprawidłowe parametry operacji"},
      {"sharpen 5.01", good, [](Pipeline& p) { p.sharpen = 5.01f; }, "Nieprawidłowe parametry operacji"},
      {"watermarkOpacity inf", good, [](Pipeline& p) { p.watermarkOpacity = INFINITY; },
       "Nieprawidłowe parametry operacji"},
      {"operation values before positions", good,
       [](Pipeline& p) {
         p.rotation = 1;
         // Wrong as well, but in the later group of positions, so its message must not appear.
         p.cropX = 2.0f;
       },
       "Nieprawidłowe parametry operacji"},
      {"cropX 1.5 with crop off", good, [](Pipeline& p) { p.cropX = 1.5f; }, "Invalid position or opacity"},
      {"aiOpacity -0.1", good, [](Pipeline& p) { p.aiOpacity = -0.1f; }, "Invalid position or opacity"},
      {"positions before operation settings", good,
       [](Pipeline& p) {
         p.watermarkY = -1.0f;
         // Out of range in the group after the positions; the position error has to win.
         p.gamma = 0.0f;
       },
       "Invalid position or opacity"},
      {"cropRatio 0.01", good, [](Pipeline& p) { p.cropRatio = 0.01f; }, "(ok)"},
      {"cropRatio 100", good, [](Pipeline& p) { p.cropRatio = 100.0f; }, "(ok)"},
      {"cropRatio 0.009", good, [](Pipeline& p) { p.cropRatio = 0.009f; }, "Invalid operation settings"},
      {"cropRatio 100.5", good, [](Pipeline& p) { p.cropRatio = 100.5f; }, "Invalid operation settings"},
      {"gamma 0.1", good, [](Pipeline& p) { p.gamma = 0.1f; }, "(ok)"},
      {"gamma 3", good, [](Pipeline& p) { p.gamma = 3.0f; }, "(ok)"},
      {"gamma 0.05", good, [](Pipeline& p) { p.gamma = 0.05f; }, "Invalid operation settings"},
      {"exposure -5.5", good, [](Pipeline& p) { p.exposure = -5.5f; }, "Invalid operation settings"},
      {"saturation 101", good, [](Pipeline& p) { p.saturation = 101.0f; }, "Invalid operation settings"},
      {"watermarkScale 0 without watermark", good, [](Pipeline& p) { p.watermarkScale = 0.0f; },
       "Invalid operation settings"},
      {"aiScale 0 with aiMarker off", good, [](Pipeline& p) { p.aiScale = 0.0f; },
       "Invalid operation settings"},
      {"sharpenThreshold -1", good, [](Pipeline& p) { p.sharpenThreshold = -1; },
       "Invalid operation settings"},
      {"sharpenThreshold 256", good, [](Pipeline& p) { p.sharpenThreshold = 256; },
       "Invalid operation settings"},
      {"sharpenThreshold 0 and 255", good, [](Pipeline& p) { p.sharpenThreshold = 255; }, "(ok)"},
      {"operation settings before interpolation", good,
       [](Pipeline& p) {
         p.gamma = 9.0f;
         // An unknown interpolation, which is looked at last and so stays unreported here.
         p.interpolation = "x";
       },
       "Invalid operation settings"},
      {"interpolation Lanczos3", good, [](Pipeline& p) { p.interpolation = "Lanczos3"; },
       "Invalid interpolation"},
      {"interpolation bicubic", good, [](Pipeline& p) { p.interpolation = "bicubic"; }, "(ok)"},
  };
  for (const Case& c : cases) {
    Pipeline p = base_pipeline();
    c.change(p);
    EXPECT_EQ(render_error(c.path, p), c.expected) << c.name;
  }
}

// The walk stops at the first entry that fails. For {"blur", "blur"} that is the first blur, which
// is unknown, so the repetition is not reported.
TEST_F(RenderTest, OperationListIsWalkedInOrder) {
  const std::string good = write_png("good.png", pattern_image(8, 6, PixelLayout::Rgb8));
  struct Case {
    std::vector<std::string> order;
    std::string expected;
  } cases[] = {
      {{"crop", "crop"}, "Operacje nie mogą się powtarzać"},
      {{"metadata", "metadata"}, "Operacje nie mogą się powtarzać"},
      {{"crop", "blur"}, "Nieznana operacja: blur"},
      {{"Crop"}, "Nieznana operacja: Crop"},
      {{""}, "Nieznana operacja: "},
      {{"blur", "blur"}, "Nieznana operacja: blur"},
      // An entry is examined only when the walk reaches it: the earlier failure wins.
      {{"resize", "crop", "crop"}, "Invalid resize mode"},
      {{"metadata", "convert", "flip"}, "(ok)"},
  };
  for (const Case& c : cases) {
    Pipeline p = base_pipeline();
    p.operationOrder = c.order;
    p.resize = true;
    p.maxWidth = 4;
    p.maxHeight = 4;
    // Not a valid mode, so a resize that is reached and needed fails. The 8 × 6 image does not fit
    // the 4 × 4 box, and {"resize", "crop", "crop"} therefore stops at its first entry, before the
    // repeated crop.
    p.resizeFit = "fill";
    if (c.expected == "(ok)") p.resize = false;
    EXPECT_EQ(render_error(good, p), c.expected) << c.order.size();
  }
}

// The rotation shows that the default list did run, and equality with the plainly rotated image
// shows that it drew no marker although aiMarker is on.
TEST_F(RenderTest, DefaultOrderRunsWhenTheListIsEmptyAndNeverDrawsTheMarker) {
  const DecodedImage image = pattern_image(40, 30, PixelLayout::Rgb8);
  const std::string path = write_png("p.png", image);
  Pipeline p = base_pipeline();
  p.operationOrder.clear();
  p.aiMarker = true;
  p.rotation = 90;
  auto out = render_image(path, p);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_TRUE(same_pixels(*out, rotate90(image)));
  // An explicit list replaces the default one, so the rotation is no longer applied. The change
  // from RGB to RGBA is the sign that the marker was drawn.
  p.operationOrder = {"ai"};
  auto marked = render_image(path, p);
  ASSERT_TRUE(marked.has_value()) << marked.error();
  EXPECT_EQ(marked->layout, PixelLayout::Rgba8);
}

TEST_F(RenderTest, ExifOrientationIsAppliedOnlyWhenPreserved) {
  // Begins directly with the byte order, without the "Exif" prefix that a JPEG block carries.
  auto exif = [](std::uint16_t o) {
    return Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 1, 3, 0, 1, 0, 0, 0, static_cast<std::uint8_t>(o),
                 0,   0,   0,  0, 0, 0, 0};
  };
  // The sides differ, so an orientation that swaps them shows in the size as well as in the
  // pixels.
  const DecodedImage stored = pattern_image(6, 4, PixelLayout::Rgba8);
  for (std::uint16_t o = 1; o <= 8; ++o) {
    const std::string path =
        dir_.write("o" + std::to_string(o) + ".png",
                   *encode_with_metadata(OutputCodec::Png, std::nullopt, exif(o), stored, 90));
    // Without runtime options the orientation is applied; it takes options with
    // preserveOrientation off to get the pixels as stored.
    Pipeline p = base_pipeline();
    auto upright = render_image(path, p);
    ASSERT_TRUE(upright.has_value()) << upright.error();
    EXPECT_TRUE(same_pixels(*upright, apply_orientation(stored, o))) << o;
    p.runtime = default_runtime_options();
    p.runtime->preserveOrientation = false;
    auto as_stored = render_image(path, p);
    ASSERT_TRUE(as_stored.has_value());
    EXPECT_TRUE(same_pixels(*as_stored, stored)) << o;
  }
}

TEST_F(RenderTest, DecodeLimitsFollowTheRuntimeOptions) {
  Pipeline p = base_pipeline();
  // Only 1,200,040 bytes of pixels, far below the budget, so the refusal comes from the limit of
  // 30000 on a side. The third file meets that limit exactly on both sides and fails on its
  // 3,600,000,000 bytes.
  EXPECT_EQ(render_error(dir_.write("wide.png", png_header_only(30001, 10)), p), "Image size exceeds limit");
  EXPECT_EQ(render_error(dir_.write("tall.png", png_header_only(10, 30001)), p), "Image size exceeds limit");
  EXPECT_EQ(render_error(dir_.write("huge.png", png_header_only(30000, 30000)), p), "Memory limit exceeded");
  // memoryMb 2048 over 4 workers: 128 MiB, i.e. 33,554,432 RGBA pixels; one row more fails.
  p.runtime = default_runtime_options();
  p.runtime->memoryMb = 2048;
  p.workers = 4;
  // 8192 × 4097 × 4 is 134,250,496 bytes, 32,768 more than the budget.
  EXPECT_EQ(render_error(dir_.write("over.png", png_header_only(8192, 4097)), p), "Memory limit exceeded");
  // Exactly the budget is still allowed, so decoding starts and then stops at the missing data.
  const std::string at = render_error(dir_.write("at.png", png_header_only(8192, 4096)), p);
  EXPECT_NE(at, "Memory limit exceeded");
  EXPECT_NE(at.find("Format error decoding Png"), std::string::npos) << at;  // the missing data
}

// PNG bytes under a .jpg name: the content outweighs the extension. The grey and alpha layout must
// come back unchanged.
TEST_F(RenderTest, ContentDecidesTheFormat) {
  const DecodedImage image = pattern_image(5, 5, PixelLayout::La8);
  const std::string path = write_png("photo.jpg", image);
  auto out = render_image(path, base_pipeline());
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_TRUE(same_pixels(*out, image));
}

// On failure the error is recorded and an empty image returned, so the caller's comparison fails
// in the ordinary way instead of reading a result that holds no image.
DecodedImage run(const DecodedImage& image, const Pipeline& p, std::string_view op) {
  auto out = run_operation(op, image, p, {});
  EXPECT_TRUE(out.has_value()) << out.error();
  return out ? std::move(*out) : DecodedImage{};
}

// For 800 × 600 in a 1000 × 500 box the factors are 1.25 and 0.833. Contain takes the smaller:
// 666.7, rounded to 667, by 500. Cover would take 1.25, but without upscaling it stays at 1 and
// the height is cut to 500. Stretch limits each side separately, which also gives 800 × 500.
TEST(ResizeOperationTest, SizesOfTheFitModes) {
  struct Case {
    std::uint32_t w, h, W, H;
    bool upscale;
    const char* fit;
    std::uint32_t ew, eh;
  } cases[] = {
      {800, 600, 1000, 1000, false, "contain", 800, 600},
      {800, 600, 1000, 1000, true, "contain", 1000, 750},
      {800, 600, 1000, 500, false, "stretch", 800, 500},
      {800, 600, 1000, 500, false, "contain", 667, 500},
      {800, 600, 1000, 500, false, "cover", 800, 500},
      {800, 600, 1000, 1000, false, "stretch", 800, 600},
      {100, 50, 300, 300, true, "stretch", 300, 300},
      {100, 50, 300, 300, true, "cover", 300, 300},
      {100, 100, 8000, 5000, false, "contain", 100, 100},
      {3000, 1000, 1500, 1500, false, "contain", 1500, 500},
  };
  for (const Case& c : cases) {
    Pipeline p = base_pipeline();
    p.resize = true;
    p.maxWidth = c.W;
    p.maxHeight = c.H;
    p.allowUpscale = c.upscale;
    p.resizeFit = c.fit;
    const DecodedImage out = run(pattern_image(c.w, c.h, PixelLayout::L8), p, "resize");
    EXPECT_EQ(out.width, c.ew) << c.w << "x" << c.h << " " << c.fit;
    EXPECT_EQ(out.height, c.eh) << c.w << "x" << c.h << " " << c.fit;
  }
}

// The expected images come from crop_image on the source, so the test fails if the pixels are
// resampled at all, even to the right size.
TEST(ResizeOperationTest, CoverCutsTheCentreOfTheOverflowingSide) {
  Pipeline p = base_pipeline();
  p.resize = true;
  p.maxWidth = 800;
  p.maxHeight = 500;
  p.resizeFit = "cover";
  const DecodedImage image = pattern_image(800, 600, PixelLayout::Rgb8);
  // Factor 1: no resampling, rows 50..549 are kept.
  EXPECT_TRUE(same_pixels(run(image, p, "resize"), crop_image(image, 0, 50, 800, 500)));
  p.maxWidth = 300;
  p.maxHeight = 600;
  const DecodedImage tall = pattern_image(600, 600, PixelLayout::Rgb8);
  // Upscaling is allowed but not needed: the factors are 0.5 and 1, cover takes 1, and 150 columns
  // are cut from each side.
  p.allowUpscale = true;
  EXPECT_TRUE(same_pixels(run(tall, p, "resize"), crop_image(tall, 150, 0, 300, 600)));
}

// The limit is on the box, not on the result: 10000 × 4000 is 40 megapixels and is refused, though
// the 12000 × 3 source would come out only a few rows high.
TEST(ResizeOperationTest, BoxRuleAndResizeModeFailures) {
  Pipeline p = base_pipeline();
  p.resize = true;
  p.maxWidth = 10000;
  p.maxHeight = 4000;
  auto big = run_operation("resize", pattern_image(12000, 3, PixelLayout::L8), p, {});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), "Resize exceeds 32 megapixels");
  // A fitting image never meets the box rule without upscaling, and with it always does.
  EXPECT_TRUE(run_operation("resize", pattern_image(100, 100, PixelLayout::L8), p, {}).has_value());
  p.allowUpscale = true;
  EXPECT_EQ(run_operation("resize", pattern_image(100, 100, PixelLayout::L8), p, {}).error(),
            "Resize exceeds 32 megapixels");
  p.allowUpscale = false;
  p.maxWidth = 50;
  p.maxHeight = 50;
  // The mode is looked at only when there is something to resize: 40 × 40 fits the 50 box and
  // passes with an unknown mode, 60 × 40 does not fit and fails.
  p.resizeFit = "fill";
  EXPECT_TRUE(run_operation("resize", pattern_image(40, 40, PixelLayout::L8), p, {}).has_value());
  EXPECT_EQ(run_operation("resize", pattern_image(60, 40, PixelLayout::L8), p, {}).error(),
            "Invalid resize mode");
}

// Ratio 1 on 400 × 300 gives a 300 × 300 frame; the 100 spare columns times cropX give the offset,
// 50 for 0.5. A frame side is at least one pixel: 10 × 1000 at ratio 100 would be 0.1 rows high
// and becomes 1. Offsets are rounded to the nearest pixel, so 999 × 0.25 = 249.75 gives 250.
TEST(CropOperationTest, FramesAndOffsets) {
  struct Case {
    std::uint32_t w, h;
    float ratio, x, y;
    std::uint32_t ex, ey, ew, eh;
  } cases[] = {
      {400, 300, 1.0f, 0.5f, 0.5f, 50, 0, 300, 300},      {400, 300, 1.0f, 0.0f, 0.5f, 0, 0, 300, 300},
      {400, 300, 1.0f, 1.0f, 0.5f, 100, 0, 300, 300},     {300, 400, 1.0f, 0.5f, 0.5f, 0, 50, 300, 300},
      {300, 400, 1.0f, 0.5f, 1.0f, 0, 100, 300, 300},     {400, 300, 4.0f / 3.0f, 0.5f, 0.5f, 0, 0, 400, 300},
      {10, 1000, 100.0f, 0.5f, 0.5f, 0, 500, 10, 1},      {1000, 10, 0.01f, 0.25f, 0.5f, 250, 0, 1, 10},
      {4000, 3000, 1.0f, 0.5f, 0.5f, 500, 0, 3000, 3000},
  };
  for (const Case& c : cases) {
    Pipeline p = base_pipeline();
    p.crop = true;
    p.cropRatio = c.ratio;
    p.cropX = c.x;
    p.cropY = c.y;
    const DecodedImage image = pattern_image(c.w, c.h, PixelLayout::L8);
    EXPECT_TRUE(same_pixels(run(image, p, "crop"), crop_image(image, c.ex, c.ey, c.ew, c.eh)))
        << c.w << "x" << c.h << " ratio " << c.ratio;
  }
}

TEST(OperationTest, RotateAndFlipEntriesBothMirror) {
  const DecodedImage image = pattern_image(7, 5, PixelLayout::Rgb8);
  Pipeline p = base_pipeline();
  p.flipHorizontal = true;
  // Both entries apply the mirror settings, so the two mirrors cancel and the source comes back.
  p.operationOrder = {"flip", "rotate"};
  auto out = run_operation_list(image, p);
  EXPECT_TRUE(same_pixels(*out, image));
  p.rotation = 270;
  p.flipHorizontal = false;
  p.flipVertical = true;
  p.operationOrder = {"rotate"};
  // The rotate entry turns first and mirrors afterwards; the other order would give a different
  // picture.
  EXPECT_TRUE(same_pixels(*run_operation_list(image, p), flip_vertical(rotate270(image))));
}

// Brightness alone keeps 16-bit grey. Gamma and saturation work on RGBA, so they change the
// layout, and a following operation has to expect four 8-bit channels.
TEST(OperationTest, ColorKeepsTheLayoutUnlessThePerPixelPartRuns) {
  Pipeline p = base_pipeline();
  p.brightness = 10;
  EXPECT_EQ(run(pattern_image(4, 4, PixelLayout::L16), p, "color").layout, PixelLayout::L16);
  p.gamma = 1.5f;
  EXPECT_EQ(run(pattern_image(4, 4, PixelLayout::L16), p, "color").layout, PixelLayout::Rgba8);
  // Reset so that the gamma and brightness from above do not mix into the saturation check.
  p = base_pipeline();
  p.saturation = -100.0f;
  const DecodedImage grey = run(pattern_image(6, 6, PixelLayout::Rgb8), p, "color");
  for (std::uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(sample_at(grey, i, i, 0), sample_at(grey, i, i, 1));
    EXPECT_EQ(sample_at(grey, i, i, 1), sample_at(grey, i, i, 2));
    // The source has no alpha, so the added channel must be opaque.
    EXPECT_EQ(sample_at(grey, i, i, 3), 255);
  }
}

TEST(OperationTest, ConvertRoundTripsOnlyWhenALaterEntryChangesPixels) {
  const DecodedImage image = pattern_image(32, 32, PixelLayout::Rgb8);
  Pipeline p = base_pipeline();
  p.format = "jpeg";
  // Low enough that a trip through JPEG visibly alters the pixels, which is what tells the cases
  // apart.
  p.quality = 20;
  p.operationOrder = {"convert"};
  EXPECT_TRUE(same_pixels(*run_operation_list(image, p), image));
  // The watermark entry comes later, but no watermark file is set, so it counts as changing
  // nothing and the round trip is left out.
  p.operationOrder = {"convert", "watermark"};
  EXPECT_TRUE(same_pixels(*run_operation_list(image, p), image));
  p.operationOrder = {"convert", "resize"};
  p.resize = true;  // the resize itself does nothing: the image fits
  auto lossy = run_operation_list(image, p);
  ASSERT_TRUE(lossy.has_value()) << lossy.error();
  EXPECT_EQ(lossy->width, 32u);
  EXPECT_FALSE(same_pixels(*lossy, image));
  // The codec name is "jpeg"; "jpg" fails as soon as a round trip is needed. With convert off, the
  // next check shows that the format is not even looked at.
  p.format = "jpg";
  EXPECT_EQ(run_operation_list(image, p).error(), "Nieobsługiwany format");
  p.convert = false;
  EXPECT_TRUE(same_pixels(*run_operation_list(image, p), image));

  const std::vector<std::string> later[] = {{"ai"},      {"crop"},      {"flip"},
                                            {"color"},   {"resize"},    {"rotate"},
                                            {"sharpen"}, {"watermark"}, {"metadata", "convert", "blur"}};
  Pipeline off = base_pipeline();
  // A name in the list is not enough: with its setting off, no entry counts as changing pixels.
  for (const auto& entries : later) EXPECT_FALSE(later_operation_changes_pixels(entries, off)) << entries[0];
  Pipeline on = base_pipeline();
  // No rotation is set, yet the rotate entry must count, because it also applies flipVertical.
  // Exposure does the same for the color entry.
  on.aiMarker = on.crop = on.resize = on.flipVertical = true;
  on.exposure = 1.0f;
  on.sharpen = 0.5f;
  on.watermarkPath = "w.png";
  // Stops before the last list. Metadata, convert and an unknown name do not count as pixel
  // changes whatever the settings, which the check after the loop states.
  for (std::size_t i = 0; i + 1 < std::size(later); ++i) {
    EXPECT_TRUE(later_operation_changes_pixels(later[i], on)) << later[i][0];
  }
  EXPECT_FALSE(later_operation_changes_pixels(later[std::size(later) - 1], on));
}

TEST_F(RenderTest, OverlayFilesAreDecodedUnderTheirOwnLimits) {
  const std::string base = write_png("base.png", solid_image(200, 100, PixelLayout::Rgb8, {255, 255, 255}));
  Pipeline p = base_pipeline();
  p.operationOrder = {"watermark"};
  // Far below the 512 MiB allowed for the base image, so the refusal shows that a watermark has a
  // smaller budget of its own.
  p.watermarkPath = dir_.write("big.png", png_header_only(4000, 3000));  // 48,000,000 bytes of RGBA
  EXPECT_EQ(render_error(base, p), "Memory limit exceeded");
  p.watermarkPath = "/nonexistent/mark.png";
  EXPECT_EQ(render_error(base, p), "No such file or directory (os error 2)");
  p.watermarkPath = write_png("mark.png", solid_image(20, 20, PixelLayout::Rgb8, {0, 0, 0}));
  // A tenth of the 200-pixel width makes the mark 20 wide, its own size. It covers columns 180 to
  // 199 and rows 80 to 99 with no margin, so the pixel at 179, 79 just outside it must still be
  // white.
  p.watermarkScale = 0.1f;
  p.watermarkOpacity = 1.0f;
  auto marked = render_image(base, p);
  ASSERT_TRUE(marked.has_value()) << marked.error();
  EXPECT_EQ(sample_at(*marked, 199, 99, 0), 0);  // 20 × 20 mark in the bottom-right corner
  EXPECT_EQ(sample_at(*marked, 179, 79, 0), 255);

  p = base_pipeline();
  p.operationOrder = {"ai"};
  p.aiMarker = true;
  // Its 2,000,000 bytes are few, so it is the side of 5000 that is refused, although a base image
  // may be 30000 wide.
  p.aiMarkerPath = dir_.write("wide-marker.png", png_header_only(5000, 100));
  EXPECT_EQ(render_error(base, p), "Image size exceeds limit");
}

}  // namespace
}  // namespace velmora::engine
