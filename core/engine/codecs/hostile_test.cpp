// Hostile and broken files: each must end in an error text (or a correct image where the damage is
// in a part the decoder skips), never in a crash, a hang or a huge allocation.

#include <gtest/gtest.h>
#include <malloc.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/codecs/tiff_directory.h"
#include "core/engine/lossless.h"
#include "core/engine/messages.h"
#include "core/engine/ops/resample.h"
#include "core/engine/render.h"
#include "core/engine/test_images.h"
#include "testing/libjpeg_file.h"
#include "testing/libpng_file.h"
#include "testing/libtiff_file.h"
#include "testing/limited_child.h"
#include "testing/temp_folder.h"

namespace velmora::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::be32_bytes;
using testing::png_chunk;
using velmora::testing::run_in_limited_child;

// What a decoder allocates beyond its budget must be refused, not tried: the cases below run in a
// child whose address space may grow by this much only, so an unchecked allocation fails the test
// instead of taking the machine's memory.
constexpr std::uint64_t kHeadroom = std::uint64_t{384} << 20;
constexpr unsigned kChildSeconds = 60;
// memoryMb 64 over 4 workers.
const DecodeLimits kSmallBudget{30000, 30000, 4 << 20};

const DecodeLimits kRenderLimits{30000, 30000, 536870912};

Bytes encoded(OutputCodec codec) {
  return *encode_image(testing::pattern_image(64, 48, PixelLayout::Rgba8), codec, 90);
}

std::string decode_error(const Bytes& bytes, const DecodeLimits& limits = kRenderLimits) {
  auto image = decode_bytes(bytes, limits);
  return image ? std::string() : image.error();
}

// A PNG of 8-bit samples made by hand, CRCs included; colour type 6 is RGBA, 0 grey.
Bytes png_with_ihdr(std::uint32_t w, std::uint32_t h, std::vector<Bytes> extra_chunks,
                    std::uint8_t color_type = 6) {
  Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr = be32_bytes(w);
  const Bytes hb = be32_bytes(h);
  ihdr.insert(ihdr.end(), hb.begin(), hb.end());
  ihdr.insert(ihdr.end(), {8, color_type, 0, 0, 0});
  const Bytes c = png_chunk("IHDR", ihdr);
  file.insert(file.end(), c.begin(), c.end());
  for (const Bytes& chunk : extra_chunks) file.insert(file.end(), chunk.begin(), chunk.end());
  return file;
}

// A zlib stream of n zero bytes, made without holding them.
Bytes zlib_of_zeros(std::size_t n) {
  z_stream zs{};
  deflateInit(&zs, 9);
  const Bytes block(1 << 20, 0);
  Bytes out;
  std::uint8_t buffer[65536];
  for (std::size_t left = n;;) {
    const std::size_t take = std::min(left, block.size());
    zs.next_in = const_cast<Bytef*>(block.data());
    zs.avail_in = static_cast<uInt>(take);
    left -= take;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      zs.next_out = buffer;
      zs.avail_out = sizeof buffer;
      rc = deflate(&zs, flush);
      out.insert(out.end(), buffer, buffer + (sizeof buffer - zs.avail_out));
    } while (zs.avail_out == 0);
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&zs);
  return out;
}

TEST(HostileTest, TruncatedFilesOfEveryFormatFail) {
  for (OutputCodec codec : {OutputCodec::Png, OutputCodec::Jpeg, OutputCodec::WebP, OutputCodec::Tiff}) {
    const Bytes full = encoded(codec);
    ASSERT_EQ(decode_error(full), "");
    for (std::size_t keep : {full.size() / 2, full.size() * 9 / 10, std::size_t{20}}) {
      Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(keep));
      EXPECT_NE(decode_error(cut), "") << "codec " << static_cast<int>(codec) << " cut at " << keep;
    }
  }
}

TEST(HostileTest, CorruptHeadersFail) {
  Bytes png = encoded(OutputCodec::Png);
  png[29] ^= 0xFF;  // IHDR CRC
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x04, 0x12, 0x34, 0xFF, 0xD9};
  Bytes webp = {'R', 'I', 'F', 'F', 40,  0, 0, 0, 'W', 'E',  'B',
                'P', 'V', 'P', '8', 'L', 5, 0, 0, 0,   0x11, 0x22};
  Bytes tiff = {'I', 'I', 42, 0, 0xF0, 0xFF, 0xFF, 0x0F};  // IFD far beyond the end
  for (const Bytes* bytes : {&png, &jpeg, &webp, &tiff}) {
    const std::string error = decode_error(*bytes);
    EXPECT_NE(error, "");
    EXPECT_NE(error.find("Format error decoding"), std::string::npos) << error;
  }
}

