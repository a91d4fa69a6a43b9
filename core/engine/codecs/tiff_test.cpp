// TIFF layouts that common tools write, read as the file holds them, and the TIFF files the encoder
// writes. The files are written with libtiff itself; the expected pixels are the known source samples
// or libtiff's own reading.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/ops/convert.h"
#include "core/engine/test_images.h"
#include "testing/libtiff_file.h"
#include "testing/temp_folder.h"
#include "testing/write_file.h"

namespace velmora::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::pattern_image;

using velmora::testing::LibtiffLayout;

// Writes `samples` as a TIFF file through libtiff. These files name their sample format, sample
// arrangement and strip height, as most tools' files do.
std::string write_tiff(const std::string& path, LibtiffLayout layout, const Bytes& samples) {
  layout.sample_format = layout.sample_format.value_or(SAMPLEFORMAT_UINT);
  layout.planar = layout.planar.value_or(PLANARCONFIG_CONTIG);
  layout.rows_per_strip = layout.rows_per_strip.value_or(3);
  velmora::testing::write_file(path, velmora::testing::libtiff_file(layout, samples));
  return path;
}

template <typename T>
Bytes sample_bytes_of(const std::vector<T>& values) {
  Bytes out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

Bytes image_bytes(const DecodedImage& image) {
  return Bytes(image.pixels.data(), image.pixels.data() + image.pixels.size());
}

DecodedImage decode_ok(const std::string& path) {
  auto image = decode_file(path, default_decode_limits());
  EXPECT_TRUE(image.has_value()) << path << ": " << image.error();
  return image ? std::move(*image) : DecodedImage{};
}

// libtiff's own RGBA reading of a file, as R, G, B, A bytes in stored row order.
Bytes libtiff_rgba(const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  EXPECT_NE(tif, nullptr);
  std::uint32_t w = 0, h = 0;
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  std::vector<std::uint32_t> raster(std::size_t{w} * h);
  EXPECT_EQ(TIFFReadRGBAImageOriented(tif, w, h, raster.data(), orientation, 0), 1);
  TIFFClose(tif);
  Bytes out;
  for (std::uint32_t v : raster)
    out.insert(out.end(), {static_cast<std::uint8_t>(TIFFGetR(v)), static_cast<std::uint8_t>(TIFFGetG(v)),
                           static_cast<std::uint8_t>(TIFFGetB(v)), static_cast<std::uint8_t>(TIFFGetA(v))});
  return out;
}

// The first `channels` of every RGBA pixel.
Bytes channels_of(const Bytes& rgba, int channels) {
  Bytes out;
  for (std::size_t i = 0; i < rgba.size(); i += 4)
    out.insert(out.end(), rgba.begin() + i, rgba.begin() + i + channels);
  return out;
}

const char* compression_name(std::uint16_t c) {
  return c == COMPRESSION_LZW ? "lzw" : c == COMPRESSION_ADOBE_DEFLATE ? "deflate" : "none";
}

class TiffTest : public ::testing::Test {
 protected:
  velmora::testing::TempFolder dir_;
};

TEST_F(TiffTest, AssociatedAlphaIsUndoneWithRoundingAndZeroAlphaGivesZeroColour) {
  // Premultiplied pixels and the straight colour they stand for: c · max / a rounded half up, at most
  // max; a pixel whose alpha is 0 has colour 0 whatever the file holds.
  const std::vector<std::uint8_t> stored8 = {100, 50,  25,  128, 30, 40,  50, 0, 255, 255,
                                             255, 255, 200, 10,  0,  100, 1,  0, 0,   1};
  const std::vector<std::uint8_t> straight8 = {199, 100, 50,  128, 0, 0,   0,   0, 255, 255,
                                               255, 255, 255, 26,  0, 100, 255, 0, 0,   1};
  const std::vector<std::uint16_t> stored16 = {32768, 16384, 0,    32768, 100, 7,   7, 0, 65535, 65535,
                                               65535, 65535, 1000, 3,     0,   999, 1, 0, 0,     2};
  const std::vector<std::uint16_t> straight16 = {65535, 32768, 0,     32768, 0, 0,   0,     0, 65535, 65535,
                                                 65535, 65535, 65535, 197,   0, 999, 32768, 0, 0,     2};
  for (std::uint16_t bits : {8, 16}) {
    for (std::uint16_t compression : {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE}) {
      for (std::uint16_t planar : {PLANARCONFIG_CONTIG, PLANARCONFIG_SEPARATE}) {
        const LibtiffLayout layout{.width = 5,
                                   .height = 1,
                                   .samples_per_pixel = 4,
                                   .bits = bits,
                                   .planar = planar,
                                   .compression = compression,
                                   .extra_samples = {EXTRASAMPLE_ASSOCALPHA}};
        const std::string name = std::to_string(bits) + compression_name(compression) +
                                 (planar == PLANARCONFIG_SEPARATE ? "-planar" : "") + ".tif";
        const DecodedImage image =
            decode_ok(write_tiff(dir_.path() + "/" + name, layout,
                                 bits == 8 ? sample_bytes_of(stored8) : sample_bytes_of(stored16)));
        EXPECT_EQ(image.layout, bits == 8 ? PixelLayout::Rgba8 : PixelLayout::Rgba16) << name;
        EXPECT_EQ(image_bytes(image), bits == 8 ? sample_bytes_of(straight8) : sample_bytes_of(straight16))
            << name;
      }
    }
  }
  // Grey with associated alpha, and the same pixels marked unassociated, which stay as stored.
  const LibtiffLayout grey{.width = 3,
                           .height = 1,
                           .samples_per_pixel = 2,
                           .photometric = PHOTOMETRIC_MINISBLACK,
                           .extra_samples = {EXTRASAMPLE_ASSOCALPHA}};
  const Bytes grey_stored = {64, 128, 9, 0, 200, 255};
  EXPECT_EQ(image_bytes(decode_ok(write_tiff(dir_.path() + "/grey.tif", grey, grey_stored))),
            (Bytes{128, 128, 0, 0, 200, 255}));
  LibtiffLayout straight = grey;
  straight.extra_samples = {EXTRASAMPLE_UNASSALPHA};
  EXPECT_EQ(image_bytes(decode_ok(write_tiff(dir_.path() + "/straight.tif", straight, grey_stored))),
            grey_stored);
  // Float samples: c / a.
  LibtiffLayout floats{.width = 2,
                       .height = 1,
                       .samples_per_pixel = 4,
                       .bits = 32,
                       .sample_format = SAMPLEFORMAT_IEEEFP,
                       .extra_samples = {EXTRASAMPLE_ASSOCALPHA}};
  const DecodedImage f =
      decode_ok(write_tiff(dir_.path() + "/float.tif", floats,
                           sample_bytes_of(std::vector<float>{0.25f, 0.125f, 0, 0.5f, 0.3f, 0.3f, 0.3f, 0})));
  EXPECT_EQ(image_bytes(f), sample_bytes_of(std::vector<float>{0.5f, 0.25f, 0, 0.5f, 0, 0, 0, 0}));
}

TEST_F(TiffTest, AssociatedAlphaWithAFurtherSampleIsUndoneToo) {
  // libtiff's RGBA interface hands associated alpha on as stored; the fifth sample is left out.
  const LibtiffLayout layout{.width = 3,
                             .height = 1,
                             .samples_per_pixel = 5,
                             .extra_samples = {EXTRASAMPLE_ASSOCALPHA, EXTRASAMPLE_UNSPECIFIED}};
  const std::string path = write_tiff(dir_.path() + "/five.tif", layout,
                                      Bytes{100, 50, 25, 128, 7, 30, 40, 50, 0, 7, 200, 10, 0, 100, 7});
  ASSERT_EQ(libtiff_rgba(path), (Bytes{100, 50, 25, 128, 30, 40, 50, 0, 200, 10, 0, 100}));
  EXPECT_EQ(image_bytes(decode_ok(path)), (Bytes{199, 100, 50, 128, 0, 0, 0, 0, 255, 26, 0, 100}));
}

TEST_F(TiffTest, PlanarFilesDecodeIntoTheirOwnLayoutAsContiguousOnesDo) {
  struct Case {
    PixelLayout layout;
    std::uint16_t spp, bits, format, photometric;
  } cases[] = {
      {PixelLayout::L8, 1, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK},
      {PixelLayout::La8, 2, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK},
      {PixelLayout::Rgb8, 3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB},
      {PixelLayout::Rgba8, 4, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB},
      {PixelLayout::La16, 2, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK},
      {PixelLayout::Rgb16, 3, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB},
      {PixelLayout::Rgba16, 4, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB},
      {PixelLayout::Rgb32F, 3, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_RGB},
      {PixelLayout::Rgba32F, 4, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_RGB},
      {PixelLayout::L32F, 1, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK},
      {PixelLayout::La32F, 2, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK},
  };
  for (const Case& c : cases) {
    // 17 × 5: two tiles across with a clipped second one, and a short last strip.
    const DecodedImage source = pattern_image(17, 5, c.layout);
    const Bytes samples = image_bytes(source);
    for (std::uint16_t compression : {COMPRESSION_NONE, COMPRESSION_LZW}) {
      for (std::uint32_t tile : {0u, 16u}) {
        for (std::uint16_t planar : {PLANARCONFIG_CONTIG, PLANARCONFIG_SEPARATE}) {
          const std::string name = std::string(layout_name(c.layout)) + compression_name(compression) +
                                   (tile ? "-tiled" : "") +
                                   (planar == PLANARCONFIG_SEPARATE ? "-planar" : "");
          const LibtiffLayout layout{.width = 17,
                                     .height = 5,
                                     .samples_per_pixel = c.spp,
                                     .bits = c.bits,
                                     .sample_format = c.format,
                                     .photometric = c.photometric,
                                     .planar = planar,
                                     .compression = compression,
                                     .extra_samples = c.spp % 2 == 0
                                                          ? std::vector<std::uint16_t>{EXTRASAMPLE_UNASSALPHA}
                                                          : std::vector<std::uint16_t>{},
                                     .tile = tile,
                                     .rows_per_strip = 2};
          const std::string path = write_tiff(dir_.path() + "/" + name + ".tif", layout, samples);
          auto input = open_image_file(path);
          ASSERT_TRUE(input.has_value());
          auto decoder = Decoder::create(std::move(*input), default_decode_limits());
          ASSERT_TRUE(decoder.has_value()) << name << ": " << decoder.error();
          EXPECT_EQ(decoder->header().layout, c.layout) << name;
          const DecodedImage image = decode_ok(path);
          EXPECT_EQ(image.layout, c.layout) << name;
          EXPECT_TRUE(same_pixels(image, source)) << name;
        }
      }
    }
  }
}

TEST_F(TiffTest, SixteenBitCmykIsReadAsEightBitCmykIs) {
  // Ink values across the range, 16-bit samples being the 8-bit ones times 257; the 8-bit file is
  // what libtiff's RGBA interface reads, so both must give libtiff's own pixels.
  std::vector<std::uint8_t> ink8;
  for (int i = 0; i < 6 * 3; ++i)
    ink8.insert(ink8.end(),
                {static_cast<std::uint8_t>(i * 15), static_cast<std::uint8_t>(255 - i * 13),
                 static_cast<std::uint8_t>(i * 7 % 256), static_cast<std::uint8_t>(i * 40 % 256)});
  std::vector<std::uint16_t> ink16(ink8.begin(), ink8.end());
  for (std::uint16_t& v : ink16) v = static_cast<std::uint16_t>(v * 257);
  LibtiffLayout layout{.width = 6, .height = 3, .samples_per_pixel = 4, .photometric = PHOTOMETRIC_SEPARATED};
  const std::string eight = write_tiff(dir_.path() + "/cmyk8.tif", layout, ink8);
  const Bytes expected = channels_of(libtiff_rgba(eight), 3);
  EXPECT_EQ(image_bytes(decode_ok(eight)), expected);
  LibtiffLayout planar8 = layout;
  planar8.planar = PLANARCONFIG_SEPARATE;
  EXPECT_EQ(image_bytes(decode_ok(write_tiff(dir_.path() + "/cmyk8-planar.tif", planar8, ink8))), expected);
  // No cyan, full magenta, no yellow, no black.
  EXPECT_EQ(Bytes(expected.begin(), expected.begin() + 3), (Bytes{255, 0, 255}));
  layout.bits = 16;
  for (std::uint16_t planar : {PLANARCONFIG_CONTIG, PLANARCONFIG_SEPARATE}) {
    for (std::uint16_t compression : {COMPRESSION_NONE, COMPRESSION_LZW}) {
      layout.planar = planar;
      layout.compression = compression;
      const std::string name = std::string("cmyk16") + compression_name(compression) +
                               (planar == PLANARCONFIG_SEPARATE ? "-planar" : "");
      const DecodedImage image =
          decode_ok(write_tiff(dir_.path() + "/" + name + ".tif", layout, sample_bytes_of(ink16)));
      EXPECT_EQ(image.layout, PixelLayout::Rgb8) << name;
      EXPECT_EQ(image_bytes(image), expected) << name;
    }
  }
}

// One file of a layout that used to widen to RGBA, and what it must decode to: the layout, and the
// pixels given here or, when none are given, libtiff's RGBA reading of the same file cut to the
// layout's channels (its first channel for grey).
struct LayoutCase {
  const char* name;
  LibtiffLayout layout;
  Bytes samples;
  PixelLayout expected_layout;
  Bytes expected = {};
};

// Samples of w × h pixels, spp each, of `bits` (one byte each below 8 bits): every value of the
// depth appears, differing with x, y and the sample.
Bytes ramp(std::uint32_t w, std::uint32_t h, int spp, int bits) {
  const std::uint32_t max = bits >= 8 ? 255 : (1u << bits) - 1;
  Bytes out;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int s = 0; s < spp; ++s)
        out.push_back(static_cast<std::uint8_t>((x * 7 + y * 3 + s * 5) % (max + 1)));
  return out;
}

