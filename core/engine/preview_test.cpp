/*
 * Checks the pictures and facts the page shows for an image: base64 and PNG data URLs, averaged
 * thumbnails, the before/after comparison, file inspection and the EXIF list. Fixtures build
 * sources in memory and most tests write them to a temporary folder, because the functions under
 * test take paths. Returned data URLs go back through a small base64 decoder and the engine's own
 * PNG decoder, so assertions are made on pixels and sizes rather than on text. Where two routes
 * should agree, such as an estimate and a real encode, one serves as the reference for the other.
 * Error texts are compared literally.
 */
#include "core/engine/preview.h"

#include <gtest/gtest.h>
#include <libexif/exif-data.h>
#include <libexif/exif-utils.h>
#include <tiffio.h>

#include <cmath>
#include <cstdlib>

#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/estimate.h"
#include "core/engine/exif_options.h"
#include "core/engine/export_fixtures.h"
#include "core/engine/inspect.h"
#include "core/engine/lossless.h"
#include "core/engine/ops/convert.h"
#include "core/engine/render.h"
#include "core/engine/runtime_options.h"
#include "core/engine/test_images.h"
#include "core/engine/thumbnail.h"
#include "testing/libtiff_file.h"
#include "testing/limited_child.h"
#include "testing/temp_folder.h"