TEST(HostileTest, HugeDimensionsInASmallFileAreRefusedFromTheHeader) {
  const Bytes png =
      png_with_ihdr(65535, 65535, {png_chunk("IDAT", zlib_of_zeros(16)), png_chunk("IEND", {})});
  EXPECT_EQ(decode_error(png), "Image size exceeds limit");
  EXPECT_EQ(decode_error(png, default_decode_limits()), "Memory limit exceeded");

  // TIFF: an IFD claiming 65535 × 65535 RGB with one tiny strip.
  Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](std::uint16_t v) {
    tiff.insert(tiff.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
  };
  auto u32 = [&](std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  };
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
    u16(tag);
    u16(type);
    u32(1);
    if (type == 3) {
      u16(static_cast<std::uint16_t>(value));
      u16(0);
    } else {
      u32(value);
    }
  };
  u16(8);
  entry(256, 4, 65535);  // width
  entry(257, 4, 65535);  // length
  entry(258, 3, 8);
  entry(262, 3, 1);  // min-is-black
  entry(273, 4, 8);  // strip offset
  entry(277, 3, 1);
  entry(278, 4, 65535);
  entry(279, 4, 4);
  u32(0);
  EXPECT_EQ(decode_error(tiff), "Image size exceeds limit");
  EXPECT_EQ(decode_error(tiff, default_decode_limits()), "Memory limit exceeded");

  // WebP: a lossless header of 16384 × 16384 RGB (805 MB of pixels) and nothing else.
  const std::uint32_t bits = (16383u) | (16383u << 14);
  Bytes webp = {'R',
                'I',
                'F',
                'F',
                26,
                0,
                0,
                0,
                'W',
                'E',
                'B',
                'P',
                'V',
                'P',
                '8',
                'L',
                10,
                0,
                0,
                0,
                0x2f,
                static_cast<std::uint8_t>(bits),
                static_cast<std::uint8_t>(bits >> 8),
                static_cast<std::uint8_t>(bits >> 16),
                static_cast<std::uint8_t>(bits >> 24),
                0,
                0,
                0,
                0,
                0};
  EXPECT_EQ(decode_error(webp), "Memory limit exceeded");

  // JPEG: a baseline frame header of 60000 × 60000 three-component samples.
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xC0, 0, 17,   8, 0xEA, 0x60, 0xEA, 0x60,
                3,    1,    0x22, 0,    2, 0x11, 0, 3,    0x11, 0};
  const Bytes small = encoded(OutputCodec::Jpeg);
  // Borrow tables and scan from a real file so that the header parses completely.
  std::size_t sos = 2;
  while (!(small[sos] == 0xFF && small[sos + 1] == 0xDA)) ++sos;
  Bytes tables;
  for (std::size_t p = 2; p < sos;) {
    const std::size_t len = static_cast<std::size_t>(small[p + 2] << 8 | small[p + 3]) + 2;
    if (small[p + 1] == 0xDB || small[p + 1] == 0xC4)
      tables.insert(tables.end(), small.begin() + p, small.begin() + p + len);
    p += len;
  }
  jpeg.insert(jpeg.begin() + 2, tables.begin(), tables.end());
  jpeg.insert(jpeg.end(), small.begin() + sos, small.end());
  EXPECT_EQ(decode_error(jpeg), "Image size exceeds limit");
  EXPECT_EQ(decode_error(jpeg, default_decode_limits()), "Memory limit exceeded");
}

// A progressive JPEG whose first scan is repeated thousands of times: libjpeg would decode each
// one; the scan limit stops it.
// An RGB image written by libjpeg as a progressive JPEG, with chroma subsampled (4:2:0, the
// library's default) or at full resolution (4:4:4).
Bytes libjpeg_progressive(const DecodedImage& image, bool full_chroma) {
  velmora::testing::LibjpegOptions options;
  options.progressive = true;
  options.full_chroma = full_chroma;
  return velmora::testing::libjpeg_file(image.width, image.height, 3,
                                        std::span(image.pixels.data(), image.pixels.size()), options);
}

TEST(HostileTest, ProgressiveScanBombIsStopped) {
  const Bytes progressive = libjpeg_progressive(testing::pattern_image(32, 32, PixelLayout::Rgb8), false);
  ASSERT_EQ(decode_error(progressive), "");

  // The first scan: from its SOS marker to the next marker that is not a stuffed byte or restart.
  std::size_t start = 2;
  while (!(progressive[start] == 0xFF && progressive[start + 1] == 0xDA)) ++start;
  std::size_t end = start + 2 + (progressive[start + 2] << 8 | progressive[start + 3]);
  while (!(progressive[end] == 0xFF && progressive[end + 1] != 0 &&
           !(progressive[end + 1] >= 0xD0 && progressive[end + 1] <= 0xD7))) {
    ++end;
  }
  Bytes bomb(progressive.begin(), progressive.begin() + static_cast<std::ptrdiff_t>(end));
  for (int i = 0; i < 5000; ++i)
    bomb.insert(bomb.end(), progressive.begin() + start, progressive.begin() + end);
  bomb.insert(bomb.end(), {0xFF, 0xD9});
  EXPECT_EQ(decode_error(bomb), "Format error decoding Jpeg: too many scans in a progressive image");
}

TEST(HostileTest, HugeCompressedChunksAreSkippedByPixelsAndRefusedByMetadata) {
  const Bytes good = encoded(OutputCodec::Png);
  const Bytes bomb = zlib_of_zeros(std::size_t{64} << 20);  // 64 MiB of zeros in ~64 KB
  Bytes iccp = {'b', 'o', 'm', 'b', 0, 0};
  iccp.insert(iccp.end(), bomb.begin(), bomb.end());
  Bytes ztxt = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
  ztxt.insert(ztxt.end(), bomb.begin(), bomb.end());
  for (const auto& [type, data] : {std::pair{"iCCP", iccp}, std::pair{"zTXt", ztxt}}) {
    Bytes file(good.begin(), good.begin() + 33);
    const Bytes chunk = png_chunk(type, data);
    file.insert(file.end(), chunk.begin(), chunk.end());
    file.insert(file.end(), good.begin() + 33, good.end());
    auto image = decode_bytes(file, kRenderLimits);
    ASSERT_TRUE(image.has_value()) << type << ": " << image.error();
    EXPECT_TRUE(same_pixels(*image, *decode_bytes(good))) << type;
    ImageInput input = image_input_from_span(file);
    ASSERT_TRUE(detect_format(input).has_value());
    auto decoder = Decoder::create(std::move(input), kRenderLimits);
    ASSERT_TRUE(decoder.has_value());
    auto meta = decoder->metadata();
    if (std::string(type) == "iCCP") {
      ASSERT_FALSE(meta.has_value());
      EXPECT_EQ(meta.error(), kIccProfileLargerThanLimit);
    } else {
      ASSERT_TRUE(meta.has_value());
      EXPECT_FALSE(meta->icc_profile);
    }
  }
}