// A colour map of 2^bits entries in 16 bits, or of values below 256 as old writers stored them.
std::vector<std::uint16_t> colour_map(int bits, bool eight_bit_values) {
  const std::size_t n = std::size_t{1} << bits;
  std::vector<std::uint16_t> map(3 * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      const std::size_t v = (i * 97 + c * 61 + 13) % 256;
      map[c * n + i] = static_cast<std::uint16_t>(eight_bit_values ? v : v * 257 + c);
    }
  }
  return map;
}

TEST_F(TiffTest, LayoutsDecodeAsTheFileHoldsThem) {
  const LibtiffLayout bilevel{.width = 19,
                              .height = 7,
                              .samples_per_pixel = 1,
                              .bits = 1,
                              .photometric = PHOTOMETRIC_MINISWHITE,
                              .compression = COMPRESSION_CCITTFAX4};
  const Bytes bits1 = ramp(19, 7, 1, 1);
  Bytes bilevel_pixels;  // ink is black
  for (std::uint8_t v : bits1) bilevel_pixels.push_back(v ? 0 : 255);
  LibtiffLayout g3 = bilevel;
  g3.compression = COMPRESSION_CCITTFAX3;
  LibtiffLayout lsb_first = bilevel;
  lsb_first.compression = COMPRESSION_NONE;
  lsb_first.fill_order = FILLORDER_LSB2MSB;
  lsb_first.orientation = ORIENTATION_LEFTBOT;

  auto grey = [](std::uint16_t bits, std::uint16_t compression) {
    return LibtiffLayout{.width = 13,
                         .height = 5,
                         .samples_per_pixel = 1,
                         .bits = bits,
                         .photometric = PHOTOMETRIC_MINISBLACK,
                         .compression = compression};
  };
  Bytes grey2, grey4, grey4_white, grey4_alpha;
  for (std::uint8_t v : ramp(13, 5, 1, 2)) grey2.push_back(static_cast<std::uint8_t>(v * 85));
  for (std::uint8_t v : ramp(13, 5, 1, 4)) grey4.push_back(static_cast<std::uint8_t>(v * 17));
  for (std::uint8_t v : grey4) grey4_white.push_back(static_cast<std::uint8_t>(255 - v));
  for (std::uint8_t v : ramp(13, 5, 2, 4)) grey4_alpha.push_back(static_cast<std::uint8_t>(v * 17));
  LibtiffLayout white_tiled = grey(4, COMPRESSION_LZW);
  white_tiled.photometric = PHOTOMETRIC_MINISWHITE;
  white_tiled.tile = 16;
  LibtiffLayout grey_alpha = grey(4, COMPRESSION_ADOBE_DEFLATE);
  grey_alpha.samples_per_pixel = 2;
  grey_alpha.planar = PLANARCONFIG_SEPARATE;
  grey_alpha.extra_samples = {EXTRASAMPLE_UNASSALPHA};

  auto palette = [](std::uint16_t bits, bool eight_bit_values) {
    return LibtiffLayout{.width = 11,
                         .height = 6,
                         .samples_per_pixel = 1,
                         .bits = bits,
                         .photometric = PHOTOMETRIC_PALETTE,
                         .compression = COMPRESSION_LZW,
                         .colormap = colour_map(bits, eight_bit_values)};
  };
  LibtiffLayout palette_oriented = palette(8, false);
  palette_oriented.orientation = ORIENTATION_RIGHTTOP;

  const LibtiffLayout cmyk{
      .width = 9, .height = 4, .samples_per_pixel = 4, .photometric = PHOTOMETRIC_SEPARATED};
  LibtiffLayout cmyk_planar = cmyk;
  cmyk_planar.planar = PLANARCONFIG_SEPARATE;
  cmyk_planar.compression = COMPRESSION_ADOBE_DEFLATE;
  // Inks with alpha: C, M, Y, K, A. Stored straight, the colour is the CMYK one and alpha is kept;
  // premultiplied, ink 100 at alpha 200 stands for 128, so red is 255 · (255 − 128) / 255.
  LibtiffLayout cmyk_alpha{.width = 2,
                           .height = 1,
                           .samples_per_pixel = 5,
                           .photometric = PHOTOMETRIC_SEPARATED,
                           .extra_samples = {EXTRASAMPLE_UNASSALPHA}};
  const Bytes inks_alpha = {100, 0, 255, 0, 200, 0, 0, 0, 51, 7};
  LibtiffLayout cmyk_associated = cmyk_alpha;
  cmyk_associated.extra_samples = {EXTRASAMPLE_ASSOCALPHA};
  cmyk_associated.planar = PLANARCONFIG_SEPARATE;
  // An extra sample marked "unspecified" is alpha, as for RGB and grey.
  LibtiffLayout cmyk_unspecified = cmyk_alpha;
  cmyk_unspecified.extra_samples = {EXTRASAMPLE_UNSPECIFIED};
  cmyk_unspecified.width = 1;

  const LibtiffLayout five{.width = 2,
                           .height = 1,
                           .samples_per_pixel = 5,
                           .extra_samples = {EXTRASAMPLE_UNASSALPHA, EXTRASAMPLE_UNSPECIFIED}};
  const LibtiffLayout signed8{.width = 5,
                              .height = 1,
                              .samples_per_pixel = 1,
                              .sample_format = SAMPLEFORMAT_INT,
                              .photometric = PHOTOMETRIC_MINISBLACK};
  LibtiffLayout signed16 = signed8;
  signed16.bits = 16;
  LibtiffLayout big_endian16 = grey(16, COMPRESSION_NONE);
  big_endian16.big_endian = true;
  big_endian16.width = 3;
  big_endian16.height = 1;
  big_endian16.planar = PLANARCONFIG_SEPARATE;
  const Bytes words = sample_bytes_of(std::vector<std::uint16_t>{1, 0x1234, 0xFFFE});

  const LibtiffLayout jpeg{.width = 32,
                           .height = 16,
                           .photometric = PHOTOMETRIC_YCBCR,
                           .compression = COMPRESSION_JPEG,
                           .rows_per_strip = 16};
  const LibtiffLayout lab{.width = 6, .height = 5, .photometric = PHOTOMETRIC_CIELAB};

  const LayoutCase cases[] = {
      {"bilevel G4", bilevel, bits1, PixelLayout::L8, bilevel_pixels},
      {"bilevel G3", g3, bits1, PixelLayout::L8, bilevel_pixels},
      {"bilevel, uncompressed, LSB first, turned", lsb_first, bits1, PixelLayout::L8, bilevel_pixels},
      {"2-bit grey", grey(2, COMPRESSION_NONE), ramp(13, 5, 1, 2), PixelLayout::L8, grey2},
      {"4-bit grey LZW", grey(4, COMPRESSION_LZW), ramp(13, 5, 1, 4), PixelLayout::L8, grey4},
      {"4-bit min-is-white tiles", white_tiled, ramp(13, 5, 1, 4), PixelLayout::L8, grey4_white},
      {"4-bit grey and alpha in planes", grey_alpha, ramp(13, 5, 2, 4), PixelLayout::La8, grey4_alpha},
      {"palette 8-bit", palette(8, false), ramp(11, 6, 1, 8), PixelLayout::Rgb8},
      {"palette 8-bit, turned", palette_oriented, ramp(11, 6, 1, 8), PixelLayout::Rgb8},
      {"palette 4-bit", palette(4, false), ramp(11, 6, 1, 4), PixelLayout::Rgb8},
      {"palette 2-bit, map of 8-bit values", palette(2, true), ramp(11, 6, 1, 2), PixelLayout::Rgb8},
      {"CMYK", cmyk, ramp(9, 4, 4, 8), PixelLayout::Rgb8},
      {"CMYK in planes", cmyk_planar, ramp(9, 4, 4, 8), PixelLayout::Rgb8},
      {"CMYK and alpha", cmyk_alpha, inks_alpha, PixelLayout::Rgba8, {155, 255, 0, 200, 204, 204, 204, 7}},
      {"CMYK and an unspecified extra sample",
       cmyk_unspecified,
       {0, 255, 255, 0, 128},
       PixelLayout::Rgba8,
       {255, 0, 0, 128}},
      {"CMYK and premultiplied alpha in planes",
       cmyk_associated,
       inks_alpha,
       PixelLayout::Rgba8,
       {127, 255, 0, 200, 0, 0, 0, 7}},
      {"RGBA and a fifth sample",
       five,
       {200, 100, 50, 1, 9, 0, 0, 0, 0, 9},
       PixelLayout::Rgba8,
       {200, 100, 50, 1, 0, 0, 0, 0}},
      {"signed 8-bit grey", signed8, {0x80, 0xFF, 0, 1, 0x7F}, PixelLayout::L8, {0, 127, 128, 129, 255}},
      {"signed 16-bit grey", signed16, sample_bytes_of(std::vector<std::int16_t>{-32768, -1, 0, 1, 32767}),
       PixelLayout::L16, sample_bytes_of(std::vector<std::uint16_t>{0, 32767, 32768, 32769, 65535})},
      {"16-bit big-endian planes", big_endian16, words, PixelLayout::L16, words},
      {"YCbCr JPEG", jpeg, image_bytes(pattern_image(32, 16, PixelLayout::Rgb8)), PixelLayout::Rgb8},
      {"CIELab (the RGBA interface)", lab, ramp(6, 5, 3, 8), PixelLayout::Rgb8},
  };
  for (const LayoutCase& c : cases) {
    const std::string path = write_tiff(dir_.path() + "/" + c.name + ".tif", c.layout, c.samples);
    auto input = open_image_file(path);
    ASSERT_TRUE(input.has_value());
    auto decoder = Decoder::create(std::move(*input), default_decode_limits());
    ASSERT_TRUE(decoder.has_value()) << c.name << ": " << decoder.error();
    EXPECT_EQ(decoder->header().layout, c.expected_layout) << c.name;
    auto orientation = decoder->orientation();
    ASSERT_TRUE(orientation.has_value()) << c.name;
    EXPECT_EQ(orientation->value_or(1), c.layout.orientation.value_or(1)) << c.name;
    const DecodedImage image = decode_ok(path);
    EXPECT_EQ(image.layout, c.expected_layout) << c.name;
    const int channels = channel_count(c.expected_layout);
    EXPECT_EQ(image_bytes(image), c.expected.empty() ? channels_of(libtiff_rgba(path), channels) : c.expected)
        << c.name;
    // libtiff's RGBA interface reads grey of low depths the same.
    if (c.expected_layout == PixelLayout::L8 && c.layout.sample_format != SAMPLEFORMAT_INT) {
      EXPECT_EQ(image_bytes(image), channels_of(libtiff_rgba(path), 1)) << c.name;
    }
  }
}