namespace velmora::engine {
namespace {

using testing::Bytes;

// Collects six bits per character and emits a byte whenever eight are ready. For "Zg==" the values
// 25 and 32 give 1632 with 12 bits held; shifting right by 4 leaves 102, the letter f, and the
// four spare bits are dropped.
Bytes base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    // Padding has no value, so "=" ends the loop. So does a stray character, without an error,
    // which is why picture() encodes the result again and compares.
    if (v < 0) break;
    // Old bits run off the top of the 32-bit accumulator. That is harmless, since fewer than 14
    // low bits are still wanted and the cast below keeps just eight.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

// The picture inside a data URL.
DecodedImage picture(const std::string& url) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_TRUE(url.starts_with(prefix));
  const Bytes png = base64_decode(std::string_view(url).substr(prefix.size()));
  // A decode cut short by a bad character, or missing padding, would make the two texts differ
  // here.
  EXPECT_EQ(url.substr(prefix.size()), base64_encode(png));  // padded, standard alphabet
  auto image = decode_bytes(png);
  EXPECT_TRUE(image.has_value());
  // A failed decode yields an empty image, so the caller goes on to fail its size checks instead
  // of reading an expected that holds no value.
  return image ? std::move(*image) : DecodedImage{};
}

TEST(Base64Test, StandardVectors) {
  // The lengths cover no padding, one "=" and two. The last case has bytes whose six-bit groups
  // are 62, 63 and 60, which reaches "+" and "/", the two characters that differ in the URL-safe
  // alphabet.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
  for (const auto& [plain, encoded] : cases)
    EXPECT_EQ(base64_encode(Bytes(plain.begin(), plain.end())), encoded);
}

TEST(ThumbnailTest, AveragesWhenShrinkingAndFillsWhenEnlarging) {
  // A 2 × 2 checker of 0 and 200 averages to 100.
  DecodedImage checker = make_image(2, 2, PixelLayout::L8);
  const std::uint8_t values[] = {0, 200, 200, 0};
  std::copy(values, values + 4, checker.pixels.data());
  const DecodedImage one = thumbnail(checker, 1, 1);
  EXPECT_EQ(one.pixels.data()[0], 100);
  // A 3-pixel row to 2: each output covers one and a half source pixels.
  DecodedImage row = make_image(3, 1, PixelLayout::L8);
  // The middle pixel is shared half and half: (0 + 90 × 0.5) / 1.5 = 30 on the left and (90 × 0.5
  // + 180) / 1.5 = 150 on the right. Picking the nearest pixel would give neither.
  const std::uint8_t ramp[] = {0, 90, 180};
  std::copy(ramp, ramp + 3, row.pixels.data());
  const DecodedImage two = thumbnail(row, 2, 1);
  EXPECT_EQ(two.pixels.data()[0], 30);
  EXPECT_EQ(two.pixels.data()[1], 150);
  // Solid images stay solid in every direction and layout; 16-bit samples come down to 8 bits.
  for (auto [w, h] : {std::pair{1u, 1u}, std::pair{7u, 300u}, std::pair{500u, 3u}}) {
    // 32896 is 128 × 257 and 65535 is 255 × 257, so both have exact 8-bit counterparts. From 5 ×
    // 9, the three target sizes shrink both sides, enlarge both, and enlarge the width while
    // shrinking the height.
    const DecodedImage solid = testing::solid_image(5, 9, PixelLayout::Rgba16, {65535, 0, 32896, 65535});
    const DecodedImage scaled = thumbnail(solid, w, h);
    ASSERT_EQ(scaled.layout, PixelLayout::Rgba8);
    ASSERT_EQ(scaled.width, w);
    ASSERT_EQ(scaled.height, h);
    for (std::size_t i = 0; i < scaled.pixels.size(); i += 4) {
      ASSERT_EQ(scaled.pixels.data()[i], 255);
      ASSERT_EQ(scaled.pixels.data()[i + 1], 0);
      ASSERT_EQ(scaled.pixels.data()[i + 2], 128);
    }
  }
}

TEST(ImageDataUrlTest, PicturesFitTheBox) {
  // The smaller of 1400 / width and 1400 / height scales both sides: 4000 × 2000 is multiplied by
  // 0.35, 700 × 350 by 2. For 1 × 3000 the width would come to 0.47, and it has to stay at one
  // pixel.
  const std::pair<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::uint32_t, std::uint32_t>> cases[] =
      {{{8, 8}, {1400, 1400}},
       {{4000, 2000}, {1400, 700}},
       {{1, 3000}, {1, 1400}},
       {{700, 350}, {1400, 700}}};
  for (const auto& [size, expected] : cases) {
    auto url = image_data_url(testing::pattern_image(size.first, size.second, PixelLayout::Rgb8));
    ASSERT_TRUE(url.has_value());
    const DecodedImage shown = picture(*url);
    EXPECT_EQ(shown.width, expected.first);
    EXPECT_EQ(shown.height, expected.second);
  }
}

// Sources and the pipeline's output folder share one temporary folder, and each test gets its own
// because the fixture is constructed anew.
class PreviewTest : public ::testing::Test {
 protected:
  Pipeline pipeline(const std::string& format) { return testing::export_pipeline(dir_.path(), format); }
  velmora::testing::TempFolder dir_;
};

TEST_F(PreviewTest, CompareShowsSourceAsStoredAndOutputUpright) {
  // Tag 274 is the EXIF orientation, and 6 asks for a quarter turn. Before ignores it: 64 × 48
  // grows to 1400 × 1050. After has it applied, so 48 × 64 grows to 1050 × 1400. The reported
  // width and height are those of the output, not of the enlarged picture.
  const Bytes exif = testing::exif_block({{274, std::nullopt, 6}});
  const std::string src = dir_.write("turned.jpg", testing::jpeg_bytes(64, 48, 90, exif));
  auto result = compare_image_preview(src, pipeline("png"));
  ASSERT_TRUE(result.has_value()) << result.error();
  const DecodedImage before = picture(result->before);
  EXPECT_EQ(before.width, 1400u);
  EXPECT_EQ(before.height, 1050u);
  const DecodedImage after = picture(result->after);
  EXPECT_EQ(after.width, 1050u);
  EXPECT_EQ(after.height, 1400u);
  EXPECT_EQ(result->width, 48u);
  EXPECT_EQ(result->height, 64u);
  EXPECT_EQ(result->format, "png");
  EXPECT_GT(result->outputSize, 0u);
}

TEST_F(PreviewTest, CompareFormatsTargetsAndLimits) {
  const std::string src = dir_.write("photo.jpg", testing::jpeg_bytes(64, 48));
  // Format names are read as file extensions here.
  Pipeline upper = pipeline("JPG");
  auto jpg = compare_image_preview(src, upper);
  ASSERT_TRUE(jpg.has_value()) << jpg.error();
  // The result repeats the format as the pipeline spells it, capitals included.
  EXPECT_EQ(jpg->format, "JPG");
  upper.targetBytes = 1500;
  auto fitted = compare_image_preview(src, upper);
  ASSERT_TRUE(fitted.has_value()) << fitted.error();
  EXPECT_LE(fitted->outputSize, 1500u);
  EXPECT_EQ(compare_image_preview(src, pipeline("xyz")).error(), "Nieobsługiwany format");
  // A gif output is expected to fail too, but with another message than an unknown name gets.
  EXPECT_NE(compare_image_preview(src, pipeline("gif")).error(), "Nieobsługiwany format");

  Pipeline lossless = pipeline("png");
  // With lossless optimisation the pipeline's png is not used: the result stays in the source's
  // format, and its size must equal what optimize_lossless returns for the same file.
  lossless.losslessOptimize = true;
  auto optimised = compare_image_preview(src, lossless);
  ASSERT_TRUE(optimised.has_value());
  EXPECT_EQ(optimised->format, "jpeg");
  EXPECT_EQ(optimised->outputSize, optimize_lossless(src, lossless)->size());

  const Bytes jpeg = testing::jpeg_bytes(64, 48);
  // 4000 × 4001 is 16,004,000 pixels, just above the limit of 16,000,000. The square file below
  // lies exactly on it and so must get past this check; its error has to be some other one, as the
  // data belongs to a 64 × 48 picture.
  const std::string tall = dir_.write("tall.jpg", testing::with_jpeg_size(jpeg, 4000, 4001));
  EXPECT_EQ(compare_image_preview(tall, pipeline("png")).error(),
            "Podgląd porównania obsługuje zdjęcia do 16 MP");
  const std::string square = dir_.write("square.jpg", testing::with_jpeg_size(jpeg, 4000, 4000));
  EXPECT_NE(compare_image_preview(square, pipeline("png")).error(),
            "Podgląd porównania obsługuje zdjęcia do 16 MP");
  EXPECT_EQ(compare_image_preview(dir_.path() + "/none.jpg", pipeline("png")).error(),
            "No such file or directory (os error 2)");
}

TEST_F(PreviewTest, FloatSourcesBrightenAsEightBitOnesAndGoToPngAsSixteenBits) {
  const DecodedImage eight = testing::pattern_image(24, 16, PixelLayout::Rgb8);
  // The same pattern is stored once as 32-bit float and once as 8-bit, so a difference after
  // brightening can come only from how float samples are handled.
  const std::string float_src = dir_.write(
      "float.tif", *encode_image(convert_layout(eight, PixelLayout::Rgb32F), OutputCodec::Tiff, 0));
  const std::string eight_src = dir_.write("eight.png", *encode_image(eight, OutputCodec::Png, 0));
  Pipeline p = pipeline("png");
  p.brightness = 1;
  auto brightened = render_image(float_src, p);
  auto expected = render_image(eight_src, p);
  ASSERT_TRUE(brightened.has_value() && expected.has_value());
  // The float source's result is brought down to 8 bits first, because same_pixels is to compare
  // like with like.
  EXPECT_TRUE(same_pixels(convert_layout(*brightened, PixelLayout::Rgb8), *expected));

  auto estimate = estimate_output_size(float_src, p);
  ASSERT_TRUE(estimate.has_value()) << estimate.error();
  // The estimate and the comparison must both report the byte count of this real encode, so
  // neither may take a shortcut through 8 bits, which would give a different PNG.
  auto png = encode_image(*brightened, OutputCodec::Png, 80);
  ASSERT_TRUE(png.has_value()) << png.error();
  EXPECT_EQ(*estimate, png->size());
  auto written = decode_bytes(*png);
  ASSERT_TRUE(written.has_value());
  // PNG has no floating-point samples; 16 bits is the deepest it can store.
  EXPECT_EQ(written->layout, PixelLayout::Rgb16);
  auto compared = compare_image_preview(float_src, p);
  ASSERT_TRUE(compared.has_value()) << compared.error();
  EXPECT_EQ(compared->outputSize, png->size());
}

TEST_F(PreviewTest, InspectionEdgesAndExifList) {
  const Bytes exif = testing::exif_block({{271, "Camera maker"}, {272, "Model"}, {0xABCD, std::nullopt, 7}});
  const std::string src = dir_.write("camera.jpg", testing::jpeg_bytes(200, 100, 90, exif));
  struct Case {
    std::uint32_t max_edge;
    std::uint32_t preview_width;
    bool exif;
  };
  // The requested edge is held between 32 and 1600, as 0 and 5000 show, and a 200-pixel image is
  // enlarged to reach it. EXIF fields are absent at 128 and present at 129, so 128 is the last
  // size treated as a mere thumbnail.
  for (const Case c :
       {Case{0, 32, false}, Case{128, 128, false}, Case{129, 129, true}, Case{5000, 1600, true}}) {
    auto details = inspect_image_file(src, c.max_edge);
    ASSERT_TRUE(details.has_value()) << details.error();
    EXPECT_EQ(details->format, "Jpeg");
    EXPECT_EQ(details->color, "Rgb8");
    EXPECT_EQ(details->width, 200u);
    EXPECT_EQ(details->height, 100u);
    const DecodedImage shown = picture(details->preview);
    EXPECT_EQ(shown.width, c.preview_width) << c.max_edge;
    // For 129 the height would be 64.5 and becomes 65; for even widths the added 1 is lost in the
    // integer division, as in 33 / 2 = 16.
    EXPECT_EQ(shown.height, (c.preview_width + 1) / 2) << c.max_edge;  // rounded half
    EXPECT_EQ(details->metadata.empty(), !c.exif) << c.max_edge;
  }
  const auto fields = inspect_image_file(src, 400)->metadata;
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"Make (In(0))", "Camera maker"}));
  EXPECT_EQ(fields[1], (std::pair<std::string, std::string>{"Model (In(0))", "Model"}));
  // A tag without a known name is still listed, under its number in hexadecimal.
  EXPECT_EQ(fields[2].first, "Tag 0xABCD (In(0))");
  EXPECT_EQ(fields[2].second, "7");

  // A PNG without EXIF, grey with alpha.
  auto grey = inspect_image_file(dir_.write("grey.png", testing::png_bytes(10, 20, PixelLayout::La8)), 600);
  ASSERT_TRUE(grey.has_value());
  EXPECT_EQ(grey->format, "Png");
  EXPECT_EQ(grey->color, "La8");
  EXPECT_TRUE(grey->metadata.empty());
}