TEST(HostileTest, ChunkLengthsBeyondTheFileFail) {
  const Bytes png = png_with_ihdr(4, 4, {Bytes{0x7F, 0xFF, 0xFF, 0xF0, 'z', 'T', 'X', 't', 1, 2, 3}});
  EXPECT_NE(decode_error(png), "");
  ImageInput input = image_input_from_span(png);
  ASSERT_TRUE(detect_format(input).has_value());
  auto decoder = Decoder::create(std::move(input), kRenderLimits);
  if (decoder) {
    auto meta = decoder->metadata();
    EXPECT_FALSE(meta.has_value());
  }
}

// An RGB image written by libpng itself, interlaced (Adam7) or not, with a text chunk before its
// image data when `comment` is given.
Bytes libpng_file(const DecodedImage& image, bool interlaced, const char* comment = nullptr) {
  velmora::testing::LibpngLayout layout{
      .width = image.width, .height = image.height, .interlaced = interlaced};
  if (comment) layout.texts.emplace_back("Comment", comment);
  return velmora::testing::libpng_file(layout, std::span(image.pixels.data(), image.pixels.size()));
}

TEST(HostileTest, PngCutBeforeItsImageDataIsReportedAsTruncated) {
  const Bytes full = libpng_file(testing::solid_image(4, 4, PixelLayout::Rgb8, {0, 0, 0}), false,
                                 "written before the image data");
  const std::string truncated = "Missing data in the file; the file is truncated";
  std::size_t idat = 0;
  for (std::size_t i = 8; i + 8 <= full.size();
       i += 12 + (full[i] << 24 | full[i + 1] << 16 | full[i + 2] << 8 | full[i + 3])) {
    if (std::memcmp(&full[i + 4], "IDAT", 4) == 0) {
      idat = i;
      break;
    }
  }
  ASSERT_GT(idat, 33u);  // signature, IHDR, then the text chunk
  velmora::testing::TempFolder dir;
  Pipeline lossless;
  lossless.losslessOptimize = true;
  // In the signature, after it, inside IHDR, after it, inside the text chunk, before and inside the
  // image data's chunk header: the header read fails, in every mode, with the optimiser's own text.
  for (std::size_t keep :
       {std::size_t{5}, std::size_t{8}, std::size_t{20}, std::size_t{33}, std::size_t{40}, idat, idat + 6}) {
    const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(keep));
    ImageInput input = image_input_from_span(cut);
    input.format = ImageFormat::Png;
    auto decoder = Decoder::create(std::move(input), kRenderLimits);
    ASSERT_FALSE(decoder.has_value()) << keep;
    EXPECT_EQ(decoder.error(), truncated) << keep;
    auto optimised = optimize_lossless(dir.write("cut.png", cut), lossless);
    ASSERT_FALSE(optimised.has_value()) << keep;
    EXPECT_EQ(optimised.error(), truncated) << keep;
  }
  // Cut inside the image data, the header is read and decoding the pixels fails as before.
  const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(idat + 10));
  EXPECT_EQ(decode_error(cut), "Format error decoding Png: Unexpected end of file");
}

// Where a file is refused ("create: ", from its header; "decode: ", while its pixels are read) and
// with what text, or the size it decoded to.
std::string create_and_decode(const Bytes& bytes, const DecodeLimits& limits) {
  ImageInput input = image_input_from_span(bytes);
  if (auto d = detect_format(input); !d) return "detect: " + d.error();
  auto decoder = Decoder::create(std::move(input), limits);
  if (!decoder) return "create: " + decoder.error();
  auto image = decoder->decode();
  if (!image) return "decode: " + image.error();
  return "decoded " + std::to_string(image->width) + "x" + std::to_string(image->height);
}

std::string limited_create_and_decode(const Bytes& bytes, const DecodeLimits& limits) {
  auto text =
      run_in_limited_child(kHeadroom, kChildSeconds, [&] { return create_and_decode(bytes, limits); });
  return text ? *text : "child: " + text.error();
}