TEST_F(TiffTest, SamplesThatCannotBeReadRightAreRefused) {
  const std::pair<LibtiffLayout, const char*> cases[] = {
      {{.width = 2,
        .height = 1,
        .samples_per_pixel = 1,
        .bits = 32,
        .sample_format = SAMPLEFORMAT_INT,
        .photometric = PHOTOMETRIC_MINISBLACK},
       "Format error decoding Tiff: 32-bit signed integer samples are not supported"},
      {{.width = 2,
        .height = 1,
        .samples_per_pixel = 1,
        .bits = 16,
        .sample_format = SAMPLEFORMAT_IEEEFP,
        .photometric = PHOTOMETRIC_MINISBLACK},
       "Format error decoding Tiff: 16-bit floating-point samples are not supported"},
  };
  for (const auto& [layout, expected] : cases) {
    auto image =
        decode_file(write_tiff(dir_.path() + "/refused.tif", layout, Bytes(8, 1)), default_decode_limits());
    ASSERT_FALSE(image.has_value()) << expected;
    EXPECT_EQ(image.error(), expected);
  }
}

// The samples libtiff reads from a contiguous TIFF of whole-byte samples, row after row, with the
// compression and predictor it names.
struct LibtiffReading {
  std::uint16_t compression = 0, predictor = 0, bits = 0, spp = 0, format = 0;
  Bytes samples;
};