TEST_F(PreviewTest, ThumbnailsOfLargeJpegsComeFromASmallerDecodeAndLookTheSame) {
  // {width, height, max edge}: sides that the smaller decode rounds up, both orientations of the
  // frame, a preview too large for any reduction and one decoded at half its sides.
  struct Case {
    std::uint32_t width, height, max_edge;
  };
  for (const Case c : {Case{1203, 901, 128}, Case{901, 1603, 128}, Case{1600, 1200, 300},
                       Case{1600, 1200, 1400}, Case{3000, 2250, 1400}}) {
    // Smooth shapes, as photos have at a thumbnail's scale.
    DecodedImage photo = make_image(c.width, c.height, PixelLayout::Rgb8);
    for (std::uint32_t y = 0; y < c.height; ++y) {
      for (std::uint32_t x = 0; x < c.width; ++x) {
        for (int ch = 0; ch < 3; ++ch) {
          // The waves reach 100 either side of 128 and the fine texture adds -6 to 6, so samples
          // stay within 22 to 234 and the cast cannot wrap. Each channel has its own wavelength,
          // which makes swapped channels show up as differences.
          photo.pixels.data()[(std::size_t{y} * c.width + x) * 3 + ch] = static_cast<std::uint8_t>(
              128 + 100 * std::sin(x / (30.0 + 9 * ch)) * std::cos(y / 45.0) + (x + y) % 13 - 6);
        }
      }
    }
    const Bytes jpeg = *encode_image(photo, OutputCodec::Jpeg, 92);
    const std::string src = dir_.write("big.jpg", jpeg);
    auto details = inspect_image_file(src, c.max_edge);
    ASSERT_TRUE(details.has_value()) << details.error();
    EXPECT_EQ(details->width, c.width) << "the whole image's size, not the decoded one's";
    EXPECT_EQ(details->height, c.height);
    EXPECT_EQ(details->color, "Rgb8");
    // The reference takes the long way: decode the same JPEG at full size, then shrink. Using the
    // JPEG and not the original pixels keeps compression loss out of the comparison.
    auto whole = decode_bytes(jpeg);
    ASSERT_TRUE(whole.has_value());
    const DecodedImage expected = thumbnail_to_fit(*whole, c.max_edge);
    const DecodedImage shown = picture(details->preview);
    ASSERT_EQ(shown.width, expected.width) << c.width;
    ASSERT_EQ(shown.height, expected.height) << c.width;
    ASSERT_EQ(shown.layout, expected.layout);
    double sum = 0;
    int worst = 0;
    // The two routes round and filter differently, so equality is not asked for. The mean
    // difference catches a general shift in brightness or position, and the worst one a local
    // fault that the mean would hide.
    for (std::size_t i = 0; i < shown.pixels.size(); ++i) {
      const int d = std::abs(int{shown.pixels.data()[i]} - int{expected.pixels.data()[i]});
      sum += d;
      worst = std::max(worst, d);
    }
    EXPECT_LT(sum / shown.pixels.size(), 2.0) << c.width << "x" << c.height << " at " << c.max_edge;
    EXPECT_LT(worst, 24) << c.width << "x" << c.height << " at " << c.max_edge;
  }
}