TEST(HostileTest, TiffTilesAndStripsAreCheckedAgainstTheBudget) {
  using testing::LyingTiff;
  struct Case {
    const char* name;
    LyingTiff header;
    const char* expected;
  };
  const Case cases[] = {
      {"grey tile 4096 x 4096 (16 MiB)",
       {.tile_width = 4096, .tile_length = 4096},
       "create: Memory limit exceeded"},
      {"grey tile 32768 x 32768 (1 GiB)",
       {.tile_width = 32768, .tile_length = 32768},
       "create: Memory limit exceeded"},
      {"grey tile 65536 x 65536 (4 GiB)",
       {.tile_width = 65536, .tile_length = 65536},
       "create: Memory limit exceeded"},
      {"16-bit RGB tile 16384 x 16384",
       {.tile_width = 16384, .tile_length = 16384, .samples = 3, .bits = 16, .photometric = 2},
       "create: Memory limit exceeded"},
      {"palette tile 32768 x 32768 (libtiff's RGBA reader)",
       {.tile_width = 32768, .tile_length = 32768, .photometric = 3},
       "create: Memory limit exceeded"},
      {"separate RGB planes, tiles 16384 x 16384",
       {.tile_width = 16384, .tile_length = 16384, .samples = 3, .photometric = 2, .separate_planes = true},
       "create: Memory limit exceeded"},
      {"tile 4294967280 x 4294967280 (the size overflows)",
       {.tile_width = 0xFFFFFFF0, .tile_length = 0xFFFFFFF0},
       "create: Format error decoding Tiff: TIFFReadDirectory: Cannot handle zero number of tiles"},
      {"rows per strip far above the height", {.rows_per_strip = 0xFFFFFFFF}, "decoded 16x16"},
      {"tile 16 x 16 as declared", {.tile_width = 16, .tile_length = 16}, "decoded 16x16"},
  };
  for (const Case& c : cases) {
    const Bytes file = testing::lying_tiff(c.header);
    EXPECT_LT(file.size(), 4096u) << c.name;
    EXPECT_EQ(limited_create_and_decode(file, kSmallBudget), c.expected) << c.name;
  }
}

// Rows go one at a time into the image: a header of one pixel by 64 Mi rows (64 MiB of pixels, the
// whole budget) gets no table of row pointers eight times that, so it fails on its missing data;
// interlaced files still come out whole.
TEST(HostileTest, PngRowsTakeNoMemoryBeyondThePixels) {
  const Bytes tall =
      png_with_ihdr(1, 64 << 20, {png_chunk("IDAT", zlib_of_zeros(1000)), png_chunk("IEND", {})}, 0);
  EXPECT_EQ(limited_create_and_decode(tall, DecodeLimits{std::nullopt, std::nullopt, 64 << 20}),
            "decode: Format error decoding Png: Not enough image data");
  const DecodedImage image = testing::pattern_image(37, 23, PixelLayout::Rgb8);
  for (bool interlaced : {false, true}) {
    auto decoded = decode_bytes(libpng_file(image, interlaced));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_TRUE(same_pixels(*decoded, image)) << interlaced;
  }
}

// A lossless WebP of one colour written by libwebp, with an ICC chunk of `icc_bytes` before the
// image when not 0.
Bytes libwebp_lossless(std::uint32_t width, std::uint32_t height, std::size_t icc_bytes = 0) {
  const Bytes rgb(std::size_t{width} * height * 3, 90);
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeLosslessRGB(rgb.data(), static_cast<int>(width),
                                                 static_cast<int>(height), static_cast<int>(width * 3), &out);
  Bytes file(out, out + size);
  WebPFree(out);
  if (icc_bytes == 0) return file;
  const WebPData bitstream{file.data(), file.size()};
  WebPMux* mux = WebPMuxCreate(&bitstream, 1);
  const Bytes icc(icc_bytes, 7);
  const WebPData chunk{icc.data(), icc.size()};
  WebPMuxSetChunk(mux, "ICCP", &chunk, 1);
  WebPData assembled;
  WebPDataInit(&assembled);
  WebPMuxAssemble(mux, &assembled);
  Bytes with_icc(assembled.bytes, assembled.bytes + assembled.size);
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);
  return with_icc;
}