LibtiffReading read_back(const std::string& path) {
  LibtiffReading r;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) {
    ADD_FAILURE() << "libtiff cannot open " << path;
    return r;
  }
  std::uint32_t height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetField(tif, TIFFTAG_COMPRESSION, &r.compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &r.predictor);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &r.bits);
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &r.spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &r.format);
  Bytes row(static_cast<std::size_t>(TIFFScanlineSize(tif)));
  for (std::uint32_t y = 0; y < height; ++y) {
    EXPECT_EQ(TIFFReadScanline(tif, row.data(), y, 0), 1) << path << " row " << y;
    r.samples.insert(r.samples.end(), row.begin(), row.end());
  }
  TIFFClose(tif);
  return r;
}

TEST_F(TiffTest, OutputIsCompressedLosslesslyAndLibtiffReadsTheImageBack) {
  for (PixelLayout layout :
       {PixelLayout::L8, PixelLayout::La8, PixelLayout::Rgb8, PixelLayout::Rgba8, PixelLayout::L16,
        PixelLayout::La16, PixelLayout::Rgb16, PixelLayout::Rgba16, PixelLayout::Rgb32F, PixelLayout::Rgba32F,
        PixelLayout::L32F, PixelLayout::La32F}) {
    const std::string name(layout_name(layout));
    // Tall enough for several strips.
    const DecodedImage image = pattern_image(301, 157, layout);
    auto bytes = encode_image(image, OutputCodec::Tiff, 80);
    ASSERT_TRUE(bytes.has_value()) << name << ": " << bytes.error();
    const LibtiffReading r = read_back(dir_.write(name + ".tif", *bytes));
    EXPECT_EQ(r.compression, COMPRESSION_ADOBE_DEFLATE) << name;
    const bool floating = sample_type(layout) == SampleType::F32;
    EXPECT_TRUE(r.predictor == PREDICTOR_NONE ||
                r.predictor == (floating ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL))
        << name;
    EXPECT_EQ(r.format, floating ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT) << name;
    EXPECT_EQ(r.spp, channel_count(layout)) << name;
    EXPECT_EQ(r.bits, sample_bytes(layout) * 8) << name;
    EXPECT_EQ(r.samples, image_bytes(image)) << name;
    auto counted = count_encoded_bytes(image, OutputCodec::Tiff, 80);
    ASSERT_TRUE(counted.has_value());
    EXPECT_EQ(*counted, bytes->size()) << name;
  }
  // With a profile the pixels go in as 8-bit RGB (no alpha to keep), and the profile with them;
  // they are converted a strip at a time (seven strips here), into the same file as the image
  // converted whole.
  const DecodedImage grey = pattern_image(700, 600, PixelLayout::L16);
  const DecodedImage rgb = convert_layout(grey, PixelLayout::Rgb8);
  const Bytes icc = testing::with_icc_colour_space(Bytes(600, 9));
  auto with_icc = encode_with_metadata(OutputCodec::Tiff, icc, std::nullopt, grey, 80);
  ASSERT_TRUE(with_icc.has_value()) << with_icc.error();
  EXPECT_EQ(read_back(dir_.write("icc.tif", *with_icc)).samples, image_bytes(rgb));
  EXPECT_EQ(with_icc, encode_with_metadata(OutputCodec::Tiff, icc, std::nullopt, rgb, 80));
  ImageInput input = image_input_from_span(*with_icc);
  ASSERT_TRUE(detect_format(input).has_value());
  auto decoder = Decoder::create(std::move(input), default_decode_limits());
  ASSERT_TRUE(decoder.has_value()) << decoder.error();
  auto meta = decoder->metadata();
  ASSERT_TRUE(meta.has_value()) << meta.error();
  EXPECT_EQ(meta->icc_profile, icc);
}