// The value listed for `key`, or "(absent)".
std::string listed(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& key) {
  // The first match wins. A missing key gives a visible text, so a failed comparison tells it
  // apart from an empty value.
  for (const auto& [k, v] : fields)
    if (k == key) return v;
  return "(absent)";
}

// A 2 × 2 16-bit RGB TIFF written by libtiff with these resolution tags and sample arrangement.
Bytes libtiff_file(std::uint16_t unit, float x_resolution, std::uint16_t planar) {
  // Every row holds 1, 2 in each plane of a planar file, 1 to 6 in a contiguous one.
  const std::vector<std::uint16_t> row = planar == PLANARCONFIG_SEPARATE
                                             ? std::vector<std::uint16_t>{1, 1, 1, 2, 2, 2}
                                             : std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6};
  // Both rows are equal: twelve 16-bit samples, handed over as 24 bytes in the machine's own byte
  // order. The vertical resolution is fixed at 300, unlike the horizontal ones used, so mixing up
  // the two fields would show.
  std::vector<std::uint16_t> samples = row;
  samples.insert(samples.end(), row.begin(), row.end());
  return velmora::testing::libtiff_file(
      {.width = 2,
       .height = 2,
       .bits = 16,
       .planar = planar,
       .resolution_unit = unit,
       .x_resolution = x_resolution,
       .y_resolution = 300.0f},
      std::span(reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size() * 2));
}

