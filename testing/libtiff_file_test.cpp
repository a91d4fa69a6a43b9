/*
 * Checks files made by libtiff_file by writing them to a temporary folder and opening them again
 * with libtiff. A reader collects tags and pixels into a plain struct, putting planes and tiles
 * back into interleaved order, so that a test can compare the result directly with the samples it
 * passed in. Depths below 8 bits are checked on raw scanlines instead, because the reader counts
 * in whole bytes. The remaining checks expect an exception for layouts that cannot be written.
 */
#include "testing/libtiff_file.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/temp_folder.h"

namespace velmora::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Tags and interleaved samples of a file as libtiff reads them, from strips or tiles of any plane.
struct ReadBack {
  // Zero stands for a tag that was not found; a tile_width of 0 therefore means the file is in
  // strips.
  std::uint32_t width = 0, height = 0, tile_width = 0, rows_per_strip = 0;
  std::uint16_t spp = 0, bits = 0, format = 0, photometric = 0, planar = 0, compression = 0;
  std::vector<std::uint16_t> extra;
  float x_resolution = 0;
  std::string xmp;
  Bytes samples;
};

// A file that does not open is recorded as a failure and gives the default struct, so the caller's
// comparisons run on zeros instead of on a null handle.
ReadBack read_with_libtiff(const std::string& path) {
  ReadBack r;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) {
    ADD_FAILURE() << "libtiff cannot open " << path;
    return r;
  }
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &r.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &r.height);
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &r.spp);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &r.bits);
  // The defaulted getter fills in the value the TIFF standard gives an absent tag. Layouts may
  // leave the sample format and the planar setting unset, and a plain getter would then leave 0
  // here.
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &r.format);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &r.photometric);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &r.planar);
  TIFFGetField(tif, TIFFTAG_COMPRESSION, &r.compression);
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &r.tile_width);
  TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &r.rows_per_strip);
  std::uint16_t count = 0;
  std::uint16_t* types = nullptr;
  // The array belongs to the TIFF handle, so it is copied out before TIFFClose; the XMP packet
  // below is treated the same way.
  if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &types)) r.extra.assign(types, types + count);
  TIFFGetField(tif, TIFFTAG_XRESOLUTION, &r.x_resolution);
  std::uint32_t xmp_size = 0;
  const char* xmp = nullptr;
  if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &xmp_size, &xmp)) r.xmp.assign(xmp, xmp_size);

  // Needs a depth of whole bytes: at 2 bits this would be 0 and no samples would be read.
  const std::size_t sample = r.bits / 8;
  const bool planar = r.planar == PLANARCONFIG_SEPARATE;
  // The bytes one pixel takes in a strip or tile buffer: four 16-bit samples take 8 when
  // contiguous, but 2 in each plane.
  const std::size_t stored = planar ? sample : sample * r.spp;
  r.samples.resize(std::size_t{r.width} * r.height * sample * r.spp);
  // Puts the stored bytes of pixel (x, y) of plane s where they belong among the interleaved samples.
  auto scatter = [&](std::uint32_t x, std::uint32_t y, std::uint16_t s, const std::uint8_t* from) {
    // Drops the padding of tiles that reach past the image, the counterpart of the zeros put there
    // on writing.
    if (x >= r.width || y >= r.height) return;
    std::uint8_t* pixel = r.samples.data() + (std::size_t{y} * r.width + x) * sample * r.spp;
    // A plane supplies one sample, placed s samples into the pixel; contiguous data supplies the
    // whole pixel at once.
    std::memcpy(planar ? pixel + s * sample : pixel, from, stored);
  };
  const std::uint16_t planes = planar ? r.spp : 1;
  if (r.tile_width) {
    Bytes tile(TIFFTileSize(tif));
    // Tiles are taken to be square, as libtiff_file writes them, so the width serves as the height
    // too. An image of 21 × 18 with a side of 16 has four tiles in each plane, starting at 0 and
    // 16 both ways.
    for (std::uint16_t s = 0; s < planes; ++s)
      for (std::uint32_t ty = 0; ty < r.height; ty += r.tile_width)
        for (std::uint32_t tx = 0; tx < r.width; tx += r.tile_width) {
          // EXPECT rather than ASSERT, which cannot be used in a function that returns a value;
          // reading goes on to TIFFClose after a failure.
          EXPECT_GE(TIFFReadTile(tif, tile.data(), tx, ty, 0, s), 0);
          for (std::uint32_t y = 0; y < r.tile_width; ++y)
            for (std::uint32_t x = 0; x < r.tile_width; ++x)
              scatter(tx + x, ty + y, s, tile.data() + (std::size_t{y} * r.tile_width + x) * stored);
        }
  } else {
    Bytes row(TIFFScanlineSize(tif));
    for (std::uint16_t s = 0; s < planes; ++s)
      for (std::uint32_t y = 0; y < r.height; ++y) {
        EXPECT_EQ(TIFFReadScanline(tif, row.data(), y, s), 1);
        for (std::uint32_t x = 0; x < r.width; ++x) scatter(x, y, s, row.data() + x * stored);
      }
  }
  TIFFClose(tif);
  return r;
}

