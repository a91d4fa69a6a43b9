/*
 * Checks the image operations on small synthetic images, mostly against values worked out by hand
 * or against a second route to the same result. Geometry is compared with an independent position
 * table, and the row-by-row resampler with turning, cropping and resizing the whole image. Colour,
 * sharpening, badge and overlay tests read single samples whose expected values follow from the
 * formulas. Integer results are mostly compared exactly; tolerances appear where floating-point
 * sums or their order can differ.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "core/engine/ops/badge.h"
#include "core/engine/ops/color.h"
#include "core/engine/ops/convert.h"
#include "core/engine/ops/geometry.h"
#include "core/engine/ops/overlay.h"
#include "core/engine/ops/resample.h"
#include "core/engine/ops/unsharp.h"
#include "core/engine/test_images.h"

namespace velmora::engine {
namespace {

using testing::pattern_image;
using testing::sample_at;
using testing::solid_image;

// Where the upright pixel (x, y) comes from in the stored W × H image, per EXIF orientation.
std::pair<std::uint32_t, std::uint32_t> stored_position(int o, std::uint32_t x, std::uint32_t y,
                                                        std::uint32_t W, std::uint32_t H) {
  // Written as coordinates rather than buffer indices, so it checks the formulas in the geometry
  // code independently. For a stored 5 × 3 image and orientation 6, upright (0, 0) comes from
  // stored (0, 2), the bottom left.
  switch (o) {
    case 2: return {W - 1 - x, y};
    case 3: return {W - 1 - x, H - 1 - y};
    case 4: return {x, H - 1 - y};
    case 5: return {y, x};
    case 6: return {y, H - 1 - x};
    case 7: return {W - 1 - y, H - 1 - x};
    case 8: return {W - 1 - y, x};
    default: return {x, y};
  }
}

// The sides differ, so a turn that forgets to swap them fails at once. The layouts have pixels of
// 1, 6 and 16 bytes, which take different copy loops, the last through the default case.
TEST(GeometryTest, EveryExifOrientationTurnsTheImageUpright) {
  for (PixelLayout layout : {PixelLayout::L8, PixelLayout::Rgb16, PixelLayout::Rgba32F}) {
    const DecodedImage stored = pattern_image(5, 3, layout);
    for (int o = 1; o <= 8; ++o) {
      const DecodedImage upright = apply_orientation(stored, static_cast<std::uint16_t>(o));
      // Orientations 5 to 8 include a quarter turn, so 5 × 3 becomes 3 × 5.
      ASSERT_EQ(upright.width, o >= 5 ? 3u : 5u) << o;
      ASSERT_EQ(upright.layout, layout);
      for (std::uint32_t y = 0; y < upright.height; ++y) {
        for (std::uint32_t x = 0; x < upright.width; ++x) {
          const auto [sx, sy] = stored_position(o, x, y, 5, 3);
          for (int c = 0; c < channel_count(layout); ++c) {
            ASSERT_EQ(sample_at(upright, x, y, c), sample_at(stored, sx, sy, c)) << "orientation " << o;
          }
        }
      }
    }
  }
}

TEST(GeometryTest, QuarterTurnsAndMirrors) {
  const DecodedImage image = pattern_image(4, 3, PixelLayout::Rgb8);
  const DecodedImage cw = rotate90(image);
  ASSERT_EQ(cw.width, 3u);
  ASSERT_EQ(cw.height, 4u);
  // The former left column becomes the top row, bottom pixel first.
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(sample_at(cw, i, 0, 0), sample_at(image, 0, 2 - i, 0));
  // These identities test the operations against each other: a quarter and three quarters make a
  // full turn, two quarters a half turn, and mirroring both ways is also a half turn.
  EXPECT_TRUE(same_pixels(rotate270(cw), image));
  EXPECT_TRUE(same_pixels(rotate90(rotate90(image)), rotate180(image)));
  EXPECT_TRUE(same_pixels(flip_horizontal(flip_horizontal(image)), image));
  EXPECT_TRUE(same_pixels(flip_vertical(flip_horizontal(image)), rotate180(image)));
  const DecodedImage part = crop_image(image, 1, 1, 2, 2);
  // Reading channels 1 and 2, not just 0, also catches a crop that starts at the wrong byte within
  // a pixel.
  EXPECT_EQ(sample_at(part, 0, 0, 1), sample_at(image, 1, 1, 1));
  EXPECT_EQ(sample_at(part, 1, 1, 2), sample_at(image, 2, 2, 2));
}

// Bands centred in equal parts of the height, each start rounded down to the alignment, stacked
// whole: every row of a band is the source row it stands for.
TEST(GeometryTest, RowBandsStackWholeRowsFromEqualParts) {
  DecodedImage image = make_image(3, 100, PixelLayout::L8);
  // Each row is filled with its own number, so a sample in the result names the source row it came
  // from.
  for (std::uint32_t y = 0; y < image.height; ++y) std::fill_n(image.pixels.data() + y * 3, 3, y);
  const DecodedImage bands = row_bands(image, 4, 5, 4);
  ASSERT_EQ(bands.width, 3u);
  ASSERT_EQ(bands.height, 20u);
  // (100 - 5) * (2k + 1) / 8 is 11, 35, 59 and 83, rounded down to a multiple of 4.
  const std::uint32_t starts[] = {8, 32, 56, 80};
  for (std::uint32_t k = 0; k < 4; ++k) {
    for (std::uint32_t r = 0; r < 5; ++r) {
      // Column 2 is the last of the three, so a row copied only in part would show.
      EXPECT_EQ(sample_at(bands, 2, k * 5 + r, 0), starts[k] + r) << "band " << k << " row " << r;
    }
  }
}

// A constant image survives only if the weights behind each output pixel add up to one, including
// at the borders, where part of a filter's reach falls outside the image.
TEST(ResampleTest, FlatImagesStayFlatInEveryLayoutAndFilter) {
  const ResampleFilter filters[] = {ResampleFilter::Nearest, ResampleFilter::Triangle,
                                    ResampleFilter::CatmullRom, ResampleFilter::Lanczos3};
  struct Case {
    PixelLayout layout;
    std::vector<double> samples;
  } cases[] = {{PixelLayout::L8, {200}},
               {PixelLayout::Rgba8, {255, 0, 17, 128}},
               {PixelLayout::La16, {65535, 3}},
               {PixelLayout::Rgb32F, {0.25, 0.5, 1.0}}};
  for (const Case& c : cases) {
    const DecodedImage flat = solid_image(37, 23, c.layout, c.samples);
    for (ResampleFilter filter : filters) {
      // Smaller on both axes, larger on both, changed in height only, and reduced to a single
      // pixel.
      for (auto [w, h] : {std::pair{10u, 7u}, std::pair{90u, 50u}, std::pair{37u, 5u}, std::pair{1u, 1u}}) {
        const DecodedImage out = resize_exact(flat, w, h, filter);
        ASSERT_EQ(out.width, w);
        ASSERT_EQ(out.height, h);
        ASSERT_EQ(out.layout, c.layout);
        for (std::uint32_t y = 0; y < h; ++y) {
          for (std::uint32_t x = 0; x < w; ++x) {
            for (std::size_t ch = 0; ch < c.samples.size(); ++ch) {
              // For integer layouts this tolerance demands the exact value; it leaves room only
              // for rounding in float samples.
              ASSERT_NEAR(sample_at(out, x, y, static_cast<int>(ch)), c.samples[ch], 1e-5)
                  << layout_name(c.layout) << " filter " << static_cast<int>(filter) << " " << w << "x" << h;
            }
          }
        }
      }
    }
  }
}

// A filter placed a fraction of a pixel off centre would shift the picture one way in `a` and the
// other way in `b`, so the two would disagree.
TEST(ResampleTest, FiltersAreCentredSoMirroringCommutes) {
  const DecodedImage image = pattern_image(61, 41, PixelLayout::Rgb16);
  for (ResampleFilter filter :
       {ResampleFilter::Triangle, ResampleFilter::CatmullRom, ResampleFilter::Lanczos3}) {
    for (auto [w, h] : {std::pair{20u, 13u}, std::pair{150u, 90u}}) {
      const DecodedImage a = flip_horizontal(resize_exact(image, w, h, filter));
      const DecodedImage b = resize_exact(flip_horizontal(image), w, h, filter);
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
          // One step of 65535 is allowed, since mirroring reverses the order in which the taps are
          // added.
          ASSERT_NEAR(sample_at(a, x, y, 0), sample_at(b, x, y, 0), 1.0) << x << "," << y;
        }
      }
    }
  }
}

// Noise in an 8-bit layout, or 16-bit samples that use every bit: any tap taken from the wrong
// pixel shows.
DecodedImage noise_image(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
  DecodedImage image = make_image(width, height, layout);
  // The seed depends only on the size, so a failure repeats with the same pixels on the next run.
  std::uint32_t state = width * 7919u + height;
  const std::size_t samples = image.pixels.size() / sample_bytes(layout);
  for (std::size_t i = 0; i < samples; ++i) {
    state = state * 1664525u + 1013904223u;
    // Anything that is not 8-bit is written as 16-bit samples, so float layouts must not be passed
    // in. Both branches take the top bits of the state, as the low bits of such a generator repeat
    // after short periods.
    if (sample_type(layout) == SampleType::U8) {
      image.pixels.data()[i] = static_cast<std::uint8_t>(state >> 24);
    } else {
      image.samples<std::uint16_t>()[i] = static_cast<std::uint16_t>(state >> 16);
    }
  }
  return image;
}

// Resizes the same picture in two ways: from stored rows handed over in sequence, and by turning,
// cropping and resizing the whole image. The cases cover cuts, fractional windows, axes left
// unscaled and enlargement, each in every orientation.
TEST(ResampleTest, UprightRowsGiveTheTurnedAndCutImageResampled) {
  struct Case {
    const char* name;
    UprightAxis x, y;  // on the upright 29 × 41 (orientations 1 to 4) or 41 × 29 image
    std::uint32_t width, height;
    ResampleFilter filter;
  } cases[] = {
      {"whole, both axes", {0, 29, {0, 29}}, {0, 41, {0, 41}}, 11, 17, ResampleFilter::Lanczos3},
      {"a cut frame", {3, 20, {0, 20}}, {9, 25, {0, 25}}, 7, 13, ResampleFilter::Lanczos3},
      {"a frame at the far edges", {9, 20, {0, 20}}, {16, 25, {0, 25}}, 9, 4, ResampleFilter::CatmullRom},
      {"fractional windows", {0, 29, {2.75, 17.5}}, {0, 41, {0.4, 38.1}}, 8, 12, ResampleFilter::Lanczos3},
      {"cut, not scaled across", {5, 12, {0, 12}}, {2, 30, {0, 30}}, 12, 10, ResampleFilter::Triangle},
      {"cut, not scaled down", {1, 27, {0, 27}}, {4, 30, {0, 30}}, 6, 30, ResampleFilter::Lanczos3},
      {"whole, only across", {0, 29, {0, 29}}, {0, 41, {0, 41}}, 10, 41, ResampleFilter::Lanczos3},
      {"whole, only down", {0, 29, {0, 29}}, {0, 41, {0, 41}}, 29, 9, ResampleFilter::CatmullRom},
      {"nothing to do", {0, 29, {0, 29}}, {0, 41, {0, 41}}, 29, 41, ResampleFilter::Lanczos3},
      {"upscaled", {2, 11, {0, 11}}, {3, 7, {0, 7}}, 30, 19, ResampleFilter::Lanczos3},
      {"nearest", {4, 23, {0, 23}}, {1, 39, {0, 39}}, 10, 7, ResampleFilter::Nearest},
  };
  for (PixelLayout layout : {PixelLayout::L8, PixelLayout::Rgb8, PixelLayout::Rgba8, PixelLayout::Rgb16}) {
    for (std::uint16_t o = 1; o <= 8; ++o) {
      const bool turned = o >= 5;
      // The stored sides are swapped for orientations 5 to 8, so the upright image is 29 × 41 in
      // all eight and the same cases fit each of them.
      const DecodedImage stored = noise_image(turned ? 41 : 29, turned ? 29 : 41, layout);
      const DecodedImage upright = apply_orientation(stored, o);
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", orientation " + std::to_string(o) + ", " +
                     std::string(layout_name(layout)));
        std::uint32_t next = 0, calls = 0;
        // Hands out rows strictly from the top, each call going on where the last one stopped,
        // whatever number of rows is asked for. There is no way to go back, so the resampler has
        // to keep what it still needs.
        const RowSource rows = [&](std::uint8_t* dst,
                                   std::uint32_t count) -> std::expected<void, std::string> {
          EXPECT_LE(next + count, stored.height);
          std::memcpy(dst, stored.pixels.data() + next * stored.row_bytes(), count * stored.row_bytes());
          next += count;
          ++calls;
          return {};
        };
        // The first two sizes are those of the stored image; the axes and the output size are
        // given in upright terms.
        auto got = resize_upright_rows(stored.width, stored.height, layout, rows, o, c.x, c.y, c.width,
                                       c.height, c.filter);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(next, stored.height);  // every row, once
        const DecodedImage frame = crop_image(upright, c.x.offset, c.y.offset, c.x.size, c.y.size);
        // Windows count from the edge of the cut frame, not of the upright image: "a cut frame"
        // starts at column 3, yet its window starts at 0.
        const DecodedImage want = resize_window(frame, c.x.window, c.y.window, c.width, c.height, c.filter);
        ASSERT_EQ(got->width, want.width);
        ASSERT_EQ(got->height, want.height);
        ASSERT_EQ(got->layout, layout);
        // 8-bit results must match to the bit whichever way the rows arrive; wider samples get a
        // tolerance.
        if (sample_type(layout) == SampleType::U8) {
          EXPECT_TRUE(same_pixels(*got, want));
        } else {
          // Sums in single precision, in another order along a mirrored axis.
          for (std::uint32_t y = 0; y < want.height; ++y) {
            for (std::uint32_t x = 0; x < want.width; ++x) {
              for (int ch = 0; ch < channel_count(layout); ++ch)
                ASSERT_NEAR(sample_at(*got, x, y, ch), sample_at(want, x, y, ch), 1.0) << x << "," << y;
            }
          }
        }
      }
    }
  }
  // A source that fails: its error, whichever way the rows are turned.
  for (std::uint16_t o : {1, 3, 6}) {
    std::uint32_t given = 0;
    const RowSource failing = [&](std::uint8_t*, std::uint32_t count) -> std::expected<void, std::string> {
      // Fails on the first call that would take the total past 20 of the 41 rows, even if that is
      // the very first call. The buffer is left unwritten, as only the error is looked at.
      if (given + count > 20) return std::unexpected(std::string("cut short"));
      given += count;
      return {};
    };
    auto got = resize_upright_rows(41, 41, PixelLayout::Rgb8, failing, o, {0, 41, {0, 41}}, {0, 41, {0, 41}},
                                   9, 9, ResampleFilter::Lanczos3);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "cut short");
  }
}

TEST(ResampleTest, NearestPicksTheSourcePixelUnderTheCentre) {
  DecodedImage ramp = make_image(8, 1, PixelLayout::L8);
  for (int i = 0; i < 8; ++i) ramp.pixels.data()[i] = static_cast<std::uint8_t>(i * 10);
  const DecodedImage half = resize_exact(ramp, 4, 1, ResampleFilter::Nearest);
  // The centre of output pixel i lies at (i + 0.5)·2 = 2i + 1, on the border between two source
  // pixels, and the right-hand one is taken: 10, 30, 50, 70.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sample_at(half, i, 0, 0), (2 * i + 1) * 10);
  const DecodedImage twice = resize_exact(ramp, 16, 1, ResampleFilter::Nearest);
  // When enlarging, the centre lies at (i + 0.5)/2; for i = 5 that is 2.75, inside source pixel 2,
  // so the value is 20.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(sample_at(twice, i, 0, 0), (i / 2) * 10);
  // A two-pixel box averages under the triangle filter at exactly half size.
  const DecodedImage pair = resize_exact(ramp, 4, 1, ResampleFilter::Triangle);
  // Output pixel 1 is centred between the samples 20 and 30, and symmetric weights on an even ramp
  // give their mean.
  EXPECT_NEAR(sample_at(pair, 1, 0, 0), 25, 1);
}

TEST(ResampleTest, FitInsideRoundsInDoublePrecision) {
  // Source size, box and expected size. 800 × 600 in 1000 × 500 is limited by the height:
  // 800·500/600 = 666.67 rounds to 667. Small images are enlarged to the box, and a side that
  // would round to 0, as 1·0.01 does, stays at 1.
  struct Case {
    std::uint32_t w, h, bw, bh, ew, eh;
  } cases[] = {{800, 600, 1000, 500, 667, 500}, {800, 600, 1000, 1000, 1000, 750},
               {1000, 10, 100, 100, 100, 1},    {10, 1000, 100, 100, 1, 100},
               {10000, 1, 100, 100, 100, 1},    {3, 3, 2, 2, 2, 2}};
  for (const Case& c : cases) {
    const FitSize size = fit_inside(c.w, c.h, c.bw, c.bh);
    EXPECT_EQ(size.width, c.ew) << c.w << "x" << c.h;
    EXPECT_EQ(size.height, c.eh) << c.w << "x" << c.h;
  }
}

TEST(ColorTest, BrightnessCountsInEightBitStepsWhateverTheSampleTypeAndKeepsAlpha) {
  // 250 + 10 stops at 255 instead of wrapping, and the alpha of 77 is left alone.
  const DecodedImage rgba = brighten(solid_image(1, 1, PixelLayout::Rgba8, {250, 5, 100, 77}), 10);
  EXPECT_EQ(sample_at(rgba, 0, 0, 0), 255);
  EXPECT_EQ(sample_at(rgba, 0, 0, 1), 15);
  EXPECT_EQ(sample_at(rgba, 0, 0, 3), 77);
  // One step is 257 in 16 bits and 1/255 in floats.
  const DecodedImage wide = brighten(solid_image(1, 1, PixelLayout::La16, {1000, 500}), 10);
  // 1000 + 10·257 = 3570; the second channel is alpha and stays at 500.
  EXPECT_EQ(sample_at(wide, 0, 0, 0), 3570);
  EXPECT_EQ(sample_at(wide, 0, 0, 1), 500);
  EXPECT_EQ(sample_at(brighten(solid_image(1, 1, PixelLayout::L16, {25000}), -100), 0, 0, 0), 0);
  EXPECT_EQ(sample_at(brighten(solid_image(1, 1, PixelLayout::L16, {60000}), 30), 0, 0, 0), 65535);
  const DecodedImage f = brighten(solid_image(1, 1, PixelLayout::Rgba32F, {0.2, 0.5, 0.999, 0.25}), 1);
  EXPECT_FLOAT_EQ(sample_at(f, 0, 0, 0), 0.2f + 1.0f / 255.0f);
  EXPECT_FLOAT_EQ(sample_at(f, 0, 0, 1), 0.5f + 1.0f / 255.0f);
  // 0.999 + 1/255 passes 1, so float samples are clamped as well.
  EXPECT_EQ(sample_at(f, 0, 0, 2), 1.0);
  EXPECT_EQ(sample_at(f, 0, 0, 3), 0.25f);

  // The same picture in 16 bits or floats, brightened and brought back to 8 bits, equals the 8-bit
  // picture brightened.
  const DecodedImage eight = pattern_image(16, 16, PixelLayout::Rgba8);
  // With v widened to 257·v, n steps make 257·(v + n), which narrows to exactly v + n, and
  // clamping happens at the matching ends. The steps go both ways so that both ends are reached.
  for (std::int32_t n : {1, 10, -37, 100, -100}) {
    const DecodedImage expected = brighten(eight, n);
    for (PixelLayout layout : {PixelLayout::Rgba16, PixelLayout::Rgba32F}) {
      const DecodedImage back =
          convert_layout(brighten(convert_layout(eight, layout), n), PixelLayout::Rgba8);
      EXPECT_TRUE(same_pixels(back, expected)) << layout_name(layout) << " " << n;
    }
  }
}

TEST(ColorTest, ContrastFollowsTheSquaredFactor) {
  // c = −50: p = 0.25, so v ↦ trunc(0.25·v + 0.375·M).
  const DecodedImage low = adjust_contrast(solid_image(1, 1, PixelLayout::Rgba8, {200, 0, 255, 9}), -50.0f);
  // 0.25·200 + 95.625 = 145.625, cut to 145. Likewise 0 gives 95 and 255 gives 159.375, cut to
  // 159; rounding up would already fail on the first two.
  EXPECT_EQ(sample_at(low, 0, 0, 0), 145);
  EXPECT_EQ(sample_at(low, 0, 0, 1), 95);
  EXPECT_EQ(sample_at(low, 0, 0, 2), 159);
  EXPECT_EQ(sample_at(low, 0, 0, 3), 9);
  const DecodedImage wide = adjust_contrast(solid_image(1, 1, PixelLayout::L16, {65535}), -50.0f);
  // 0.625·65535 = 40959.375, the same formula with M = 65535.
  EXPECT_EQ(sample_at(wide, 0, 0, 0), 40959);
  // c = 100: p = 4, far ends clamp.
  const DecodedImage high = adjust_contrast(solid_image(1, 1, PixelLayout::Rgb8, {20, 235, 128}), 100.0f);
  // The offset is now −1.5·255 = −382.5, so 20 gives −302.5 and 235 gives 557.5, both outside the
  // range.
  EXPECT_EQ(sample_at(high, 0, 0, 0), 0);
  EXPECT_EQ(sample_at(high, 0, 0, 1), 255);
}

TEST(ColorTest, SaturationExposureAndGammaExamples) {
  // Saturation scales each channel's distance from L: at 100 it doubles, so 200 becomes 142.98 +
  // 2·57.02 = 257.02, held at 255. Exposure multiplies by a power of two: 128·2^5 is far past 255,
  // and −1 halves. Gamma 2 takes the root: 255·√(64/255) = 127.75, cut to 127.
  struct Case {
    const char* name;
    std::vector<double> in;
    float saturation, gamma, exposure;
    std::vector<double> out;
  } cases[] = {
      // L = (0.7152·150 + 0.2126·100) + 0.0722·200 = 142.98
      {"grey", {100, 150, 200}, -100.0f, 1.0f, 0.0f, {142, 142, 142, 255}},
      {"double distance", {100, 150, 200}, 100.0f, 1.0f, 0.0f, {57, 157, 255, 255}},
      {"exposure 5 on mid grey", {128, 128, 128}, 0.0f, 1.0f, 5.0f, {255, 255, 255, 255}},
      {"exposure -1", {200, 100, 50}, 0.0f, 1.0f, -1.0f, {100, 50, 25, 255}},
      {"gamma 2", {64, 64, 64}, 0.0f, 2.0f, 0.0f, {127, 127, 127, 255}},
  };
  for (const Case& c : cases) {
    const DecodedImage out =
        adjust_colour(solid_image(1, 1, PixelLayout::Rgb8, c.in), c.saturation, c.gamma, c.exposure);
    // The result is 8-bit RGBA whatever goes in, which is why the expected lists have a fourth
    // value of 255 for an input without alpha.
    ASSERT_EQ(out.layout, PixelLayout::Rgba8);
    for (int ch = 0; ch < 4; ++ch)
      EXPECT_EQ(sample_at(out, 0, 0, ch), c.out[ch]) << c.name << " channel " << ch;
  }
  const DecodedImage alpha =
      adjust_colour(solid_image(1, 1, PixelLayout::La16, {65535, 32768}), -100.0f, 1.0f, 0.0f);
  // Grey with alpha expands to four channels, so alpha moves from channel 1 to 3, and (32768·255 +
  // 32767)/65535 = 128.
  EXPECT_EQ(sample_at(alpha, 0, 0, 3), 128);
}

TEST(UnsharpTest, EdgesGainContrastAboveTheThresholdOnly) {
  // Grey and alpha alternate in memory, and both step up between pixels 3 and 4.
  DecodedImage step = make_image(8, 1, PixelLayout::La8);
  for (int x = 0; x < 8; ++x) {
    step.pixels.data()[2 * x] = x < 4 ? 50 : 200;
    step.pixels.data()[2 * x + 1] = x < 4 ? 100 : 250;
  }
  const DecodedImage sharp = unsharp_mask(step, 1.0f, 0);
  // Sharpening overshoots on both sides of the step: the dark side gets darker and the bright side
  // brighter.
  EXPECT_LT(sample_at(sharp, 3, 0, 0), 50);
  EXPECT_GT(sample_at(sharp, 4, 0, 0), 200);
  EXPECT_GT(sample_at(sharp, 4, 0, 1), 250);  // alpha is sharpened too
  EXPECT_EQ(sample_at(sharp, 0, 0, 0), 50);   // far from the edge nothing changes
  // 8-bit samples cannot differ from their blur by more than 255, so this threshold suppresses
  // every change.
  EXPECT_TRUE(same_pixels(unsharp_mask(step, 1.0f, 255), step));
  const DecodedImage flat = solid_image(9, 9, PixelLayout::Rgb16, {1000, 2000, 3000});
  // Blurring a flat image gives the image back, so there is no difference to amplify, even with
  // threshold 0 and a wider blur.
  EXPECT_TRUE(same_pixels(unsharp_mask(flat, 3.0f, 0), flat));
}

TEST(UnsharpTest, BlurIsASeparableNormalisedGaussian) {
  DecodedImage impulse = solid_image(41, 37, PixelLayout::Rgb32F, {0, 0, 0});
  // A single 1 in channel 1 at column 20, row 18, the middle of the image; the blurred result is
  // then the kernel itself.
  impulse.samples<float>()[(18 * 41 + 20) * 3 + 1] = 1.0f;
  const DecodedImage blurred = gaussian_blur(impulse, 2.0f);
  double total = 0;
  for (std::uint32_t y = 0; y < 37; ++y) {
    for (std::uint32_t x = 0; x < 41; ++x) total += sample_at(blurred, x, y, 1);
  }
  // The borders are at least 18 pixels away, nine times the sigma of 2, so practically no weight
  // is lost there and the sum shows the normalisation.
  EXPECT_NEAR(total, 1.0, 1e-5);
  const double centre = sample_at(blurred, 20, 18, 1);
  for (auto [dx, dy] : {std::pair{3, 0}, std::pair{0, 4}, std::pair{2, 5}, std::pair{-6, 1}}) {
    const double v = sample_at(blurred, 20 + dx, 18 + dy, 1);
    // For a product of a row and a column kernel, value times centre equals the value on the row
    // axis times the value on the column axis.
    const double separable = sample_at(blurred, 20 + dx, 18, 1) * sample_at(blurred, 20, 18 + dy, 1) / centre;
    EXPECT_NEAR(v, separable, 1e-7) << dx << "," << dy;
    EXPECT_NEAR(v, sample_at(blurred, 20 - dx, 18 - dy, 1), 1e-7);
    // The 8 is 2σ² for σ = 2; at (3, 0) the value should be exp(−9/8), about 0.325 of the centre.
    EXPECT_NEAR(v, centre * std::exp(-(dx * dx + dy * dy) / 8.0), 1e-6);
  }
  // The impulse was in channel 1 only, so anything here would mean that channels leak into each
  // other.
  EXPECT_EQ(sample_at(blurred, 20, 18, 0), 0.0);
}

TEST(BadgeTest, PixelsOfTheLetters) {
  const DecodedImage badge = draw_ai_badge();
  ASSERT_EQ(badge.width, 160u);
  ASSERT_EQ(badge.height, 80u);
  ASSERT_EQ(badge.layout, PixelLayout::Rgba8);
  // Column, row and whether the pixel is white. Neighbours such as columns 27 and 28 of row 59, or
  // 112 and 113 of row 30, lie on either side of a letter's edge, so a shift by one pixel fails.
  struct Case {
    std::uint32_t c, r;
    bool white;
  } cases[] = {{0, 0, false},   {49, 36, false}, {50, 45, true},   {44, 20, true},  {43, 20, false},
               {100, 25, true}, {95, 40, false}, {105, 40, true},  {50, 55, false}, {28, 59, true},
               {27, 59, false}, {124, 59, true}, {125, 59, false}, {112, 30, true}, {113, 30, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(sample_at(badge, c.c, c.r, 0), c.white ? 255 : 0) << c.c << "," << c.r;
    EXPECT_EQ(sample_at(badge, c.c, c.r, 1), sample_at(badge, c.c, c.r, 0));
    // The black background is opaque too, not just the letters.
    EXPECT_EQ(sample_at(badge, c.c, c.r, 3), 255);
  }
}

TEST(OverlayTest, BadgeScalesToAFractionOfTheWidthAndSitsInTheCorner) {
  const DecodedImage base = solid_image(400, 300, PixelLayout::Rgb8, {255, 255, 255});
  // The two position values are shares of the free space, so 1 and 1 mean bottom right: 0.1·400 =
  // 40 wide, 20 high, at (400 − 40, 300 − 20).
  const DecodedImage out = overlay_image(base, draw_ai_badge(), 1.0f, 1.0f, 0.1f, 1.0f);
  ASSERT_EQ(out.layout, PixelLayout::Rgba8);
  // 40 × 20 badge at (360, 280): its black corner lands exactly there.
  EXPECT_EQ(sample_at(out, 359, 299, 0), 255);
  EXPECT_EQ(sample_at(out, 360, 280, 0), 0);
  // The row above the badge is still white, as is the column to its left, which pins both edges.
  EXPECT_EQ(sample_at(out, 360, 279, 0), 255);
  EXPECT_EQ(sample_at(out, 399, 299, 0), 0);
}

TEST(OverlayTest, OpacityScalesAlphaAndCompositesNonPremultiplied) {
  const DecodedImage base = solid_image(10, 10, PixelLayout::Rgb8, {255, 255, 255});
  const DecodedImage black = solid_image(10, 10, PixelLayout::Rgb8, {0, 0, 0});
  const DecodedImage half = overlay_image(base, black, 0.0f, 0.0f, 1.0f, 0.5f);
  // alpha round(255 · 0.5) = 128 over opaque white: 255 · (1 − 128/255) = 127.
  EXPECT_EQ(sample_at(half, 5, 5, 0), 127);
  // Covering an opaque base with something half transparent leaves it opaque.
  EXPECT_EQ(sample_at(half, 5, 5, 3), 255);
  // With opacity 0 only the change of layout remains, so the plain conversion is the reference.
  EXPECT_TRUE(same_pixels(overlay_image(base, black, 0.5f, 0.5f, 1.0f, 0.0f), to_rgba8(base)));
  const DecodedImage deep = solid_image(6, 4, PixelLayout::Rgb16, {65535, 0, 0});
  // The overlay's own alpha is 0, so full opacity must not make its black visible; the base is
  // 16-bit, to take the narrowing path as well.
  const DecodedImage clear = solid_image(2, 2, PixelLayout::Rgba8, {0, 0, 0, 0});
  const DecodedImage out = overlay_image(deep, clear, 0.5f, 0.5f, 0.5f, 1.0f);
  EXPECT_TRUE(same_pixels(out, to_rgba8(deep)));
}

TEST(OverlayTest, VeryWideAndVeryTallOverlaysFitTheBase) {
  // The base is fully transparent and the overlay opaque, so nonzero alpha marks exactly the
  // covered pixels.
  const DecodedImage base = solid_image(100, 100, PixelLayout::Rgba8, {0, 0, 0, 0});
  // At full width, 1000 × 10 becomes 100 × 1. 10 × 1000 would become 100 × 10000, so the height
  // limits it instead and it ends as 1 × 100.
  struct Case {
    std::uint32_t w, h;
    std::uint32_t covered_w, covered_h;
  } cases[] = {{1000, 10, 100, 1}, {10, 1000, 1, 100}};
  for (const Case& c : cases) {
    const DecodedImage out = overlay_image(base, solid_image(c.w, c.h, PixelLayout::Rgb8, {255, 255, 255}),
                                           0.5f, 0.5f, 1.0f, 1.0f);
    // The minimum starts above the maximum, so the first covered pixel sets both. If nothing is
    // covered, the unsigned differences below wrap and match no expected size.
    std::uint32_t min_x = 100, max_x = 0, min_y = 100, max_y = 0;
    for (std::uint32_t y = 0; y < 100; ++y) {
      for (std::uint32_t x = 0; x < 100; ++x) {
        if (sample_at(out, x, y, 3) == 0) continue;
        min_x = std::min(min_x, x), max_x = std::max(max_x, x), min_y = std::min(min_y, y),
        max_y = std::max(max_y, y);
      }
    }
    EXPECT_EQ(max_x - min_x + 1, c.covered_w);
    EXPECT_EQ(max_y - min_y + 1, c.covered_h);
    // Centred in the free space: round(99 · 0.5) = 50 on the short side.
    EXPECT_EQ(c.covered_w == 1 ? min_x : min_y, 50u);
  }
}

}  // namespace
}  // namespace velmora::engine