TEST_F(PreviewTest, ExifValuesAreNamedPlainlyAndTrimmed) {
  struct Case {
    std::uint16_t unit;
    float x_resolution;
    std::uint16_t planar;
    const char *unit_text, *x_text, *planar_text;
  } cases[] = {
      {RESUNIT_NONE, 1.0f, PLANARCONFIG_CONTIG, "None", "1", "Chunky format"},
      {RESUNIT_INCH, 72.0f, PLANARCONFIG_SEPARATE, "Inch", "72", "Planar format"},
      {RESUNIT_CENTIMETER, 3.5f, PLANARCONFIG_CONTIG, "Centimeter", "3.5", "Chunky format"},
  };
  // Whole numbers must appear without a decimal part ("72") while 3.5 keeps its fraction. The
  // planar arrangement changes the listed field but not the colour type, which stays Rgb16.
  for (const Case& c : cases) {
    auto details =
        inspect_image_file(dir_.write("res.tif", libtiff_file(c.unit, c.x_resolution, c.planar)), 300);
    ASSERT_TRUE(details.has_value()) << details.error();
    EXPECT_EQ(details->color, "Rgb16") << c.planar_text;
    EXPECT_EQ(listed(details->metadata, "ResolutionUnit (In(0))"), c.unit_text);
    EXPECT_EQ(listed(details->metadata, "XResolution (In(0))"), c.x_text);
    EXPECT_EQ(listed(details->metadata, "YResolution (In(0))"), "300");
    EXPECT_EQ(listed(details->metadata, "PlanarConfiguration (In(0))"), c.planar_text);
  }

  // A camera block written by libexif: rationals of several parts, and values it has no name for.
  ExifData* data = exif_data_new();
  exif_data_set_byte_order(data, EXIF_BYTE_ORDER_INTEL);
  exif_data_unset_option(data, kExifFixUpEntries);
  // Shorts take one value per component, rationals a numerator and a denominator. The six GPS
  // numbers therefore make three components of 8 bytes each, 24 bytes in total.
  auto add = [&](ExifIfd ifd, ExifTag tag, ExifFormat format, std::vector<std::uint32_t> values) {
    ExifEntry* entry = exif_entry_new();
    entry->tag = tag;
    entry->format = format;
    entry->components = format == EXIF_FORMAT_SHORT ? values.size() : values.size() / 2;
    entry->size = exif_format_get_size(format) * entry->components;
    // The entry frees its data with libexif's default allocator when its last reference goes, so
    // the buffer has to come from the malloc family and must not be freed here.
    entry->data = static_cast<unsigned char*>(std::calloc(1, entry->size));
    for (std::size_t i = 0; i < entry->components; ++i) {
      if (format == EXIF_FORMAT_SHORT)
        exif_set_short(entry->data + 2 * i, EXIF_BYTE_ORDER_INTEL, static_cast<ExifShort>(values[i]));
      else
        exif_set_rational(entry->data + 8 * i, EXIF_BYTE_ORDER_INTEL,
                          ExifRational{values[2 * i], values[2 * i + 1]});
    }
    exif_content_add_entry(data->ifd[ifd], entry);
    // The directory took its own reference when the entry was added; this drops the one from
    // exif_entry_new, leaving the directory as sole owner.
    exif_entry_unref(entry);
  };
  add(EXIF_IFD_EXIF, EXIF_TAG_LIGHT_SOURCE, EXIF_FORMAT_SHORT, {23});
  add(EXIF_IFD_EXIF, EXIF_TAG_FOCAL_PLANE_RESOLUTION_UNIT, EXIF_FORMAT_SHORT, {1});
  add(EXIF_IFD_EXIF, EXIF_TAG_FOCAL_PLANE_X_RESOLUTION, EXIF_FORMAT_RATIONAL, {5, 1});
  add(EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME, EXIF_FORMAT_RATIONAL, {1, 100});
  // The cast is needed because libexif defines GPS tags as plain numbers outside the ExifTag enum.
  // These numbers are reused in other directories, so the GPS directory passed along is what gives
  // this one its meaning.
  add(EXIF_IFD_GPS, static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE), EXIF_FORMAT_RATIONAL, {1, 1, 2, 1, 30, 1});
  unsigned char* saved = nullptr;
  unsigned int size = 0;
  exif_data_save_data(data, &saved, &size);
  // The saved buffer belongs to the caller, so it is copied into a vector and then freed along
  // with the EXIF data.
  const Bytes block(saved, saved + size);
  std::free(saved);
  exif_data_unref(data);
  const auto fields = exif_fields(block);
  EXPECT_EQ(listed(fields, "LightSource (In(0))"), "D50");
  EXPECT_EQ(listed(fields, "FocalPlaneResolutionUnit (In(0))"), "None");
  EXPECT_EQ(listed(fields, "FocalPlaneXResolution (In(0))"), "5");
  EXPECT_EQ(listed(fields, "ExposureTime (In(0))"), "1/100 sec.");
  EXPECT_EQ(listed(fields, "GPSLatitude (In(0))"), "1, 2, 30");
}