// The cases cross strips and tiles with contiguous and separate planes, at 8, 16 and 32 bits.
// Their compressions are all lossless, which the exact comparison of samples at the end relies on;
// a JPEG case could not be added to this table.
TEST(LibtiffFileTest, StripsTilesPlanesAndCompressionReadBackAsAsked) {
  const struct Case {
    std::uint16_t spp, bits, format, photometric, planar, compression;
    std::uint32_t tile;
  } cases[] = {
      {1, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_NONE, 0},
      {3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, COMPRESSION_LZW, 0},
      {4, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, COMPRESSION_ADOBE_DEFLATE, 16},
      {4, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, COMPRESSION_NONE, 16},
      {3, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, COMPRESSION_LZW, 16},
      {4, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_SEPARATED, PLANARCONFIG_CONTIG, COMPRESSION_LZW, 0},
  };
  const TempFolder folder;
  for (const Case& c : cases) {
    // 21 × 18: a clipped second tile each way, and a short last strip of 5 rows.
    const LibtiffLayout layout{.width = 21,
                               .height = 18,
                               .samples_per_pixel = c.spp,
                               .bits = c.bits,
                               .sample_format = c.format,
                               .photometric = c.photometric,
                               .planar = c.planar,
                               .compression = c.compression,
                               .extra_samples = c.spp == 4 && c.photometric == PHOTOMETRIC_RGB
                                                    ? std::vector<std::uint16_t>{EXTRASAMPLE_UNASSALPHA}
                                                    : std::vector<std::uint16_t>{},
                               .tile = c.tile,
                               .rows_per_strip = 13};
    // For four 16-bit samples this is 21 · 18 · 4 · 16 / 8 = 3024 bytes.
    Bytes samples(21u * 18 * c.spp * c.bits / 8);
    // i * 31 alone repeats every 256 bytes; the slow i / 97 term shifts each repeat (byte 0 is 0,
    // byte 256 is 2), so that data moved by a whole period is noticed.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i * 31 + i / 97);
    if (c.format == SAMPLEFORMAT_IEEEFP) {
      // Floats that are numbers, so that nothing reads them as anything else.
      for (std::size_t i = 0; i < samples.size() / 4; ++i) {
        // Values run from 0 to 0.99 and repeat every 100 samples.
        const float v = static_cast<float>(i % 100) / 100.0f;
        std::memcpy(&samples[i * 4], &v, 4);
      }
    }
    // Added to every expectation, since the loop would otherwise not tell which case failed.
    const std::string name = std::to_string(c.spp) + "x" + std::to_string(c.bits) + " planar " +
                             std::to_string(c.planar) + " compression " + std::to_string(c.compression) +
                             " tile " + std::to_string(c.tile);
    const ReadBack r = read_with_libtiff(folder.write("f.tif", libtiff_file(layout, samples)));
    EXPECT_EQ(r.width, 21u) << name;
    EXPECT_EQ(r.height, 18u) << name;
    EXPECT_EQ(r.spp, c.spp) << name;
    EXPECT_EQ(r.bits, c.bits) << name;
    EXPECT_EQ(r.format, c.format) << name;
    EXPECT_EQ(r.photometric, c.photometric) << name;
    EXPECT_EQ(r.planar, c.planar) << name;
    EXPECT_EQ(r.compression, c.compression) << name;
    EXPECT_EQ(r.tile_width, c.tile) << name;
    // The layout gives 13 rows in every case, but libtiff_file passes them on only when it writes
    // strips.
    if (!c.tile) {
      EXPECT_EQ(r.rows_per_strip, 13u) << name;
    }
    // Only RGB with a fourth sample declares an extra one, its alpha. The four samples of the
    // separated case are all inks, so its list must come back empty.
    EXPECT_EQ(r.extra, layout.extra_samples) << name;
    EXPECT_EQ(r.samples, samples) << name;
  }
}

