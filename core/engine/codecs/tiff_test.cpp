// TIFF layouts that common tools write: associated alpha, planar samples and 16-bit CMYK. The files
// are written with libtiff itself; the expected pixels are the known source samples or libtiff's own
// reading.

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/codecs/decoder.h"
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
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  std::vector<std::uint32_t> raster(std::size_t{w} * h);
  EXPECT_EQ(TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0), 1);
  TIFFClose(tif);
  Bytes out;
  for (std::uint32_t v : raster)
    out.insert(out.end(), {static_cast<std::uint8_t>(TIFFGetR(v)), static_cast<std::uint8_t>(TIFFGetG(v)),
                           static_cast<std::uint8_t>(TIFFGetB(v)), static_cast<std::uint8_t>(TIFFGetA(v))});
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

TEST_F(TiffTest, AssociatedAlphaThroughTheRgbaInterfaceIsUndoneToo) {
  // A fifth, unspecified sample sends RGB with alpha through libtiff's RGBA interface, which hands
  // associated alpha on as stored.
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
  // Grey float with alpha has no layout of its own: planar or not, it becomes RGBA float.
  for (std::uint16_t planar : {PLANARCONFIG_CONTIG, PLANARCONFIG_SEPARATE}) {
    const LibtiffLayout layout{.width = 2,
                               .height = 1,
                               .samples_per_pixel = 2,
                               .bits = 32,
                               .sample_format = SAMPLEFORMAT_IEEEFP,
                               .photometric = PHOTOMETRIC_MINISBLACK,
                               .planar = planar,
                               .extra_samples = {EXTRASAMPLE_UNASSALPHA}};
    const DecodedImage image =
        decode_ok(write_tiff(dir_.path() + "/grey-float.tif", layout,
                             sample_bytes_of(std::vector<float>{0.25f, 1.0f, 0.5f, 0.0f})));
    EXPECT_EQ(image.layout, PixelLayout::Rgba32F);
    EXPECT_EQ(image_bytes(image),
              sample_bytes_of(std::vector<float>{0.25f, 0.25f, 0.25f, 1.0f, 0.5f, 0.5f, 0.5f, 0.0f}));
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
  const Bytes expected = libtiff_rgba(eight);
  EXPECT_EQ(image_bytes(decode_ok(eight)), expected);
  LibtiffLayout planar8 = layout;
  planar8.planar = PLANARCONFIG_SEPARATE;
  EXPECT_EQ(image_bytes(decode_ok(write_tiff(dir_.path() + "/cmyk8-planar.tif", planar8, ink8))), expected);
  // No cyan, full magenta, no yellow, no black.
  EXPECT_EQ(Bytes(expected.begin(), expected.begin() + 4), (Bytes{255, 0, 255, 255}));
  layout.bits = 16;
  for (std::uint16_t planar : {PLANARCONFIG_CONTIG, PLANARCONFIG_SEPARATE}) {
    for (std::uint16_t compression : {COMPRESSION_NONE, COMPRESSION_LZW}) {
      layout.planar = planar;
      layout.compression = compression;
      const std::string name = std::string("cmyk16") + compression_name(compression) +
                               (planar == PLANARCONFIG_SEPARATE ? "-planar" : "");
      const DecodedImage image =
          decode_ok(write_tiff(dir_.path() + "/" + name + ".tif", layout, sample_bytes_of(ink16)));
      EXPECT_EQ(image.layout, PixelLayout::Rgba8) << name;
      EXPECT_EQ(image_bytes(image), expected) << name;
    }
  }
}

}  // namespace
}  // namespace velmora::engine