TEST_F(PreviewTest, ExifListIsBounded) {
  std::vector<testing::ExifField> many;
  for (std::uint16_t i = 0; i < 300; ++i)
    many.push_back({static_cast<std::uint16_t>(0xC000 + i), std::nullopt, i});
  // The 300 tags run from 0xC000 to 0xC12B without repeats, so the drop to 100 comes from the cap
  // and not from merged duplicates.
  EXPECT_EQ(exif_fields(testing::exif_block(many)).size(), 100u);
  const auto longer = exif_fields(testing::exif_block({{270, std::string(5000, 'z')}}));
  ASSERT_EQ(longer.size(), 1u);
  EXPECT_EQ(longer[0].first, "ImageDescription (In(0))");
  EXPECT_EQ(longer[0].second, std::string(2048, 'z'));
  // Multi-byte characters count as one each, and bytes that are not UTF-8 become U+FFFD.
  const auto polish =
      exif_fields(testing::exif_block({{270, std::string(3000, 'x').replace(0, 2, "\xc5\x82") + "\xff"}}));
  // Of the 2,048 characters kept, the first takes two bytes and the other 2,047 one each: 2,049
  // bytes. The 0xFF is the last of 3,001 bytes, beyond the cut, and adds nothing to this size.
  EXPECT_EQ(polish[0].second.size(), 2049u);
  // Bytes that are not EXIF, and no bytes, give an empty list rather than an error.
  EXPECT_TRUE(exif_fields(Bytes{1, 2, 3}).empty());
  EXPECT_TRUE(exif_fields(Bytes{}).empty());
}