// The size of the pixels of an 8-bit RGB image as libtiff writes them itself: Deflate at the
// encoder's level, in strips of `rows`, with or without the horizontal predictor.
std::size_t libtiff_deflate_size(const DecodedImage& image, std::uint32_t rows, bool predictor,
                                 const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 6);
  TIFFSetField(tif, TIFFTAG_PREDICTOR, predictor ? PREDICTOR_HORIZONTAL : PREDICTOR_NONE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
  const std::size_t row_bytes = image.row_bytes();
  for (std::uint32_t y = 0, s = 0; y < image.height; y += rows, ++s) {
    Bytes strip(image.pixels.data() + y * row_bytes,
                image.pixels.data() + std::min<std::size_t>(y + rows, image.height) * row_bytes);
    EXPECT_GE(TIFFWriteEncodedStrip(tif, s, strip.data(), static_cast<tmsize_t>(strip.size())), 0);
  }
  TIFFClose(tif);
  return static_cast<std::size_t>(std::filesystem::file_size(path));
}

TEST_F(TiffTest, OutputTakesThePredictorWhereItMakesTheFileSmaller) {
  // Smooth content, as photos are, with grain; a graphic dithered from four flat colours, where the
  // differences between neighbours take more values than the colours do. Pages of one or of both,
  // large enough to be judged on samples: a photo above graphics, and a photo page with graphics
  // in exactly the strips at a quarter, a half and three quarters of its height.
  auto photo = [](std::uint32_t x, std::uint32_t y, int c) {
    return static_cast<std::uint8_t>((x / 5 + y / 7 + c * 40 + (x * 2654435761u ^ y * 40503u) % 5) % 256);
  };
  auto graphic = [](std::uint32_t x, std::uint32_t y, int c) {
    static constexpr std::uint8_t kColours[4][3] = {
        {250, 250, 250}, {30, 30, 30}, {0, 120, 215}, {200, 40, 40}};
    const std::uint32_t h = (x * 73856093u ^ y * 19349663u) * 2654435761u;
    return kColours[h >> 30][c];
  };
  constexpr std::uint32_t kWidth = 1200;
  constexpr std::uint32_t kStripRows = (256 << 10) / (kWidth * 3);
  auto page = [&](std::uint32_t height, auto&& is_photo) {
    DecodedImage image = make_image(kWidth, height, PixelLayout::Rgb8);
    std::uint8_t* p = image.pixels.data();
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < kWidth; ++x)
        for (int c = 0; c < 3; ++c) *p++ = is_photo(y) ? photo(x, y, c) : graphic(x, y, c);
    return image;
  };
  auto at_old_samples = [](std::uint32_t height) {
    return [height](std::uint32_t y) {
      for (std::uint32_t i = 1; i <= 3; ++i) {
        if (y >= height * i / 4 && y < height * i / 4 + kStripRows) return false;
      }
      return true;
    };
  };
  const struct {
    const char* name;
    DecodedImage image;
    std::optional<std::uint16_t> predictor;  // where the choice is plain
  } cases[] = {
      {"photo", page(900, [](std::uint32_t) { return true; }), PREDICTOR_HORIZONTAL},
      {"graphic", page(900, [](std::uint32_t) { return false; }), PREDICTOR_NONE},
      {"photo above graphics", page(1200, [](std::uint32_t y) { return y < 300; }), std::nullopt},
      {"graphics at the old sample strips", page(1200, at_old_samples(1200)), std::nullopt},
  };
  for (const auto& c : cases) {
    auto bytes = encode_image(c.image, OutputCodec::Tiff, 80);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    const LibtiffReading r = read_back(dir_.write(std::string(c.name) + ".tif", *bytes));
    if (c.predictor) {
      EXPECT_EQ(r.predictor, *c.predictor) << c.name;
    }
    EXPECT_EQ(r.samples, image_bytes(c.image)) << c.name;
    EXPECT_LT(bytes->size(), c.image.pixels.size() / 3) << c.name;
    // Within 2 % of the smaller of the two files libtiff writes of the same pixels.
    const std::size_t with = libtiff_deflate_size(c.image, kStripRows, true, dir_.path() + "/with.tif");
    const std::size_t without =
        libtiff_deflate_size(c.image, kStripRows, false, dir_.path() + "/without.tif");
    EXPECT_LE(bytes->size(), std::min(with, without) * 102 / 100)
        << c.name << ": " << with << " with, " << without << " without";
  }
}

