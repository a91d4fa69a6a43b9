/*
 * Checks the image codecs from format detection to decoded pixels, mostly by encoding generated
 * images and decoding them again. Where a decoder is driven step by step, the order is to open or
 * wrap the bytes, call detect_format, pass the input to Decoder::create with limits, then decode.
 * Lossless paths are compared sample by sample, JPEG within a tolerance. Inputs the encoders are
 * not used for, such as CMYK JPEG and palette PNG, are built by helpers.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/ops/convert.h"
#include "core/engine/test_images.h"
#include "core/platform/file_calls.h"
#include "testing/libjpeg_file.h"
#include "testing/temp_folder.h"

namespace velmora::engine {
namespace {

using testing::pattern_image;
using testing::sample_at;

constexpr PixelLayout kAllLayouts[] = {PixelLayout::L8,      PixelLayout::La8,    PixelLayout::Rgb8,
                                       PixelLayout::Rgba8,   PixelLayout::L16,    PixelLayout::La16,
                                       PixelLayout::Rgb16,   PixelLayout::Rgba16, PixelLayout::Rgb32F,
                                       PixelLayout::Rgba32F, PixelLayout::L32F,   PixelLayout::La32F};

// A failure is recorded but does not stop the test: the caller goes on with an empty image, so its
// own checks may fail as well.
DecodedImage decode_ok(const std::vector<std::uint8_t>& bytes) {
  auto image = decode_bytes(bytes);
  EXPECT_TRUE(image.has_value()) << image.error();
  return image ? std::move(*image) : DecodedImage{};
}

// Like decode_ok, this records a failure and hands back an empty vector. The default quality
// serves tests that do not depend on it.
std::vector<std::uint8_t> encode_ok(const DecodedImage& image, OutputCodec codec, std::uint8_t quality = 90) {
  auto bytes = encode_image(image, codec, quality);
  EXPECT_TRUE(bytes.has_value()) << bytes.error();
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

TEST(FormatTest, ContentWinsOverExtensionAndExtensionIsTheFallback) {
  velmora::testing::TempFolder dir;
  // Real PNG bytes, stored below under a .jpg name and under a name with no extension, to show
  // that content decides first.
  const auto png = encode_ok(pattern_image(4, 4, PixelLayout::Rgb8), OutputCodec::Png);
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::optional<ImageFormat> expected;
  } cases[] = {
      {"photo.jpg", png, ImageFormat::Png},
      {"notes.TIFF", {'h', 'e', 'l', 'l', 'o'}, ImageFormat::Tiff},
      {"anim.GIF", {'x'}, ImageFormat::Gif},
      {"unknown.xyz", {'x'}, std::nullopt},
      {"noext", png, ImageFormat::Png},
      {".png", {'x'}, std::nullopt},  // a leading dot is not an extension
  };
  for (const Case& c : cases) {
    auto input = open_image_file(dir.write(c.name, c.bytes));
    ASSERT_TRUE(input.has_value()) << c.name;
    // An undetermined format is no error at this stage: detect_format succeeds and leaves
    // input->format empty, as the rows expecting nullopt show.
    ASSERT_TRUE(detect_format(*input).has_value());
    EXPECT_EQ(input->format, c.expected) << c.name;
  }
  // The lookup takes the extension without its dot, ignores case and knows aliases of a format's
  // usual name.
  EXPECT_EQ(format_from_extension("JFIF"), ImageFormat::Jpeg);
  EXPECT_EQ(format_from_extension("apng"), ImageFormat::Png);
  EXPECT_EQ(format_from_extension("tif"), ImageFormat::Tiff);
}

TEST(FormatTest, OpenFailuresCarryTheOperatingSystemText) {
  auto input = open_image_file("/nonexistent/velmora/photo.png");
  ASSERT_FALSE(input.has_value());
  EXPECT_EQ(input.error(), "No such file or directory (os error 2)");

  // An opening the system refuses, on a file that is there.
  velmora::testing::TempFolder dir;
  const std::string path =
      dir.write("photo.png", encode_ok(pattern_image(2, 2, PixelLayout::Rgb8), OutputCodec::Png));
  const std::pair<int, const char*> cases[] = {{EMFILE, "Too many open files (os error 24)"},
                                               {ENFILE, "Too many open files in system (os error 23)"},
                                               {EACCES, "Permission denied (os error 13)"}};
  for (const auto& [error, text] : cases) {
    // Collects the path of each open attempt, so that a silent retry or a changed path would show
    // up.
    std::vector<std::string> asked;
    // Replaces the file opening call for as long as this object lives. It is declared inside the
    // loop, so each error gets a fresh replacement and the real call is back after the last pass.
    platform::ScopedFileCalls calls(
        {.open_file = [&](const std::string& name, int, unsigned) -> std::expected<platform::UniqueFd, int> {
          asked.push_back(name);
          return std::unexpected(error);
        }});
    auto refused = open_image_file(path);
    ASSERT_FALSE(refused.has_value()) << text;
    EXPECT_EQ(refused.error(), text);
    // Exactly one attempt with the unchanged path is expected, even for errors such as EMFILE that
    // might pass later.
    EXPECT_EQ(asked, std::vector<std::string>{path});
  }
  EXPECT_TRUE(open_image_file(path).has_value()) << "the system's opening is back";
}

TEST(FormatTest, FormatsWithoutDecoderAreRefusedByName) {
  // Only the signature and a 1 by 1 screen descriptor, with no image data. That is enough to
  // recognise the format, and the refusal has to come before any pixels are needed.
  const std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
  auto image = decode_bytes(gif);
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error(), "The image format Gif is not supported");
  // Bytes in memory have no file name, so there is no extension to fall back on once the content
  // is not recognised.
  auto none = decode_bytes(std::vector<std::uint8_t>{'n', 'o', 'p', 'e'});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "The image format could not be determined");
}

TEST(RoundTripTest, PngAndTiffKeepEveryLayoutTheyCanHoldExactly) {
  for (PixelLayout layout : kAllLayouts) {
    const DecodedImage image = pattern_image(13, 7, layout);
    // TIFF is expected to hold all twelve layouts unchanged, floats included, so there is no
    // conversion on this side.
    auto tiff = decode_ok(encode_ok(image, OutputCodec::Tiff));
    EXPECT_TRUE(same_pixels(tiff, image)) << "tiff " << layout_name(layout);
    auto png = decode_ok(encode_ok(image, OutputCodec::Png));
    if (sample_type(layout) == SampleType::F32) {
      // PNG holds no floats: they are written as 16-bit samples.
      EXPECT_TRUE(same_pixels(png, convert_layout(image, with_sample_type(layout, SampleType::U16))))
          << "png " << layout_name(layout);
      continue;
    }
    EXPECT_TRUE(same_pixels(png, image)) << "png " << layout_name(layout);
  }
  const DecodedImage floats = decode_ok(
      encode_ok(testing::solid_image(2, 1, PixelLayout::Rgba32F, {0.5, 0.0, 1.5, 0.25}), OutputCodec::Png));
  ASSERT_EQ(floats.layout, PixelLayout::Rgba16);
  // Floats map 0..1 to 0..65535 with rounding: 0.5 gives 32767.5 and becomes 32768, 0.25 gives
  // 16383.75 and becomes 16384. The 1.5 is above the range and is clamped to 65535. Alpha follows
  // the same rule as colour.
  EXPECT_EQ(sample_at(floats, 1, 0, 0), 32768);
  EXPECT_EQ(sample_at(floats, 1, 0, 1), 0);
  EXPECT_EQ(sample_at(floats, 1, 0, 2), 65535);
  EXPECT_EQ(sample_at(floats, 1, 0, 3), 16384);
}

// At kWebPLosslessQuality.
TEST(RoundTripTest, LosslessWebpBringsSamplesToEightBitsAndKeepsColourUnderZeroAlpha) {
  for (PixelLayout layout : kAllLayouts) {
    const DecodedImage image = pattern_image(9, 5, layout);
    const DecodedImage decoded = decode_ok(encode_ok(image, OutputCodec::WebP, kWebPLosslessQuality));
    // The reference is the same narrowing to 8 bits that the library offers on its own, so any
    // difference found below comes from the WebP path.
    const DecodedImage expected = to_8bit(image);
    // Grey layouts come back as colour, and the only trace of the source layout is whether there
    // is an alpha channel.
    ASSERT_EQ(decoded.layout, has_alpha(layout) ? PixelLayout::Rgba8 : PixelLayout::Rgb8)
        << layout_name(layout);
    // Counted on the expected image, which can still be grey. With one or two channels its sample
    // 0 is compared with red, green and blue alike; alpha is its last sample, index 1 for grey
    // with alpha and 3 for Rgba8.
    const int channels = channel_count(expected.layout);
    for (std::uint32_t y = 0; y < image.height; ++y) {
      for (std::uint32_t x = 0; x < image.width; ++x) {
        for (int c = 0; c < 3; ++c) {
          ASSERT_EQ(sample_at(decoded, x, y, c), sample_at(expected, x, y, channels <= 2 ? 0 : c))
              << layout_name(layout) << " at " << x << "," << y;
        }
        if (has_alpha(layout)) {
          ASSERT_EQ(sample_at(decoded, x, y, 3), sample_at(expected, x, y, channels - 1));
        }
      }
    }
  }
  // exact = 1: the colour of fully transparent pixels survives.
  const DecodedImage hidden = testing::solid_image(4, 4, PixelLayout::Rgba8, {200, 10, 30, 0});
  EXPECT_TRUE(same_pixels(decode_ok(encode_ok(hidden, OutputCodec::WebP, kWebPLosslessQuality)), hidden));
}

TEST(RoundTripTest, JpegTakesRgbDropsAlphaAndHonoursQuality) {
  // Alpha 0 makes the two behaviours easy to tell apart: blending would replace the colour by the
  // background, while dropping alpha leaves 200, 100, 50. The flat colour keeps JPEG loss within
  // the tolerance of 3.
  const DecodedImage rgba = testing::solid_image(16, 16, PixelLayout::Rgba8, {200, 100, 50, 0});
  const DecodedImage decoded = decode_ok(encode_ok(rgba, OutputCodec::Jpeg, 95));
  ASSERT_EQ(decoded.layout, PixelLayout::Rgb8);
  // Dropped, not composited: transparent pixels keep their colour.
  EXPECT_NEAR(sample_at(decoded, 8, 8, 0), 200, 3);
  EXPECT_NEAR(sample_at(decoded, 8, 8, 1), 100, 3);
  EXPECT_NEAR(sample_at(decoded, 8, 8, 2), 50, 3);
  // Sixteen-bit grey takes the same route and is read back as three 8-bit channels, not as a grey
  // layout.
  const DecodedImage grey =
      decode_ok(encode_ok(testing::solid_image(8, 8, PixelLayout::L16, {65535}), OutputCodec::Jpeg));
  EXPECT_EQ(grey.layout, PixelLayout::Rgb8);
  // A patterned image is needed here, because a flat one would leave little detail for the quality
  // setting to act on.
  const DecodedImage photo = pattern_image(64, 64, PixelLayout::Rgb8);
  EXPECT_LT(encode_ok(photo, OutputCodec::Jpeg, 10).size(), encode_ok(photo, OutputCodec::Jpeg, 90).size());
}

TEST(EncodeTest, CountedBytesEqualTheEncodedLength) {
  // Covers grey, alpha, 16-bit and float input, so the conversions done before encoding are
  // counted too.
  for (PixelLayout layout : {PixelLayout::L8, PixelLayout::Rgba8, PixelLayout::Rgb16, PixelLayout::Rgba32F}) {
    const DecodedImage image = pattern_image(33, 21, layout);
    for (OutputCodec codec : {OutputCodec::Png, OutputCodec::Jpeg, OutputCodec::WebP, OutputCodec::Tiff}) {
      auto bytes = encode_image(image, codec, 75);
      auto count = count_encoded_bytes(image, codec, 75);
      // Both calls must agree on failure as well as on length; the sizes are compared only when
      // there are bytes.
      ASSERT_EQ(bytes.has_value(), count.has_value());
      if (bytes) {
        EXPECT_EQ(*count, bytes->size()) << layout_name(layout) << " codec " << static_cast<int>(codec);
      }
    }
  }
}

TEST(EncodeTest, CodecFromFormatTextIsExact) {
  EXPECT_EQ(output_codec_from_format("png"), OutputCodec::Png);
  EXPECT_EQ(output_codec_from_format("jpeg"), OutputCodec::Jpeg);
  EXPECT_EQ(output_codec_from_format("webp"), OutputCodec::WebP);
  EXPECT_EQ(output_codec_from_format("tiff"), OutputCodec::Tiff);
  // Near misses: other case, a leading space, short aliases and the empty string. "tif" is refused
  // here although format_from_extension accepts it, so the two lookups are not interchangeable.
  for (const char* bad : {"jpg", "JPEG", " png", "tif", "gif", ""}) {
    auto codec = output_codec_from_format(bad);
    ASSERT_FALSE(codec) << bad;
    EXPECT_EQ(codec.error(), "Nieobsługiwany format") << bad;
  }
}

TEST(ConvertTest, SamplesNarrowToEightBitsByTheFixedRules) {
  // Sixteen-bit samples are divided by 257 and rounded to nearest: 128 / 257 is 0.498 and gives 0,
  // 129 / 257 is 0.502 and gives 1. A shift by 8 bits would turn 129 into 0. Floats are clamped to
  // 0..1 and scaled by 255, so 0.25 gives 63.75 and becomes 64. NaN has no place in that range and
  // becomes 0.
  struct Case {
    PixelLayout layout;
    double in;
    double out;
  } cases[] = {
      {PixelLayout::L16, 0, 0},        {PixelLayout::L16, 128, 0},      {PixelLayout::L16, 129, 1},
      {PixelLayout::L16, 32767, 127},  {PixelLayout::L16, 32768, 128},  {PixelLayout::L16, 65535, 255},
      {PixelLayout::Rgb32F, -0.5, 0},  {PixelLayout::Rgb32F, 0.25, 64}, {PixelLayout::Rgb32F, 0.5, 128},
      {PixelLayout::Rgb32F, 1.5, 255}, {PixelLayout::Rgb32F, NAN, 0},
  };
  for (const Case& c : cases) {
    const DecodedImage image = testing::solid_image(1, 1, c.layout, {c.in, c.in, c.in});
    EXPECT_EQ(sample_at(to_8bit(image), 0, 0, 0), c.out) << layout_name(c.layout) << " " << c.in;
  }
  // The grey value is repeated in red, green and blue, and the second sample moves to the alpha
  // position.
  const DecodedImage grey = to_rgba8(testing::solid_image(1, 1, PixelLayout::La8, {77, 9}));
  EXPECT_EQ(sample_at(grey, 0, 0, 0), 77);
  EXPECT_EQ(sample_at(grey, 0, 0, 2), 77);
  EXPECT_EQ(sample_at(grey, 0, 0, 3), 9);
  // A source without alpha becomes fully opaque.
  EXPECT_EQ(sample_at(to_rgba8(testing::solid_image(1, 1, PixelLayout::Rgb8, {1, 2, 3})), 0, 0, 3), 255);
}

// Each format's header against limits one below and exactly at its size and pixel memory.
TEST(DecodeLimitsTest, LimitsHoldExactlyAtTheBoundOfEveryFormat) {
  // The sides differ, so a mix-up of width and height would break the checks. Pixel memory is 100
  // · 50 · 4 = 20000 bytes, but 15000 for JPEG, which decodes to three channels.
  const DecodedImage image = pattern_image(100, 50, PixelLayout::Rgba8);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint64_t pixel_bytes;
  } cases[] = {
      {"png", encode_ok(image, OutputCodec::Png), 100 * 50 * 4},
      {"tiff", encode_ok(image, OutputCodec::Tiff), 100 * 50 * 4},
      {"webp", encode_ok(image, OutputCodec::WebP), 100 * 50 * 4},
      {"jpeg", encode_ok(image, OutputCodec::Jpeg), 100 * 50 * 3},
  };
  for (const Case& c : cases) {
    // Builds a new input for each attempt, because Decoder::create takes it over. The input only
    // refers to c.bytes, which outlives every decoder made here.
    auto create = [&](DecodeLimits limits) {
      ImageInput input = image_input_from_span(c.bytes);
      EXPECT_TRUE(detect_format(input).has_value());
      return Decoder::create(std::move(input), limits);
    };
    // Limits are given as width, height and pixel bytes, and all three are inclusive: values equal
    // to the image's own must pass.
    auto at_bound = create({100, 50, c.pixel_bytes});
    ASSERT_TRUE(at_bound.has_value()) << c.name << ": " << at_bound.error();
    // Decoding has to fit the same limits, not only the header check in create.
    auto decoded = at_bound->decode();
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error();
    EXPECT_EQ(decoded->width, 100u);
    EXPECT_EQ(decoded->height, 50u);
    // One limit at a time, with nullopt leaving the others open, so the error can come only from
    // the limit under test. The refusal already comes from create, before decode is called.
    auto narrow = create({99, std::nullopt, std::nullopt});
    ASSERT_FALSE(narrow.has_value()) << c.name;
    EXPECT_EQ(narrow.error(), "Image size exceeds limit");
    auto low = create({std::nullopt, 49, std::nullopt});
    ASSERT_FALSE(low.has_value()) << c.name;
    EXPECT_EQ(low.error(), "Image size exceeds limit");
    // One byte too few, 19999 for the four-channel formats, and the message differs from the one
    // for size.
    auto small = create({std::nullopt, std::nullopt, c.pixel_bytes - 1});
    ASSERT_FALSE(small.has_value()) << c.name;
    EXPECT_EQ(small.error(), "Memory limit exceeded");
  }
}

TEST(DecodeTest, ReducedJpegDecodingScalesInTheDctDomainOnly) {
  // Neither side is a multiple of 2, 4 or 8, so each real reduction leaves a partial block at the
  // right and bottom edges.
  DecodedImage photo = make_image(161, 121, PixelLayout::Rgb8);
  for (std::uint32_t y = 0; y < 121; ++y) {
    for (std::uint32_t x = 0; x < 161; ++x) {
      std::uint8_t* px = photo.pixels.data() + (static_cast<std::size_t>(y) * 161 + x) * 3;
      px[0] = static_cast<std::uint8_t>(128 + 100 * std::sin(x / 9.0));
      px[1] = static_cast<std::uint8_t>(128 + 100 * std::cos(y / 7.0));
      // Blue wraps at 256, for example 160 + 120 = 280 is stored as 24. That hard edge does no
      // harm because the comparison below looks at green alone, which changes smoothly with y
      // between 28 and 228.
      px[2] = static_cast<std::uint8_t>(x + y);
    }
  }
  const auto jpeg = encode_ok(photo, OutputCodec::Jpeg, 95);
  for (unsigned reduction : {1u, 2u, 4u, 8u}) {
    ImageInput input = image_input_from_span(jpeg);
    ASSERT_TRUE(detect_format(input).has_value());
    auto decoder = Decoder::create(std::move(input), default_decode_limits());
    ASSERT_TRUE(decoder.has_value());
    auto image = decoder->decode_reduced(reduction);
    ASSERT_TRUE(image.has_value()) << image.error();
    // Sizes round up so that the partial block gets a pixel too: at reduction 8 a width of 161
    // gives 168 / 8 = 21 and a height of 121 gives 16.
    EXPECT_EQ(image->width, (161 + reduction - 1) / reduction);
    EXPECT_EQ(image->height, (121 + reduction - 1) / reduction);
    // The size announced in advance must match what decoding delivers.
    EXPECT_EQ(decoder->reduced_header(reduction).width, image->width);
    // Each reduced pixel is close to the mean of the block it stands for.
    double total = 0;
    // The last row and column are left out, since their blocks can reach past the photo. At
    // reduction 8, column 20 would cover 160 to 167 while the photo ends at 160.
    for (std::uint32_t y = 0; y + 1 < image->height; ++y) {
      for (std::uint32_t x = 0; x + 1 < image->width; ++x) {
        double mean = 0;
        for (std::uint32_t dy = 0; dy < reduction; ++dy) {
          for (std::uint32_t dx = 0; dx < reduction; ++dx)
            mean += sample_at(photo, x * reduction + dx, y * reduction + dy, 1);
        }
        // Up to here mean is the sum over the block; the division by the number of its pixels
        // happens in this line.
        total += std::abs(sample_at(*image, x, y, 1) - mean / (reduction * reduction));
      }
    }
    // The bound is on the average error over all compared pixels, in 8-bit levels, because single
    // pixels may stray further through JPEG loss and the different filtering.
    EXPECT_LT(total / ((image->width - 1) * (image->height - 1)), 4.0) << reduction;
  }
  ImageInput png = image_input_from_bytes(encode_ok(photo, OutputCodec::Png));
  ASSERT_TRUE(detect_format(png).has_value());
  auto decoder = Decoder::create(std::move(png), default_decode_limits());
  // The request is ignored without an error: the width stays 161, where a reduction by 4 would
  // give 41.
  EXPECT_EQ(decoder->decode_reduced(4)->width, 161u);  // only JPEG reduces
}

TEST(DecodeTest, CmykJpegBecomesRgb) {
  // libjpeg writes CMYK with an Adobe marker: samples are stored inverted (255 = no ink).
  std::vector<std::uint8_t> samples(16 * 16 * 4);
  // Each stored colour is scaled by the stored black of 128: 200 becomes 100, 100 becomes 50 and
  // 50 becomes 25. The inputs differ, so swapped channels would be noticed.
  for (std::size_t i = 0; i < samples.size(); i += 4) {
    samples[i] = 200;
    samples[i + 1] = 100;
    samples[i + 2] = 50;
    samples[i + 3] = 128;
  }
  // Top quality and a single flat colour keep the loss within the tolerance of 2.
  const auto bytes = velmora::testing::libjpeg_file(16, 16, 4, samples, {.quality = 100});
  const DecodedImage image = decode_ok(bytes);
  ASSERT_EQ(image.layout, PixelLayout::Rgb8);
  EXPECT_NEAR(sample_at(image, 8, 8, 0), 100, 2);  // 200 · 128 / 255
  EXPECT_NEAR(sample_at(image, 8, 8, 1), 50, 2);
  EXPECT_NEAR(sample_at(image, 8, 8, 2), 25, 2);
}

// PNG colour types become the layouts a user expects: palette to RGB(A), tRNS to alpha, low bit
// depths to 8 bits, 16 bits kept.
TEST(DecodeTest, PngColourTypesMapToLayouts) {
  // Assembles a PNG of 2 by 1 pixels chunk by chunk. row holds the packed samples of its only
  // line, and extra alternates between a chunk name and that chunk's data.
  auto make_png = [](int color_type, int depth, std::vector<std::uint8_t> row,
                     std::vector<std::vector<std::uint8_t>> extra) {
    std::vector<std::uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> ihdr = testing::be32_bytes(2);
    const auto h = testing::be32_bytes(1);
    ihdr.insert(ihdr.end(), h.begin(), h.end());
    // The three zeros are the compression method, the filter method and no interlacing.
    ihdr.insert(ihdr.end(),
                {static_cast<std::uint8_t>(depth), static_cast<std::uint8_t>(color_type), 0, 0, 0});
    auto append = [&](const std::vector<std::uint8_t>& chunk) {
      file.insert(file.end(), chunk.begin(), chunk.end());
    };
    append(testing::png_chunk("IHDR", ihdr));
    // These go in before IDAT because PNG requires the palette and transparency chunks ahead of
    // the image data.
    for (std::size_t i = 0; i + 1 < extra.size(); i += 2) {
      append(testing::png_chunk(std::string(extra[i].begin(), extra[i].end()), extra[i + 1]));
    }
    row.insert(row.begin(), 0);  // filter type None
    std::vector<std::uint8_t> z(128);
    // On entry zlen tells compress how much room there is, and on return it holds the length used.
    // The resize then cuts the chunk to the real stream.
    uLongf zlen = z.size();
    compress(z.data(), &zlen, row.data(), row.size());
    z.resize(zlen);
    append(testing::png_chunk("IDAT", z));
    append(testing::png_chunk("IEND", {}));
    return file;
  };
  // Takes exactly four characters and leaves out the terminating zero, which would not belong in a
  // chunk name.
  auto tag = [](const char* s) { return std::vector<std::uint8_t>(s, s + 4); };
  // In the palette rows index 1 picks the second entry, 10, 20, 30, and the second tRNS byte, 7.
  // The 1-bit row starts with a set bit, which widens to 255. For grey, tRNS holds one 16-bit
  // value, 5, and a sample equal to it gets alpha 0. The 16-bit sample is stored high byte first.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    PixelLayout layout;
    std::vector<double> first_pixel;
  } cases[] = {
      {"palette",
       make_png(3, 8, {1, 0}, {tag("PLTE"), {0, 0, 0, 10, 20, 30}}),
       PixelLayout::Rgb8,
       {10, 20, 30}},
      {"palette+tRNS",
       make_png(3, 8, {1, 0}, {tag("PLTE"), {0, 0, 0, 10, 20, 30}, tag("tRNS"), {255, 7}}),
       PixelLayout::Rgba8,
       {10, 20, 30, 7}},
      {"grey 1-bit", make_png(0, 1, {0x80}, {}), PixelLayout::L8, {255}},
      {"grey+tRNS", make_png(0, 8, {5, 6}, {tag("tRNS"), {0, 5}}), PixelLayout::La8, {5, 0}},
      {"grey 16", make_png(0, 16, {0x12, 0x34, 0, 0}, {}), PixelLayout::L16, {0x1234}},
  };
  for (const Case& c : cases) {
    auto image = decode_bytes(c.file);
    ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error();
    EXPECT_EQ(image->layout, c.layout) << c.name;
    // Only the left pixel is compared, and first_pixel has one value for each channel of the
    // expected layout.
    for (std::size_t i = 0; i < c.first_pixel.size(); ++i) {
      EXPECT_EQ(sample_at(*image, 0, 0, static_cast<int>(i)), c.first_pixel[i]) << c.name << " sample " << i;
    }
  }
}

}  // namespace
}  // namespace velmora::engine