TEST_F(PreviewTest, InspectionLimitsAndErrors) {
  // One side of 30,001 is refused for its length. The next file has shorter sides, but its 400
  // million pixels exceed the 256 MiB budget even at one byte each.
  EXPECT_EQ(inspect_image_file(dir_.write("wide.png", testing::png_header_only(30001, 10)), 64).error(),
            "Image size exceeds limit");
  EXPECT_EQ(inspect_image_file(dir_.write("big.png", testing::png_header_only(20000, 20000)), 64).error(),
            "Memory limit exceeded");
  // Two letters carry no signature, so the "Png" in the message can only have come from the file's
  // extension.
  EXPECT_TRUE(inspect_image_file(dir_.write("notes.png", {'h', 'i'}), 64)
                  .error()
                  .starts_with("Format error decoding Png"));
  EXPECT_EQ(inspect_image_file(dir_.path() + "/none.png", 64).error(),
            "No such file or directory (os error 2)");
  // TIFF files carry their fields in the file's own directory.
  auto tiff = inspect_image_file(dir_.write("scan.tif", testing::tiff_bytes(12, 8)), 300);
  ASSERT_TRUE(tiff.has_value()) << tiff.error();
  EXPECT_EQ(tiff->format, "Tiff");
  bool has_width = false;
  // The list is searched instead of indexed, so the test does not depend on where the width stands
  // among the fields.
  for (const auto& [key, value] : tiff->metadata) has_width |= key == "ImageWidth (In(0))" && value == "12";
  EXPECT_TRUE(has_width);
}

// A tiled TIFF of a few hundred bytes whose tiles declare far more than the image: inspection
// (256 MiB) and an estimate under memoryMb 64 with 4 workers (4 MiB) refuse it from the header. The
// calls run in a child that can map 384 MiB more, enough for the smallest tile unchecked (which then
// fails reading instead), too little for the others.
TEST_F(PreviewTest, InspectionAndEstimatesRefuseTilesAboveTheBudget) {
  Pipeline p = pipeline("png");
  p.workers = 4;
  p.runtime = default_runtime_options();
  p.runtime->memoryMb = 64;
  // 17,408 squared is 289 MiB at one byte a pixel, above the 256 MiB budget yet below the child's
  // 384 MiB. The other two come to 1 GiB and 4 GiB; 65,536 squared is 2^32, which would be zero in
  // 32-bit arithmetic.
  for (std::uint32_t tile : {17408u, 32768u, 65536u}) {
    const std::string path =
        dir_.write("bomb.tif", testing::lying_tiff({.tile_width = tile, .tile_length = tile}));
    auto outcome = velmora::testing::run_in_limited_child(std::uint64_t{384} << 20, 60, [&] {
      auto details = inspect_image_file(path, 300);
      auto size = estimate_output_size(path, p);
      // Both outcomes travel back from the child as one string. A call that wrongly succeeds
      // leaves its own word there, so the failure message shows which of the two let the file
      // through.
      return (details ? std::string("inspected") : details.error()) + " | " +
             (size ? std::string("estimated") : size.error());
    });
    ASSERT_TRUE(outcome.has_value()) << tile << ": " << outcome.error();
    EXPECT_EQ(*outcome, "Memory limit exceeded | Memory limit exceeded") << tile;
  }
}

}  // namespace
}  // namespace velmora::engine