// What write_tiff_rows writes of `image` into a file at `path`, and whether it asked for the
// scratch file (at `path` + ".scratch").
struct Streamed {
  Bytes bytes;
  bool scratch = false;
};
std::expected<Streamed, std::string> streamed_tiff(const DecodedImage& image, const std::string& path,
                                                   const std::optional<Bytes>& icc = std::nullopt,
                                                   std::uint32_t fail_at = UINT32_MAX) {
  std::uint32_t next = 0;
  ImageRows rows{image.width, image.height, image.layout,
                 [&](std::uint8_t* dst, std::uint32_t count) -> std::expected<void, std::string> {
                   if (next + count > fail_at) return std::unexpected(std::string("cut short"));
                   EXPECT_LE(next + count, image.height);
                   std::memcpy(dst, image.pixels.data() + std::size_t{next} * image.row_bytes(),
                               std::size_t{count} * image.row_bytes());
                   next += count;
                   return {};
                 }};
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0) << path;
  int scratch = -1;
  auto written = write_tiff_rows(rows, icc, fd, [&]() -> std::expected<int, std::string> {
    EXPECT_LT(scratch, 0) << "asked for once";
    scratch = ::open((path + ".scratch").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    return scratch;
  });
  ::close(fd);
  if (scratch >= 0) ::close(scratch);
  if (!written) return std::unexpected(written.error());
  EXPECT_EQ(next, image.height) << "every row taken once";
  std::ifstream in(path, std::ios::binary);
  Streamed out{Bytes(std::istreambuf_iterator<char>(in), {}), scratch >= 0};
  EXPECT_EQ(*written, out.bytes.size());
  return out;
}

TEST_F(TiffTest, StreamedOutputHoldsTheWholeImagesPixelsAndItsFileWhereThePredictorAgrees) {
  // Photo-like content (smooth, with grain) takes the predictor, flat dithered graphics do not.
  auto photo = [](std::uint32_t width, std::uint32_t height) {
    DecodedImage image = make_image(width, height, PixelLayout::Rgb8);
    std::uint8_t* p = image.pixels.data();
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x)
        for (int c = 0; c < 3; ++c)
          *p++ =
              static_cast<std::uint8_t>((x / 5 + y / 7 + c * 40 + (x * 2654435761u ^ y * 40503u) % 5) % 256);
    return image;
  };
  auto graphic = [](std::uint32_t width, std::uint32_t height) {
    static constexpr std::uint8_t kColours[4][3] = {
        {250, 250, 250}, {30, 30, 30}, {0, 120, 215}, {200, 40, 40}};
    DecodedImage image = make_image(width, height, PixelLayout::Rgb8);
    std::uint8_t* p = image.pixels.data();
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x)
        for (int c = 0; c < 3; ++c) *p++ = kColours[((x * 73856093u ^ y * 19349663u) * 2654435761u) >> 30][c];
    return image;
  };
  // Grain too coarse for either way to tell on the first strips, above either content.
  auto noise_above = [](DecodedImage below) {
    std::uint32_t state = 99;
    for (std::size_t i = 0; i < below.pixels.size() / 2; ++i) {
      state = state * 1664525u + 1013904223u;
      below.pixels.data()[i] = static_cast<std::uint8_t>(state >> 24);
    }
    return below;
  };
  const struct {
    const char* name;
    DecodedImage image;
    std::uint16_t predictor;
    bool both_ways = false;  // to the end, the first strips too close to tell
  } cases[] = {
      // 1200 × 3 bytes a row: strips of 72 rows; 30 strips, the last of 13 rows.
      {"RGB photo, short last strip", photo(1200, 72 * 29 + 13), PREDICTOR_HORIZONTAL},
      // Dithered, the differences are close to the colours in number: both ways to the end.
      {"RGB graphic, short last strip", graphic(1200, 72 * 29 + 13), PREDICTOR_NONE, true},
      {"RGBA photo", convert_layout(photo(900, 1500), PixelLayout::Rgba8), PREDICTOR_HORIZONTAL},
      {"grey photo", convert_layout(photo(1000, 2000), PixelLayout::L8), PREDICTOR_HORIZONTAL},
      {"grey graphic", convert_layout(graphic(1000, 2000), PixelLayout::L8), PREDICTOR_NONE},
      {"16-bit photo", convert_layout(photo(700, 900), PixelLayout::Rgb16), PREDICTOR_HORIZONTAL},
      {"16-bit graphic", convert_layout(graphic(700, 900), PixelLayout::Rgb16), PREDICTOR_NONE, true},
      // Up to four strips the whole file is written both ways, as the whole image's encoder does.
      {"four strips", photo(1200, 72 * 3 + 5), PREDICTOR_HORIZONTAL},
      {"one row", graphic(1200, 1), PREDICTOR_NONE},
      {"noise above a photo", noise_above(photo(1200, 72 * 40)), PREDICTOR_HORIZONTAL, true},
      {"noise above graphics", noise_above(graphic(1200, 72 * 40)), PREDICTOR_NONE, true},
  };
  for (const auto& c : cases) {
    auto streamed = streamed_tiff(c.image, dir_.path() + "/streamed.tif");
    ASSERT_TRUE(streamed.has_value()) << c.name << ": " << streamed.error();
    EXPECT_EQ(streamed->scratch, c.both_ways) << c.name;
    const LibtiffReading r = read_back(dir_.write(std::string(c.name) + ".tif", streamed->bytes));
    EXPECT_EQ(r.samples, image_bytes(c.image)) << c.name;
    EXPECT_EQ(r.predictor, c.predictor) << c.name;
    EXPECT_EQ(image_bytes(decode_ok(dir_.path() + "/" + c.name + ".tif")), image_bytes(c.image)) << c.name;
    auto whole = encode_image(c.image, OutputCodec::Tiff, 80);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    EXPECT_EQ(read_back(dir_.write("whole.tif", *whole)).predictor, r.predictor) << c.name;
    EXPECT_EQ(streamed->bytes, *whole) << c.name;
  }
  // With a profile: 8-bit RGB, converted a band at a time, the file encode_with_metadata writes.
  const DecodedImage grey = convert_layout(photo(800, 1600), PixelLayout::L16);
  const Bytes icc = testing::with_icc_colour_space(Bytes(600, 9));
  auto tagged = streamed_tiff(grey, dir_.path() + "/tagged.tif", icc);
  ASSERT_TRUE(tagged.has_value()) << tagged.error();
  EXPECT_EQ(tagged->bytes, encode_with_metadata(OutputCodec::Tiff, icc, std::nullopt, grey, 80));
  // Rows that fail part of the way: their text, no file.
  auto cut = streamed_tiff(photo(1200, 72 * 29 + 13), dir_.path() + "/cut.tif", std::nullopt, 1000);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), "cut short");
}

// What a command-line tool makes of a file: its exit status is checked, its PNG decoded.
DecodedImage tool_reading(const std::string& command, const std::string& png) {
  EXPECT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
  return decode_ok(png);
}