// Sample format and planar setting stay unset here, so this also covers a layout that leaves them
// to libtiff. 72.5 is the fraction 145/2, which a TIFF rational holds exactly, so the floats can
// be compared for equality.
TEST(LibtiffFileTest, ResolutionAndXmpAreWrittenWhenGiven) {
  const TempFolder folder;
  const ReadBack r =
      read_with_libtiff(folder.write("f.tif", libtiff_file({.width = 1,
                                                            .height = 1,
                                                            .samples_per_pixel = 1,
                                                            .photometric = PHOTOMETRIC_MINISBLACK,
                                                            .resolution_unit = RESUNIT_INCH,
                                                            .x_resolution = 72.5f,
                                                            .xmp = "<x:xmpmeta/>"},
                                                           Bytes{9})));
  EXPECT_EQ(r.x_resolution, 72.5f);
  EXPECT_EQ(r.xmp, "<x:xmpmeta/>");
  EXPECT_EQ(r.samples, Bytes{9});
}

// Low depths are packed from the high bit, each row and each tile row from a fresh byte; the colour
// map, orientation, fill order and byte order are written as asked.
TEST(LibtiffFileTest, LowDepthsArePackedAndPaletteTagsWritten) {
  const TempFolder folder;
  // At 2 bits each colour has 4 entries: reds are 0 to 0xFFFF, greens 1 to 4, blues 5 to 8, which
  // is why the blues are compared from index 8.
  const std::vector<std::uint16_t> map = {0, 0x1100, 0x2200, 0xFFFF, 1, 2, 3, 4, 5, 6, 7, 8};
  const LibtiffLayout layout{.width = 3,
                             .height = 2,
                             .samples_per_pixel = 1,
                             .bits = 2,
                             .photometric = PHOTOMETRIC_PALETTE,
                             .colormap = map,
                             .orientation = ORIENTATION_BOTRIGHT,
                             .fill_order = FILLORDER_LSB2MSB,
                             .big_endian = true};
  const std::string path = folder.write("p.tif", libtiff_file(layout, Bytes{1, 2, 3, 3, 0, 1}));
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  // ASSERT ends the test here, because everything below uses the handle.
  ASSERT_NE(tif, nullptr);
  EXPECT_TRUE(TIFFIsBigEndian(tif));
  std::uint16_t orientation = 0, fill = 0;
  EXPECT_EQ(TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation), 1);
  EXPECT_EQ(orientation, ORIENTATION_BOTRIGHT);
  EXPECT_EQ(TIFFGetField(tif, TIFFTAG_FILLORDER, &fill), 1);
  EXPECT_EQ(fill, FILLORDER_LSB2MSB);
  std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
  // The three pointers lead into memory of the TIFF handle, so they are compared before it is
  // closed.
  ASSERT_EQ(TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b), 1);
  EXPECT_EQ(std::vector<std::uint16_t>(r, r + 4), std::vector<std::uint16_t>(map.begin(), map.begin() + 4));
  EXPECT_EQ(std::vector<std::uint16_t>(b, b + 4), std::vector<std::uint16_t>(map.begin() + 8, map.end()));
  // libtiff gives rows in the high-bit-first order whatever the file's fill order.
  Bytes row(static_cast<std::size_t>(TIFFScanlineSize(tif)));
  // Three samples of 2 bits make 6 bits, rounded up to one byte.
  ASSERT_EQ(row.size(), 1u);
  ASSERT_EQ(TIFFReadScanline(tif, row.data(), 0, 0), 1);
  // Samples 1, 2, 3 from the high bit down, then two bits of padding.
  EXPECT_EQ(row[0], 0b01'10'11'00);
  ASSERT_EQ(TIFFReadScanline(tif, row.data(), 1, 0), 1);
  // Samples 3, 0, 1. Without the padding of the first row, this 3 would have landed in the low
  // bits of that row's byte.
  EXPECT_EQ(row[0], 0b11'00'01'00);
  TIFFClose(tif);
  // A map of 3 entries where 12 are needed. One byte is enough for the single pixel, so the throw
  // comes from the check of the map's size and not from that of the samples.
  EXPECT_THROW(libtiff_file({.width = 1,
                             .height = 1,
                             .samples_per_pixel = 1,
                             .bits = 2,
                             .photometric = PHOTOMETRIC_PALETTE,
                             .colormap = {1, 2, 3}},
                            Bytes{0}),
               std::runtime_error);
}

TEST(LibtiffFileTest, LayoutsLibtiffRefusesThrow) {
  // Too few samples, and a compression this libtiff cannot write, which would leave the file
  // uncompressed if the refusal went unnoticed.
  EXPECT_THROW(libtiff_file({.width = 2, .height = 2}, Bytes(11)), std::runtime_error);
  // Four pixels of three 8-bit samples need 12 bytes, one more than the call above gives. Here the
  // count is right, so the throw comes from the refused tag.
  EXPECT_THROW(libtiff_file({.width = 2, .height = 2, .compression = 34712}, Bytes(12)), std::runtime_error);
}

}  // namespace
}  // namespace velmora::testing