// libwebp decodes a lossless image through a working image of 32-bit words, more than the 3 bytes
// per pixel of RGB: that buffer is held to the budget too, from the header when the image's chunk is
// among its first bytes, else before decoding.
TEST(HostileTest, WebPLosslessWorkingImageIsCheckedAgainstTheBudget) {
  const Bytes real = libwebp_lossless(2048, 2048);  // 12 MiB of RGB, 16 MiB of ARGB words
  Bytes lying = libwebp_lossless(64, 48);
  ASSERT_EQ(std::string(lying.begin() + 12, lying.begin() + 16), "VP8L");
  // Width and height less one in 14 bits each, then the alpha hint and version bits kept.
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= std::uint32_t{lying[21 + i]} << (8 * i);
  bits = (bits & 0xF0000000u) | 11999u | 11999u << 14;  // 12000 x 12000: 412 MiB RGB, 549 MiB ARGB
  for (int i = 0; i < 4; ++i) lying[21 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  struct Case {
    const char* name;
    Bytes file;
    std::uint64_t budget;
    const char* expected;
  };
  const Case cases[] = {
      {"2048 x 2048 under 14 MiB", real, 14 << 20, "create: Memory limit exceeded"},
      {"2048 x 2048 under 16 MiB", real, 16 << 20, "decoded 2048x2048"},
      {"2048 x 2048 after an 8 KiB ICC chunk, under 14 MiB", libwebp_lossless(2048, 2048, 8192), 14 << 20,
       "decode: Memory limit exceeded"},
      {"header patched to 12000 x 12000, under 512 MiB", lying, 512 << 20, "create: Memory limit exceeded"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(limited_create_and_decode(c.file, DecodeLimits{std::nullopt, std::nullopt, c.budget}),
              c.expected)
        << c.name;
  }
}

// A progressive file keeps every coefficient of the image while its scans come in: 2 bytes per
// sample, 6 per pixel at 4:4:4 against the 3 of the RGB pixels. libjpeg holds that to the budget
// (its own memory limit), and the refusal reads as the budget's.
TEST(HostileTest, JpegCoefficientMemoryIsCheckedAgainstTheBudget) {
  const Bytes real =
      libjpeg_progressive(testing::solid_image(2048, 2048, PixelLayout::Rgb8, {40, 90, 200}), true);
  // A small file whose frame header says 9000 x 9000: 232 MiB of RGB, 464 MiB of coefficients.
  Bytes lying = libjpeg_progressive(testing::pattern_image(64, 48, PixelLayout::Rgb8), true);
  std::size_t sof = 2;
  while (!(lying[sof] == 0xFF && lying[sof + 1] == 0xC2)) ++sof;
  for (std::size_t at : {sof + 5, sof + 7}) {
    lying[at] = 9000 >> 8;
    lying[at + 1] = 9000 & 0xFF;
  }
  struct Case {
    const char* name;
    const Bytes* file;
    std::uint64_t budget;
    const char* expected;
  };
  const Case cases[] = {
      {"2048 x 2048 under 16 MiB", &real, 16 << 20, "decode: Memory limit exceeded"},
      {"2048 x 2048 under 32 MiB", &real, 32 << 20, "decoded 2048x2048"},
      {"header patched to 9000 x 9000, under 256 MiB", &lying, 256 << 20, "decode: Memory limit exceeded"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(limited_create_and_decode(*c.file, DecodeLimits{30000, 30000, c.budget}), c.expected) << c.name;
  }
}

// Patches the 32-bit little-endian value at `at`.
void put_le32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// ICC and EXIF blocks whose declared length is far beyond the file: reading the metadata (as the
// export does, with no pixel limits) fails or skips the block without allocating what it declares.
TEST(HostileTest, MetadataBlocksLongerThanTheFileAreNotAllocated) {
  // TIFF: libtiff writes the profile, then its entry's count is raised to 2 GiB.
  Bytes tiff = testing::lying_tiff({.icc_profile = Bytes(100, 7)});
  const std::uint32_t ifd = tiff[4] | tiff[5] << 8 | tiff[6] << 16 | std::uint32_t{tiff[7]} << 24;
  const std::size_t entries = tiff[ifd] | tiff[ifd + 1] << 8;
  bool patched = false;
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t at = ifd + 2 + 12 * i;
    if ((tiff[at] | tiff[at + 1] << 8) == TIFFTAG_ICCPROFILE) {
      put_le32(tiff, at + 4, 0x7FFFFFF0);
      patched = true;
    }
  }
  ASSERT_TRUE(patched);
  // WebP and PNG written by their libraries, then a chunk after the image that says 2 GiB, which
  // the header read never reaches.
  const Bytes lying_chunk_tail = {0xF0, 0xFF, 0xFF, 0x7F, 'M', 'M', 0, 42};
  Bytes webp = libwebp_lossless(16, 16);
  webp.insert(webp.end(), {'E', 'X', 'I', 'F'});
  webp.insert(webp.end(), lying_chunk_tail.begin(), lying_chunk_tail.end());
  put_le32(webp, 4, static_cast<std::uint32_t>(webp.size() - 8));
  Bytes png = libpng_file(testing::solid_image(4, 4, PixelLayout::Rgb8, {1, 2, 3}), false);
  png.resize(png.size() - 12);  // IEND
  png.insert(png.end(), {0x7F, 0xFF, 0xFF, 0xF0, 'e', 'X', 'I', 'f', 'M', 'M', 0, 42});
  struct Case {
    const char* name;
    const Bytes* file;
    const char* expected;
  };
  const Case cases[] = {
      {"tiff", &tiff, "no ICC profile, no EXIF block"},  // libtiff drops the entry
      {"webp", &webp, "Format error decoding WebP: Unexpected end of file"},
      {"png", &png, "Format error decoding Png: Unexpected end of file"},
  };
  for (const auto& [name, file, expected] : cases) {
    auto outcome = run_in_limited_child(kHeadroom, kChildSeconds, [&]() -> std::string {
      ImageInput input = image_input_from_span(*file);
      if (auto d = detect_format(input); !d) return d.error();
      auto decoder = Decoder::create(std::move(input), DecodeLimits{});
      if (!decoder) return "create: " + decoder.error();
      auto meta = decoder->metadata();
      if (!meta) return meta.error();
      return std::string(meta->icc_profile ? "an ICC profile" : "no ICC profile") +
             (meta->exif ? ", an EXIF block" : ", no EXIF block");
    });
    EXPECT_EQ(outcome ? *outcome : "child: " + outcome.error(), expected) << name;
  }
}

// A TIFF put together byte by byte: classic or BigTIFF, in either byte order, one directory.
class TiffBytes {
 public:
  TiffBytes(bool big_endian, bool big_tiff) : big_endian_(big_endian), big_tiff_(big_tiff) {
    bytes_ = {static_cast<std::uint8_t>(big_endian ? 'M' : 'I'),
              static_cast<std::uint8_t>(big_endian ? 'M' : 'I')};
    put(big_tiff ? 43 : 42, 2);
    if (big_tiff) {
      put(8, 2);  // bytes of an offset
      put(0, 2);
    }
    directory_at_ = bytes_.size();
    put(0, word());  // the directory's offset, filled in by finish()
  }
  // Appends data and gives its offset.
  std::uint64_t append(const Bytes& data) {
    const std::uint64_t at = bytes_.size();
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return at;
  }
  std::uint64_t append_filled(std::size_t size, std::uint8_t value) {
    const std::uint64_t at = bytes_.size();
    bytes_.resize(bytes_.size() + size, value);
    return at;
  }
  // 32-bit values in the file's byte order.
  Bytes longs(std::initializer_list<std::uint32_t> values) const {
    Bytes out;
    for (std::uint32_t v : values) put_to(out, v, 4);
    return out;
  }
  // Two 16-bit values as the value field of an entry holds them.
  std::uint64_t shorts(std::uint16_t first, std::uint16_t second) const {
    return big_endian_ ? (big_tiff_ ? std::uint64_t{first} << 48 | std::uint64_t{second} << 32
                                    : std::uint64_t{first} << 16 | second)
                       : std::uint64_t{second} << 16 | first;
  }
  // An entry whose value is `value` itself (one SHORT or LONG), the value field as a whole (see
  // shorts()) or the offset of its values.
  void entry(std::uint16_t tag, std::uint16_t type, std::uint64_t count, std::uint64_t value) {
    entries_.push_back({tag, type, count, value});
  }
  // Writes the directory, entries in tag order, and points the header at it.
  Bytes finish() {
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    if (bytes_.size() % 2) bytes_.push_back(0);
    const std::uint64_t at = bytes_.size();
    put(entries_.size(), big_tiff_ ? 8 : 2);
    for (const Entry& e : entries_) {
      put(e.tag, 2);
      put(e.type, 2);
      put(e.count, word());
      // One SHORT or LONG sits at the start of the value field, in the file's byte order.
      if ((e.type == 3 || e.type == 4) && e.count == 1) {
        const int size = e.type == 3 ? 2 : 4;
        put(e.value, size);
        put(0, word() - size);
      } else {
        put(e.value, word());
      }
    }
    put(0, word());  // no further directory
    for (int i = 0; i < word(); ++i) {
      const int shift = 8 * (big_endian_ ? word() - 1 - i : i);
      bytes_[directory_at_ + i] = static_cast<std::uint8_t>(at >> shift);
    }
    return std::move(bytes_);
  }

 private:
  struct Entry {
    std::uint16_t tag, type;
    std::uint64_t count, value;
  };
  int word() const { return big_tiff_ ? 8 : 4; }
  void put_to(Bytes& out, std::uint64_t v, int size) const {
    for (int i = 0; i < size; ++i)
      out.push_back(static_cast<std::uint8_t>(v >> (8 * (big_endian_ ? size - 1 - i : i))));
  }
  void put(std::uint64_t v, int size) { put_to(bytes_, v, size); }

  bool big_endian_, big_tiff_;
  Bytes bytes_;
  std::size_t directory_at_ = 0;
  std::vector<Entry> entries_;
};

// A 64 × 64 grey TIFF whose directory also has `tags` private tags, each of `count` bytes at the
// offset of one block of `block` bytes, so that the file is little more than the block.
Bytes tiff_with_private_tags(bool big_endian, bool big_tiff, int tags, std::uint64_t count,
                             std::size_t block) {
  TiffBytes t(big_endian, big_tiff);
  Bytes pixels(64 * 64);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  const std::uint64_t strip = t.append(pixels);
  const std::uint64_t data = t.append_filled(block, 0x5A);
  t.entry(256, 3, 1, 64);
  t.entry(257, 3, 1, 64);
  t.entry(258, 3, 1, 8);
  t.entry(259, 3, 1, 1);
  t.entry(262, 3, 1, 1);
  t.entry(273, 4, 1, strip);
  t.entry(277, 3, 1, 1);
  t.entry(278, 3, 1, 64);
  t.entry(279, 4, 1, pixels.size());
  for (int i = 0; i < tags; ++i) t.entry(static_cast<std::uint16_t>(65000 + i), 7, count, data);
  return t.finish();
}

// libtiff reads every tag of the directory when it opens a file, each within the single-allocation
// limit: a 15 MiB file whose 40 tags all point at its one 15 MiB block would make it hold 600 MiB.
// The tag data is added up from the directory first and refused past half the budget (half the
// default budget when there is none, as for import, inspection headers and metadata): the decoder
// is made from the sides the directory states, and its decode fails, so that the file is an image
// that fails rather than none.
TEST(HostileTest, TiffTagDataIsBoundedBeforeLibtiffReadsTheDirectory) {
  constexpr std::size_t kBlock = 15 << 20;
  const DecodeLimits budget16{30000, 30000, 16 << 20};
  const DecodeLimits budget64{30000, 30000, 64 << 20};
  for (bool big_endian : {false, true}) {
    for (bool big_tiff : {false, true}) {
      const std::string name = std::string(big_endian ? "MM" : "II") + (big_tiff ? " BigTIFF" : " classic");
      const Bytes forty = tiff_with_private_tags(big_endian, big_tiff, 40, kBlock, kBlock);
      ByteSource source = ByteSource::from_span(forty);
      auto counted = detail::tiff_tag_data_bytes(source);
      ASSERT_TRUE(counted.has_value()) << name;
      EXPECT_GE(*counted, 40 * std::uint64_t{kBlock}) << name;
      EXPECT_LT(*counted, 40 * std::uint64_t{kBlock} + 256) << name;
      EXPECT_EQ(limited_create_and_decode(forty, budget16), "decode: Memory limit exceeded") << name;
      EXPECT_EQ(limited_create_and_decode(forty, DecodeLimits{}), "decode: Memory limit exceeded") << name;
      // One such tag is within half of a 64 MiB budget, and the same layout decodes.
      const Bytes one = tiff_with_private_tags(big_endian, big_tiff, 1, kBlock, kBlock);
      EXPECT_EQ(limited_create_and_decode(one, budget64), "decoded 64x64") << name;
      EXPECT_EQ(limited_create_and_decode(one, budget16), "decode: Memory limit exceeded") << name;
      // A count far beyond the end costs only what the file holds after the offset.
      const Bytes beyond = tiff_with_private_tags(big_endian, big_tiff, 1, std::uint64_t{1} << 31, 1 << 20);
      ByteSource beyond_source = ByteSource::from_span(beyond);
      auto clamped = detail::tiff_tag_data_bytes(beyond_source);
      ASSERT_TRUE(clamped.has_value()) << name;
      EXPECT_LT(*clamped, (std::uint64_t{1} << 20) + 4096) << name;
      EXPECT_EQ(limited_create_and_decode(beyond, budget16), "decoded 64x64") << name;
    }
  }
}

// A 4096 × 2048 grey and alpha TIFF in two planes of one uncompressed strip each: its pixels take
// the whole 16 MiB budget. Grey is x + y, alpha x ^ y.
constexpr std::uint32_t kPlanarWidth = 4096, kPlanarHeight = 2048;
constexpr std::uint64_t kPlanarBudget = 16 << 20;

std::uint8_t planar_grey(std::uint32_t x, std::uint32_t y) {
  return static_cast<std::uint8_t>(x + y);
}
std::uint8_t planar_alpha(std::uint32_t x, std::uint32_t y) {
  return static_cast<std::uint8_t>(x ^ y);
}

Bytes planar_grey_alpha_tiff() {
  TiffBytes t(false, false);
  Bytes plane(std::size_t{kPlanarWidth} * kPlanarHeight);
  for (std::uint32_t y = 0; y < kPlanarHeight; ++y)
    for (std::uint32_t x = 0; x < kPlanarWidth; ++x)
      plane[std::size_t{y} * kPlanarWidth + x] = planar_grey(x, y);
  const std::uint64_t grey = t.append(plane);
  for (std::uint32_t y = 0; y < kPlanarHeight; ++y)
    for (std::uint32_t x = 0; x < kPlanarWidth; ++x)
      plane[std::size_t{y} * kPlanarWidth + x] = planar_alpha(x, y);
  const std::uint64_t alpha = t.append(plane);
  const std::uint64_t offsets =
      t.append(t.longs({static_cast<std::uint32_t>(grey), static_cast<std::uint32_t>(alpha)}));
  const std::uint64_t counts =
      t.append(t.longs({kPlanarWidth * kPlanarHeight, kPlanarWidth * kPlanarHeight}));
  t.entry(256, 3, 1, kPlanarWidth);
  t.entry(257, 3, 1, kPlanarHeight);
  t.entry(258, 3, 2, t.shorts(8, 8));  // two values, held in the entry
  t.entry(259, 3, 1, 1);
  t.entry(262, 3, 1, 1);
  t.entry(273, 4, 2, offsets);
  t.entry(277, 3, 1, 2);
  t.entry(278, 3, 1, kPlanarHeight);
  t.entry(279, 4, 2, counts);
  t.entry(284, 3, 1, 2);  // planes
  t.entry(338, 3, 1, 2);  // unassociated alpha
  return t.finish();
}

// A TIFF at the whole 16 MiB budget written by libtiff: grey and alpha in 8 bits (the planar
// file's pixels), RGBA in 8 bits or RGBA in 16 bits, each as wide as the grey one and as tall as
// its 16 MiB allow.
struct BudgetKind {
  const char* name;
  std::uint16_t channels, bits;
  std::uint32_t height;
};
constexpr BudgetKind kBudgetKinds[] = {{"grey+alpha", 2, 8, kPlanarHeight},
                                       {"RGBA", 4, 8, kPlanarHeight / 2},
                                       {"16-bit RGBA", 4, 16, kPlanarHeight / 4}};

struct BudgetLayout {
  const char* name;
  std::uint16_t compression, planar;
  std::uint32_t tile;
};
constexpr BudgetLayout kBudgetLayouts[] = {
    {"contiguous", COMPRESSION_NONE, PLANARCONFIG_CONTIG, 0},
    {"contiguous, Deflate", COMPRESSION_ADOBE_DEFLATE, PLANARCONFIG_CONTIG, 0},
    {"planar, Deflate", COMPRESSION_ADOBE_DEFLATE, PLANARCONFIG_SEPARATE, 0},
    {"tiled, Deflate", COMPRESSION_ADOBE_DEFLATE, PLANARCONFIG_CONTIG, 256},
};

Bytes budget_tiff(const BudgetKind& kind, const BudgetLayout& layout) {
  const std::size_t pixels = std::size_t{kPlanarWidth} * kind.height;
  Bytes samples(pixels * kind.channels * (kind.bits / 8));
  std::uint16_t* wide = reinterpret_cast<std::uint16_t*>(samples.data());
  for (std::uint32_t y = 0, i = 0; y < kind.height; ++y) {
    for (std::uint32_t x = 0; x < kPlanarWidth; ++x) {
      const std::uint8_t grey = planar_grey(x, y), alpha = planar_alpha(x, y);
      const std::uint8_t pixel[4] = {grey, kind.channels == 2 ? alpha : static_cast<std::uint8_t>(y),
                                     static_cast<std::uint8_t>(x), alpha};
      for (std::uint16_t c = 0; c < kind.channels; ++c, ++i) {
        if (kind.bits == 8) {
          samples[i] = pixel[c];
        } else {
          wide[i] = static_cast<std::uint16_t>(pixel[c] * 257 + (x & 0xff));
        }
      }
    }
  }
  return velmora::testing::libtiff_file(
      {.width = kPlanarWidth,
       .height = kind.height,
       .samples_per_pixel = kind.channels,
       .bits = kind.bits,
       .photometric =
           kind.channels == 2 ? std::uint16_t{PHOTOMETRIC_MINISBLACK} : std::uint16_t{PHOTOMETRIC_RGB},
       .planar = layout.planar,
       .compression = layout.compression,
       .extra_samples = {EXTRASAMPLE_UNASSALPHA},
       .tile = layout.tile,
       .rows_per_strip = layout.tile ? std::nullopt : std::optional<std::uint32_t>(64)},
      samples);
}

// Decoding holds the image and one row beside it, not a second interleaved copy of the image or
// libtiff's copy of a plane.
TEST(HostileTest, PlanarTiffDecodesWithinOneAndAHalfBudgets) {
  const Bytes file = planar_grey_alpha_tiff();
  auto text = run_in_limited_child(kPlanarBudget * 3 / 2, kChildSeconds, [&]() -> std::string {
    auto image = decode_bytes(file, DecodeLimits{30000, 30000, kPlanarBudget});
    if (!image) return image.error();
    if (image->layout != PixelLayout::La8) return "another layout";
    const std::uint8_t* p = image->pixels.data();
    for (std::uint32_t y = 0; y < kPlanarHeight; ++y)
      for (std::uint32_t x = 0; x < kPlanarWidth; ++x, p += 2)
        if (p[0] != planar_grey(x, y) || p[1] != planar_alpha(x, y))
          return "another pixel at " + std::to_string(x) + ", " + std::to_string(y);
    return "decoded";
  });
  EXPECT_EQ(text ? *text : "child: " + text.error(), "decoded");
}

// What a worker does with a TIFF whose pixels are the whole budget (memoryMb 64, one worker), in
// every layout and in grey and alpha, RGBA and 16-bit RGBA: fitted into 16 (every output row then
// reads some 770 input rows) or 1920 (its colour weighed by alpha) and encoded, or kept at its size
// and encoded, as it is or widened to RGBA with its metadata. Each stays within one and a half
// budgets and 8 MiB besides. (WebP is left out: within that bound libwebp's lossless encoder runs
// out of memory on the fitted 1920 x 960 image itself, after the render; lossy with its lossless
// alpha fits in two budgets.)
TEST(HostileTest, TiffAtTheBudgetRendersWithinOneAndAHalfBudgetsInEveryLayout) {
  struct File {
    std::string name;
    Bytes bytes;
    std::uint32_t height;
    bool every_step;
  };
  // Large blocks mapped and unmapped whole, so that the children cannot reuse the heap this
  // process freed while it wrote the files, which their limit would not count.
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  std::vector<File> files;
  files.push_back({"grey+alpha, planar, one strip a plane", planar_grey_alpha_tiff(), kPlanarHeight, true});
  for (const BudgetKind& kind : kBudgetKinds)
    for (const BudgetLayout& layout : kBudgetLayouts)
      files.push_back({std::string(kind.name) + ", " + layout.name, budget_tiff(kind, layout), kind.height,
                       kind.channels == 2});
  struct Step {
    const char* name;
    std::uint32_t fit;  // 0: kept at its size
    OutputCodec codec;
    bool metadata;  // as the export encodes when it keeps the source's metadata
    bool every_file;
  };
  const Step steps[] = {
      {"fit 16, PNG", 16, OutputCodec::Png, false, true},
      {"fit 1920, PNG", 1920, OutputCodec::Png, false, true},
      {"fit 1920, JPEG", 1920, OutputCodec::Jpeg, false, false},
      {"fit 1920, TIFF", 1920, OutputCodec::Tiff, false, false},
      {"whole, TIFF", 0, OutputCodec::Tiff, false, false},
      {"whole, TIFF kept metadata", 0, OutputCodec::Tiff, true, false},
  };
  for (const File& file : files) {
    for (const Step& step : steps) {
      if (!step.every_file && !file.every_step) continue;
      const FitSize size = step.fit ? fit_inside(kPlanarWidth, file.height, step.fit, step.fit)
                                    : FitSize{kPlanarWidth, file.height};
      auto text =
          run_in_limited_child(kPlanarBudget * 3 / 2 + (8 << 20), kChildSeconds, [&]() -> std::string {
            Pipeline p;
            p.format = "png";
            p.quality = 80;
            p.maxWidth = step.fit ? step.fit : 30000;
            p.maxHeight = step.fit ? step.fit : 30000;
            p.resize = step.fit != 0;
            p.workers = 1;
            p.runtime = RuntimeOptions{};
            p.runtime->memoryMb = 64;
            auto image = render_image_bytes(file.bytes, p);
            if (!image) return image.error();
            auto bytes = step.metadata
                             ? encode_with_metadata(step.codec, std::nullopt, std::nullopt, *image, 80)
                             : encode_image(*image, step.codec, 80);
            if (!bytes) return bytes.error();
            return std::to_string(image->width) + "x" + std::to_string(image->height);
          });
      EXPECT_EQ(text ? *text : "child: " + text.error(),
                std::to_string(size.width) + "x" + std::to_string(size.height))
          << file.name << ", " << step.name;
    }
  }
}
}  // namespace
}  // namespace velmora::engine