TEST_F(TiffTest, OutputIsReadByVipsAndImageMagickToTheSamePixels) {
  for (PixelLayout layout : {PixelLayout::L8, PixelLayout::Rgb8, PixelLayout::Rgba8, PixelLayout::Rgb16}) {
    const std::string name(layout_name(layout));
    const DecodedImage image = pattern_image(67, 41, layout);
    auto bytes = encode_image(image, OutputCodec::Tiff, 80);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    const std::string tiff = dir_.write(name + ".tif", *bytes);
    const std::string vips_png = dir_.path() + "/" + name + "-vips.png";
    const std::string magick_png = dir_.path() + "/" + name + "-magick.png";
    // Both tools may write grey or a palette where the colours allow: compared as 16-bit RGBA.
    const DecodedImage wide = convert_layout(image, PixelLayout::Rgba16);
    const DecodedImage by_vips = tool_reading("vips copy '" + tiff + "' '" + vips_png + "'", vips_png);
    EXPECT_TRUE(same_pixels(convert_layout(by_vips, PixelLayout::Rgba16), wide)) << name << " by vips";
    const DecodedImage by_magick = tool_reading("convert '" + tiff + "' '" + magick_png + "'", magick_png);
    EXPECT_TRUE(same_pixels(convert_layout(by_magick, PixelLayout::Rgba16), wide))
        << name << " by ImageMagick";
  }
}
}  // namespace
}  // namespace velmora::engine

namespace velmora::engine {
namespace {

// An uncompressed 8-bit grey TIFF written byte by byte, its directory before its strips, with
// `private_tags` one-byte tags of numbers libtiff does not know after its own, as some scanners write
// them (libtiff then spends most of an opening on them).
Bytes stored_grey_tiff(std::uint32_t width, std::uint32_t height, std::uint32_t rows_per_strip,
                       std::uint16_t private_tags) {
  Bytes file = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](std::uint32_t v) {
    file.insert(file.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
  };
  auto u32 = [&](std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  const std::uint32_t strips = (height + rows_per_strip - 1) / rows_per_strip;
  const std::uint32_t entries = 9 + private_tags;
  const std::uint32_t arrays_at = 8 + 2 + 12 * entries + 4;
  const std::uint32_t pixels_at = arrays_at + 8 * strips;
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    u16(tag);
    u16(type);
    u32(count);
    u32(value);
  };
  u16(entries);
  entry(256, 4, 1, width);
  entry(257, 4, 1, height);
  entry(258, 3, 1, 8);
  entry(259, 3, 1, 1);
  entry(262, 3, 1, 1);
  entry(273, 4, strips, strips == 1 ? pixels_at : arrays_at);
  entry(277, 3, 1, 1);
  entry(278, 4, 1, rows_per_strip);
  entry(279, 4, strips, strips == 1 ? width * height : arrays_at + 4 * strips);
  for (std::uint16_t i = 0; i < private_tags; ++i)
    entry(static_cast<std::uint16_t>(60000 + i), 1, 1, i & 0xFF);
  u32(0);
  for (std::uint32_t s = 0; s < strips; ++s) u32(pixels_at + s * rows_per_strip * width);
  for (std::uint32_t s = 0; s < strips; ++s)
    u32(std::min(rows_per_strip, height - s * rows_per_strip) * width);
  for (std::uint32_t i = 0; i < width * height; ++i) file.push_back(static_cast<std::uint8_t>(i * 7));
  return file;
}

// Bytes this process has read from files since it started.
std::uint64_t bytes_read() {
  FILE* io = std::fopen("/proc/self/io", "r");
  char line[128];
  std::uint64_t value = 0;
  while (io && std::fgets(line, sizeof line, io)) {
    if (std::sscanf(line, "rchar: %lu", &value) == 1) break;
  }
  if (io) std::fclose(io);
  return value;
}

TEST_F(TiffTest, EachDecodeStepOpensTheFileOnce) {
  // Opening this file is reading its 49 KB directory: once by the walk that bounds the tag data,
  // once by libtiff. A step that opened the file again for its orientation, metadata or pixels
  // would read it four or six times.
  const Bytes file = stored_grey_tiff(8, 8, 8, 4087);
  const std::string path = dir_.write("private-tags.tif", file);
  EXPECT_EQ(image_bytes(decode_ok(path)).size(), 64u);
  auto read_by = [&](auto&& step) {
    const std::uint64_t before = bytes_read();
    step();
    return static_cast<double>(bytes_read() - before) / static_cast<double>(file.size());
  };
  EXPECT_LE(read_by([&] {
              auto input = open_image_file(path);
              ASSERT_TRUE(input && detect_format(*input));
              auto decoder = Decoder::create(std::move(*input), default_decode_limits());
              ASSERT_TRUE(decoder) << decoder.error();
              EXPECT_FALSE(decoder->orientation().value());
              EXPECT_FALSE(decoder->metadata()->icc_profile);
              EXPECT_TRUE(decoder->decode());
            }),
            2.5);
}

TEST_F(TiffTest, GreyFloatOutputsStayGrey) {
  // A grey float TIFF written as TIFF keeps one float sample (libtiff, libvips and ImageMagick read
  // it back so), and as PNG becomes 16-bit grey.
  const DecodedImage image = pattern_image(61, 37, PixelLayout::L32F);
  const std::string source = dir_.write("grey-float-source.tif", *encode_image(image, OutputCodec::Tiff, 80));
  const DecodedImage decoded = decode_ok(source);
  ASSERT_EQ(decoded.layout, PixelLayout::L32F);
  EXPECT_EQ(image_bytes(decoded), image_bytes(image));
  const LibtiffReading r = read_back(source);
  EXPECT_EQ(r.spp, 1);
  EXPECT_EQ(r.format, SAMPLEFORMAT_IEEEFP);
  EXPECT_EQ(r.samples, image_bytes(image));
  std::string vips;
  for (const char* field : {"bands", "format"}) {
    FILE* pipe = ::popen(("vipsheader -f " + std::string(field) + " '" + source + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[64] = "";
    if (std::fgets(line, sizeof line, pipe)) vips += line;
    EXPECT_EQ(::pclose(pipe), 0);
  }
  EXPECT_EQ(vips, "1\n((VipsBandFormat) VIPS_FORMAT_FLOAT)\n");
  FILE* pipe = ::popen(("identify -format '%[channels] %z %[quantum:format]' '" + source + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[64] = "";
  if (!std::fgets(line, sizeof line, pipe)) line[0] = 0;
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(std::string(line), "gray 32 floating-point");
  auto png = encode_image(decoded, OutputCodec::Png, 80);
  ASSERT_TRUE(png.has_value()) << png.error();
  EXPECT_EQ(decode_bytes(*png)->layout, PixelLayout::L16);
}

// Tiled files and planar files of compressed strips read a band at a time (a row of tiles, or one
// strip of every plane): the rows, asked for a few at a time across the bands' edges, are the bytes
// of the whole decode, with tiles clipped at the right and a short last band, also where one band
// holds most of the image. With its data spoilt, a file fails by rows in the libtiff codec that
// fails the whole decode.
TEST_F(TiffTest, BandsOfTilesOrPlanarStripsGiveTheBytesOfTheWholeDecode) {
  struct Case {
    const char* name;
    PixelLayout source;
    LibtiffLayout layout;
  };
  const std::vector<std::uint16_t> unassociated{EXTRASAMPLE_UNASSALPHA};
  const Case cases[] = {
      {"RGB, Deflate tiles of 16 on 41 x 37",
       PixelLayout::Rgb8,
       {.compression = COMPRESSION_ADOBE_DEFLATE, .tile = 16}},
      {"RGBA planes, associated alpha, LZW tiles of 16",
       PixelLayout::Rgba8,
       {.samples_per_pixel = 4,
        .planar = PLANARCONFIG_SEPARATE,
        .compression = COMPRESSION_LZW,
        .extra_samples = {EXTRASAMPLE_ASSOCALPHA},
        .tile = 16}},
      {"16-bit RGB planes, uncompressed tiles of 16",
       PixelLayout::Rgb16,
       {.bits = 16, .planar = PLANARCONFIG_SEPARATE, .tile = 16}},
      {"float grey and alpha planes, Deflate tiles of 16",
       PixelLayout::La32F,
       {.samples_per_pixel = 2,
        .bits = 32,
        .sample_format = SAMPLEFORMAT_IEEEFP,
        .photometric = PHOTOMETRIC_MINISBLACK,
        .planar = PLANARCONFIG_SEPARATE,
        .compression = COMPRESSION_ADOBE_DEFLATE,
        .extra_samples = unassociated,
        .tile = 16}},
      {"RGB planes, Deflate strips of 4",
       PixelLayout::Rgb8,
       {.planar = PLANARCONFIG_SEPARATE, .compression = COMPRESSION_ADOBE_DEFLATE, .rows_per_strip = 4}},
      {"16-bit grey min-is-white and alpha planes, LZW strips of 5",
       PixelLayout::La16,
       {.samples_per_pixel = 2,
        .bits = 16,
        .photometric = PHOTOMETRIC_MINISWHITE,
        .planar = PLANARCONFIG_SEPARATE,
        .compression = COMPRESSION_LZW,
        .extra_samples = unassociated,
        .rows_per_strip = 5}},
      {"RGB, one row of Deflate tiles of 32",
       PixelLayout::Rgb8,
       {.compression = COMPRESSION_ADOBE_DEFLATE, .tile = 32}},
      {"RGB planes, Deflate strips of 18",
       PixelLayout::Rgb8,
       {.planar = PLANARCONFIG_SEPARATE, .compression = COMPRESSION_ADOBE_DEFLATE, .rows_per_strip = 18}},
      {"RGB planes, Deflate strips of 19",
       PixelLayout::Rgb8,
       {.planar = PLANARCONFIG_SEPARATE, .compression = COMPRESSION_ADOBE_DEFLATE, .rows_per_strip = 19}},
  };
  auto open = [](const std::string& path) {
    auto input = open_image_file(path);
    EXPECT_TRUE(input && detect_format(*input));
    return Decoder::create(std::move(*input), default_decode_limits());
  };
  // Every row, asked for 1, 5 or 13 at a time; or the first failure.
  auto by_rows = [](Decoder& decoder) -> std::expected<Bytes, std::string> {
    const ImageHeader& h = decoder.header();
    const std::size_t row = std::size_t{h.width} * pixel_bytes(h.layout);
    auto rows = decoder.decode_rows();
    if (!rows) return std::unexpected(rows.error());
    Bytes out(row * h.height);
    const std::uint32_t counts[] = {1, 5, 13};
    for (std::uint32_t y = 0, i = 0; y < h.height; ++i) {
      const std::uint32_t n = std::min(counts[i % 3], h.height - y);
      if (auto ok = (*rows)(out.data() + y * row, n); !ok) return std::unexpected(ok.error());
      y += n;
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibtiffLayout layout = c.layout;
    layout.width = 41;
    layout.height = 37;
    layout.sample_format = layout.sample_format.value_or(SAMPLEFORMAT_UINT);
    layout.planar = layout.planar.value_or(PLANARCONFIG_CONTIG);
    const DecodedImage source = pattern_image(41, 37, c.source);
    Bytes file = velmora::testing::libtiff_file(layout, image_bytes(source));
    const std::string path = dir_.write("band.tif", file);
    auto decoder = open(path);
    ASSERT_TRUE(decoder) << decoder.error();
    EXPECT_TRUE(decoder->decodes_rows());
    const DecodedImage whole = decode_ok(path);
    ASSERT_EQ(whole.layout, c.source);
    const bool as_given = layout.photometric != PHOTOMETRIC_MINISWHITE &&
                          (layout.extra_samples.empty() || layout.extra_samples[0] != EXTRASAMPLE_ASSOCALPHA);
    if (as_given) {
      EXPECT_TRUE(same_pixels(whole, source));
    }
    const auto rows = by_rows(*decoder);
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(*rows, image_bytes(whole));
    // Compressed data spoilt in its last quarter (the last plane's, for planes), before the
    // directory that libtiff writes after it.
    if (layout.compression == COMPRESSION_NONE) continue;
    std::uint32_t directory = 0;
    std::memcpy(&directory, file.data() + 4, 4);
    ASSERT_LT(directory, file.size());
    std::fill(file.begin() + 8 + (directory - 8) * 3 / 4, file.begin() + directory, std::uint8_t{0xff});
    const std::string spoilt = dir_.write("band-spoilt.tif", file);
    auto spoilt_decoder = open(spoilt);
    ASSERT_TRUE(spoilt_decoder) << spoilt_decoder.error();
    const auto spoilt_whole = decode_file(spoilt, default_decode_limits());
    ASSERT_FALSE(spoilt_whole);
    const auto spoilt_rows = by_rows(*spoilt_decoder);
    ASSERT_FALSE(spoilt_rows);
    // Both fail in the same libtiff codec, whose text says how far each read got.
    auto codec_of = [](const std::string& text) {
      return text.substr(0, text.find(": ", text.find(": ") + 2));
    };
    EXPECT_EQ(codec_of(spoilt_rows.error()), codec_of(spoilt_whole.error()));
    EXPECT_NE(codec_of(spoilt_rows.error()), spoilt_rows.error());
  }
}

TEST_F(TiffTest, AnUncompressedFileCutInItsStripsSaysWhereLibtiffStopped) {
  Bytes file = stored_grey_tiff(64, 200, 16, 0);
  file.resize(file.size() - 6300);  // within the strip of rows 96 to 111
  auto image = decode_file(dir_.write("cut.tif", file), default_decode_limits());
  ASSERT_FALSE(image);
  EXPECT_NE(image.error().find("Read error at scanline 96"), std::string::npos) << image.error();
}

}  // namespace
}  // namespace velmora::engine
