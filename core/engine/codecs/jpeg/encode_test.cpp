// The JPEG encoder against libjpeg's own, run in the test on the same pixels: with libjpeg's tables
// and quantization its scans are libjpeg's optimize_coding files, baseline or in libjpeg's
// progressive script; with its own quantization its files are read by libjpeg, smaller at the
// same quality, and the quality means what it meant.

#include "core/engine/codecs/encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/format_codecs.h"
#include "core/engine/codecs/jpeg/chroma_detail.h"
#include "core/engine/codecs/jpeg/tables.h"
#include "core/engine/ops/convert.h"
#include "core/engine/target_size.h"
#include "testing/libjpeg_file.h"
#include "testing/limited_child.h"
#include "testing/temp_folder.h"

namespace velmora::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;
using detail::JpegScanMode;

// Photo-like content: shading in several octaves per channel, fine grain and a few hard edges.
DecodedImage photo_like(std::uint32_t width, std::uint32_t height) {
  auto hash = [](std::int64_t x, std::int64_t y, int c) {
    std::uint64_t v = static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ull ^
                      static_cast<std::uint64_t>(y) * 0xC2B2AE3D27D4EB4Full ^ (c + 1) * 0x165667B19E3779F9ull;
    v ^= v >> 29;
    v *= 0xBF58476D1CE4E5B9ull;
    v ^= v >> 32;
    return static_cast<double>(v & 0xFFFF) / 65535.0;
  };
  auto smooth = [&](double x, double y, int c) {
    const double fx = x - std::floor(x), fy = y - std::floor(y);
    const auto xi = static_cast<std::int64_t>(std::floor(x)), yi = static_cast<std::int64_t>(std::floor(y));
    const double sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
    const double top = hash(xi, yi, c) + (hash(xi + 1, yi, c) - hash(xi, yi, c)) * sx;
    const double bottom = hash(xi, yi + 1, c) + (hash(xi + 1, yi + 1, c) - hash(xi, yi + 1, c)) * sx;
    return top + (bottom - top) * sy;
  };
  DecodedImage image = make_image(width, height, PixelLayout::Rgb8);
  std::uint8_t* p = image.pixels.data();
  std::uint32_t grain = 12345;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const bool edge = (x / 23 + y / 17) % 5 == 0;
      for (int c = 0; c < 3; ++c) {
        double v = 0, amplitude = 0.5, scale = 1.0 / 40;
        for (int octave = 0; octave < 5; ++octave, amplitude *= 0.5, scale *= 2.3)
          v += amplitude * smooth(x * scale, y * scale, c * 7 + octave);
        grain = grain * 1664525u + 1013904223u;
        v = v * 220 + 15 + static_cast<int>(grain >> 29) - 4 + (edge ? 40 * (c - 1) : 0);
        *p++ = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  return image;
}

DecodedImage grey_ramp(std::uint32_t width, std::uint32_t height) {
  DecodedImage image = make_image(width, height, PixelLayout::Rgb8);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c)
        image.pixels.data()[(y * width + x) * 3 + c] = static_cast<std::uint8_t>((x + y) / 4);
    }
  }
  return image;
}

DecodedImage flat(std::uint32_t width, std::uint32_t height) {
  DecodedImage image = make_image(width, height, PixelLayout::Rgb8);
  std::fill(image.pixels.data(), image.pixels.data() + image.pixels.size(), std::uint8_t{120});
  return image;
}

// Every pixel apart: the largest coefficients, the most bits a block writes.
DecodedImage noise(std::uint32_t width, std::uint32_t height) {
  DecodedImage image = make_image(width, height, PixelLayout::Rgb8);
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    image.pixels.data()[i] = static_cast<std::uint8_t>(state >> 24);
  }
  return image;
}

struct Metadata {
  std::optional<Bytes> icc, exif;
};

using Ways = std::array<std::uint8_t, 4>;

// Our file in `mode`, with libjpeg's tables, quantization and progression unless `own`; `remake`:
// every pass from libjpeg, none from the kept blocks; `ways`: the progressive script's.
Bytes ours(const DecodedImage& image, int quality, JpegScanMode mode, const Metadata& meta = {},
           bool portable = false, bool own = false, bool remake = false, std::optional<Ways> ways = {}) {
  Bytes out;
  ByteSink sink(&out);
  // With libjpeg's tables, libjpeg's sampling of the quality; with our own, the product's.
  const bool full = quality >= 90 && (!own || detail::jpeg_chroma_has_sharp_edges(image));
  const std::uint8_t factor = full ? 1 : 2;
  auto written = detail::jpeg_encode(image, quality, {factor, factor}, meta.icc, meta.exif, sink,
                                     {mode, portable, !own, remake, ways});
  EXPECT_TRUE(written.has_value()) << written.error();
  return out;
}

// libjpeg's own file: the quality's sampling, optimal tables, progressive or not.
Bytes libjpegs(const DecodedImage& image, int quality, bool progressive, bool optimize = true,
               const Metadata& meta = {}) {
  testing::LibjpegOptions options;
  options.quality = quality;
  options.progressive = progressive;
  options.optimize = optimize;
  options.full_chroma = quality >= 90;
  if (meta.exif) {
    Bytes app1 = {'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), meta.exif->begin(), meta.exif->end());
    options.app1.push_back(app1);
  }
  if (meta.icc) options.icc = *meta.icc;
  return testing::libjpeg_file(image.width, image.height, 3, {image.pixels.data(), image.pixels.size()},
                               options);
}

TEST(JpegEncodeTest, WithLibjpegsTablesBothScanModesAreLibjpegsOwnFiles) {
  struct Case {
    std::string name;
    DecodedImage image;
    std::vector<int> qualities;
  };
  const Case cases[] = {
      {"photo 160x120", photo_like(160, 120), {1, 50, 75, 89, 90, 95, 100}},
      // Partial MCUs at the right and bottom edges, in both samplings.
      {"photo 1x1", photo_like(1, 1), {50, 95}},
      {"photo 17x9", photo_like(17, 9), {50, 95}},
      {"photo 33x47", photo_like(33, 47), {50, 95}},
      // Large enough for the counting pass to keep its blocks for the writing passes.
      {"photo 480x360", photo_like(480, 360), {75, 95}},
      // Refinement runs whose correction bits outgrow libjpeg's buffer, so the run is written early.
      {"ramp 512x512", grey_ramp(512, 512), {90, 100}},
      // More than 32,767 luma blocks in one EOB run.
      {"flat 2048x1040", flat(2048, 1040), {75}},
      // The fullest blocks, and many bytes 0xFF to stuff.
      {"noise 96x96", noise(96, 96), {95, 100}},
  };
  // Also the code that CPUs without AVX-512 run, where this one has it.
  for (const Case& c : cases) {
    for (int q : c.qualities) {
      const Bytes baseline = libjpegs(c.image, q, false), progressive = libjpegs(c.image, q, true);
      for (bool portable : {false, true}) {
        SCOPED_TRACE(c.name + " q" + std::to_string(q) + (portable ? " portable" : ""));
        EXPECT_EQ(ours(c.image, q, JpegScanMode::Baseline, {}, portable), baseline);
        EXPECT_EQ(ours(c.image, q, JpegScanMode::Progressive, {}, portable), progressive);
      }
      // The writing passes from the kept blocks and from libjpeg again write the same files.
      for (JpegScanMode mode : {JpegScanMode::Baseline, JpegScanMode::Progressive}) {
        EXPECT_EQ(ours(c.image, q, mode, {}, false, true), ours(c.image, q, mode, {}, false, true, true));
      }
    }
  }
}

// The target-size search takes a higher quality never to be coarser: every step shrinks or stays
// from one quality to the next, the DCs down to 1 at 100, and each is a baseline step.
TEST(JpegTablesTest, StepsNeverGrowWithTheQuality) {
  auto last = detail::jpeg_quality_tables(1);
  for (int q = 1; q <= 100; ++q) {
    SCOPED_TRACE(q);
    const auto tables = detail::jpeg_quality_tables(q);
    for (int t = 0; t < 2; ++t) {
      for (int n = 0; n < 64; ++n) {
        EXPECT_LE(tables[t][n], last[t][n]);
        EXPECT_GE(tables[t][n], 1);
        EXPECT_LE(tables[t][n], 255);
        if (q == 100 && n == 0) {
          EXPECT_EQ(tables[t][n], 1);
        }
      }
    }
    if (q < 89) {
      EXPECT_LT(detail::jpeg_table_quality(q), detail::jpeg_table_quality(q + 1));
    }
    // Above 89 no scale rules the tables: each quality still has to be finer than the one below.
    if (q > 89) {
      EXPECT_NE(tables, last);
    }
    last = tables;
  }
}

// The scans of the progressive script of `ways` (DC, luma, Cb, Cr), in the writer's order.
std::vector<testing::LibjpegScan> script_of(const Ways& ways) {
  struct Entry {
    int part, way;
    testing::LibjpegScan scan;
  };
  const Entry order[] = {
      {0, 0, {{0, 1, 2}, 0, 0, 0, 1}}, {0, 1, {{0, 1, 2}, 0, 0, 0, 0}}, {1, 0, {{0}, 1, 5, 0, 2}},
      {1, 1, {{0}, 1, 2, 0, 0}},       {1, 2, {{0}, 1, 20, 0, 1}},      {3, 0, {{2}, 1, 63, 0, 1}},
      {3, 1, {{2}, 1, 63, 0, 0}},      {3, 2, {{2}, 1, 2, 0, 0}},       {3, 2, {{2}, 3, 63, 0, 0}},
      {2, 0, {{1}, 1, 63, 0, 1}},      {2, 1, {{1}, 1, 63, 0, 0}},      {2, 2, {{1}, 1, 2, 0, 0}},
      {2, 2, {{1}, 3, 63, 0, 0}},      {1, 0, {{0}, 6, 63, 0, 2}},      {1, 1, {{0}, 3, 63, 0, 0}},
      {1, 2, {{0}, 21, 63, 0, 1}},     {1, 0, {{0}, 1, 63, 2, 1}},      {0, 0, {{0, 1, 2}, 0, 0, 1, 0}},
      {3, 0, {{2}, 1, 63, 1, 0}},      {2, 0, {{1}, 1, 63, 1, 0}},      {1, 0, {{0}, 1, 63, 1, 0}},
  };
  std::vector<testing::LibjpegScan> scans;
  for (const Entry& e : order) {
    // The luma refinement of bit 0 ends both ways that transform by a point.
    const bool refine0 = e.part == 1 && e.scan.ah == 1;
    if (ways[e.part] == e.way || (refine0 && ways[1] == 2)) scans.push_back(e.scan);
  }
  return scans;
}

// Every way to code each part of a progressive frame is libjpeg's own: the progressive file of a
// script is byte for byte what libjpeg writes from the same blocks (our baseline file) in that
// script with optimal tables, in both samplings, with partial MCUs, EOB runs longer than a symbol
// holds, refinements whose correction bits are written early and the fullest blocks.
TEST(JpegEncodeTest, EveryProgressiveScriptIsLibjpegsOwnForTheSameBlocks) {
  struct Case {
    std::string name;
    DecodedImage image;
    std::vector<int> qualities;
  };
  const Case cases[] = {
      {"photo 160x120", photo_like(160, 120), {30, 75, 95}},
      {"photo 33x47", photo_like(33, 47), {50, 95}},
      {"ramp 512x512", grey_ramp(512, 512), {90}},
      {"flat 2048x1040", flat(2048, 1040), {75}},
      {"noise 96x96", noise(96, 96), {95, 100}},
  };
  // Each way of each part at least once, some next to libjpeg's ways of the others.
  const Ways scripts[] = {{1, 1, 1, 1}, {1, 2, 2, 2}, {0, 2, 1, 2}, {0, 1, 2, 0}};
  for (const Case& c : cases) {
    for (int q : c.qualities) {
      const Bytes baseline = ours(c.image, q, JpegScanMode::Baseline, {}, false, true);
      for (const Ways& ways : scripts) {
        const Bytes theirs = testing::libjpeg_transcoded(baseline, script_of(ways));
        for (bool portable : {false, true}) {
          SCOPED_TRACE(c.name + " q" + std::to_string(q) + " ways " + std::to_string(ways[0]) +
                       std::to_string(ways[1]) + std::to_string(ways[2]) + std::to_string(ways[3]) +
                       (portable ? " portable" : ""));
          EXPECT_EQ(ours(c.image, q, JpegScanMode::Progressive, {}, portable, true, false, ways), theirs);
        }
      }
    }
  }
}

// Through encode_image, as every output is made: the smaller of our two modes, a file libjpeg
// reads, baseline-compatible where it is baseline (SOF0, 8-bit tables), 4:2:0 below 90 and from
// 90 on all but the noise, whose colour changes sharply at every pixel, and count_encoded_bytes its
// length; on the photo, no larger than libjpeg's own smaller file at that quality.
TEST(JpegEncodeTest, TheProductsFileIsTheSmallerModeAndLibjpegReadsIt) {
  struct Case {
    std::string name;
    DecodedImage image;
    bool full_chroma;  // from 90
  };
  // On noise the two modes come so close that the other is counted too before one is chosen.
  const Case cases[] = {{"photo 16x16", photo_like(16, 16), false},
                        {"photo 200x150", photo_like(200, 150), false},
                        {"flat 64x64", flat(64, 64), false},
                        {"noise 256x256", noise(256, 256), true}};
  bool saw_baseline = false, saw_progressive = false;
  for (const Case& c : cases) {
    for (int q : {30, 75, 89, 90, 95, 100}) {
      SCOPED_TRACE(c.name + " q" + std::to_string(q));
      const Bytes written = *encode_image(c.image, OutputCodec::Jpeg, static_cast<std::uint8_t>(q));
      const Bytes baseline = ours(c.image, q, JpegScanMode::Baseline, {}, false, true);
      const Bytes progressive = ours(c.image, q, JpegScanMode::Progressive, {}, false, true);
      EXPECT_TRUE(written == baseline || written == progressive);
      EXPECT_LE(written.size(), std::min(baseline.size(), progressive.size()));
      // Noise has no look to keep: our finer chroma tables may spend more on it.
      if (c.name.starts_with("photo")) {
        const std::size_t theirs =
            std::min(libjpegs(c.image, q, false).size(), libjpegs(c.image, q, true).size());
        EXPECT_LE(written.size(), theirs);
      }
      saw_baseline |= written == baseline;
      saw_progressive |= written == progressive && written != baseline;
      EXPECT_EQ(testing::jpeg_luma_sampling(written), q >= 90 && c.full_chroma ? 0x11 : 0x22);
      if (written == baseline) {
        // SOF0, and every DQT segment of 8-bit steps.
        std::size_t i = 2;
        bool sof0 = false;
        while (i + 4 < written.size() && written[i + 1] != 0xDA) {
          sof0 |= written[i + 1] == 0xC0;
          if (written[i + 1] == 0xDB) {
            EXPECT_EQ(written[i + 4] >> 4, 0);
          }
          i += 2 + (written[i + 2] << 8 | written[i + 3]);
        }
        EXPECT_TRUE(sof0);
      }
      auto decoded = decode_bytes(written);
      ASSERT_TRUE(decoded.has_value()) << decoded.error();
      EXPECT_EQ(decoded->width, c.image.width);
      EXPECT_EQ(*count_encoded_bytes(c.image, OutputCodec::Jpeg, static_cast<std::uint8_t>(q)),
                written.size());
    }
  }
  // Both ways are taken: baseline for the small and flat pictures, progressive for the photo.
  EXPECT_TRUE(saw_baseline);
  EXPECT_TRUE(saw_progressive);
}

// The EXIF and ICC segments go where libjpeg puts them; a profile of two APP2 segments makes more
// than the encoder's 64 KiB output buffer before the first scan.
TEST(JpegEncodeTest, MetadataSegmentsAreLibjpegsToo) {
  const DecodedImage image = photo_like(120, 80);
  Metadata meta;
  meta.exif = Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  meta.icc = Bytes(70000);
  for (std::size_t i = 0; i < meta.icc->size(); ++i) (*meta.icc)[i] = static_cast<std::uint8_t>(i * 7);
  std::copy_n("RGB ", 4,
              meta.icc->begin() + 16);  // the colour space of the pixels, as a profile's header names it
  for (int q : {80, 95}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(ours(image, q, JpegScanMode::Progressive, meta), libjpegs(image, q, true, true, meta));
    EXPECT_EQ(ours(image, q, JpegScanMode::Baseline, meta), libjpegs(image, q, false, true, meta));
    // The product's file: the same segments before its frame.
    const Bytes written =
        *encode_with_metadata(OutputCodec::Jpeg, meta.icc, meta.exif, image, static_cast<std::uint8_t>(q));
    const Bytes theirs = libjpegs(image, q, false, true, meta);
    auto frame = [](const Bytes& jpeg) {
      std::size_t i = 2;
      while (i + 4 < jpeg.size() && jpeg[i + 1] != 0xDB) i += 2 + (jpeg[i + 2] << 8 | jpeg[i + 3]);
      return i;
    };
    ASSERT_EQ(frame(written), frame(theirs));
    EXPECT_TRUE(std::equal(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(frame(written)),
                           theirs.begin()));
  }
}

// Beyond the image the encoder needs little more than the file it writes (6 MiB for this noise at
// quality 100, where keeping every block until the scans were written took over 30), and it lays
// the whole file out in memory before it hands it over; when that memory is not there (25 MiB for
// the larger noise), the encoding fails with the engine's text.
TEST(JpegEncodeTest, TheEncoderNeedsAboutTheFilesMemoryAndSaysWhenItIsNotThere) {
  auto encode = [](const DecodedImage& image) {
    return [&image]() -> std::string {
      auto bytes = encode_image(image, OutputCodec::Jpeg, 100);
      return bytes ? "written" : bytes.error();
    };
  };
  const DecodedImage image = noise(1500, 1500);
  EXPECT_EQ(testing::run_in_limited_child(std::uint64_t{16} << 20, 60, encode(image)), "written");
  const DecodedImage larger = noise(3000, 3000);
  EXPECT_EQ(testing::run_in_limited_child(std::uint64_t{4} << 20, 60, encode(larger)),
            "Memory limit exceeded");
}

// SSIM of the luma of two RGB images of one size: 7 × 7 windows at every pixel, as the usual
// implementations compute it for 8-bit samples.
double luma_ssim(const DecodedImage& a, const DecodedImage& b) {
  const std::uint32_t w = a.width, h = a.height;
  auto luma = [](const DecodedImage& image) {
    std::vector<double> y(static_cast<std::size_t>(image.width) * image.height);
    for (std::size_t i = 0; i < y.size(); ++i) {
      const std::uint8_t* p = image.pixels.data() + i * 3;
      y[i] = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
    }
    return y;
  };
  const std::vector<double> x = luma(a), y = luma(b);
  const double c1 = 6.5025, c2 = 58.5225;  // (0.01 × 255)², (0.03 × 255)²
  double sum = 0;
  std::size_t windows = 0;
  for (std::uint32_t r = 0; r + 7 <= h; ++r) {
    for (std::uint32_t c = 0; c + 7 <= w; ++c) {
      double mx = 0, my = 0, xx = 0, yy = 0, xy = 0;
      for (std::uint32_t i = 0; i < 7; ++i) {
        for (std::uint32_t j = 0; j < 7; ++j) {
          const double u = x[(r + i) * w + c + j], v = y[(r + i) * w + c + j];
          mx += u, my += v, xx += u * u, yy += v * v, xy += u * v;
        }
      }
      const double n = 49;
      mx /= n, my /= n;
      const double vx = (xx / n - mx * mx) * n / (n - 1), vy = (yy / n - my * my) * n / (n - 1);
      const double cov = (xy / n - mx * my) * n / (n - 1);
      sum += (2 * mx * my + c1) * (2 * cov + c2) / ((mx * mx + my * my + c1) * (vx + vy + c2));
      ++windows;
    }
  }
  return sum / static_cast<double>(windows);
}

// butteraugli's 3-norm distance of `jpeg` from `reference` (a PNG), by butteraugli_main.
double butteraugli(const std::string& reference, const std::string& jpeg) {
  const std::string command = "butteraugli_main '" + reference + "' '" + jpeg + "' --pnorm 3 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  pclose(pipe);
  const std::size_t at = out.find("3-norm:");
  return at == std::string::npos ? -1 : std::stod(out.substr(at + 7));
}

// On real photos (skimage's), at each quality our file is smaller than libjpeg's best at that
// quality (its smaller mode: the file this encoder wrote before it had tables and quantization of
// its own), and the quality keeps its look: butteraugli within 5% of libjpeg's file over the photos
// at each quality, within 10% on each.
TEST(JpegQualityTest, SmallerFilesAtTheQualitysOwnLook) {
  const std::string folder = "/usr/lib/python3/dist-packages/skimage/data/";
  velmora::testing::TempFolder work;
  const int qualities[] = {50, 75, 85, 89};
  std::array<double, 4> ratio_sums{};
  const char* const names[] = {"astronaut.png", "chelsea.png", "coffee.png"};
  for (const char* name : names) {
    auto photo = decode_file(folder + name, DecodeLimits{});
    ASSERT_TRUE(photo.has_value()) << name << ": " << photo.error();
    const DecodedImage image = convert_layout(*photo, PixelLayout::Rgb8);
    const std::string reference = work.write(std::string(name), *encode_image(image, OutputCodec::Png, 0));
    for (std::size_t i = 0; i < 4; ++i) {
      const int q = qualities[i];
      SCOPED_TRACE(std::string(name) + " q" + std::to_string(q));
      const Bytes written = *encode_image(image, OutputCodec::Jpeg, static_cast<std::uint8_t>(q));
      const Bytes b = libjpegs(image, q, false), p = libjpegs(image, q, true);
      const Bytes& theirs = b.size() <= p.size() ? b : p;
      EXPECT_LT(static_cast<double>(written.size()), 0.97 * static_cast<double>(theirs.size()));
      const double ours_distance = butteraugli(reference, work.write("ours.jpg", written));
      const double their_distance = butteraugli(reference, work.write("theirs.jpg", theirs));
      ASSERT_GT(their_distance, 0);
      ratio_sums[i] += ours_distance / their_distance;
      EXPECT_GT(ours_distance, 0.9 * their_distance);
      EXPECT_LT(ours_distance, 1.1 * their_distance);
    }
  }
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE("q" + std::to_string(qualities[i]));
    const double mean = ratio_sums[i] / std::size(names);
    EXPECT_GT(mean, 0.95);
    EXPECT_LT(mean, 1.05);
  }
}

// Trellis quantization (off in the product) against each coefficient rounded on its own, at the
// same quality on real photos: the files are 2% smaller at least (3-8% measured) for a butteraugli
// distance at most 15% larger (3-12%), and they are the same bytes whichever pass makes the blocks
// and on every CPU, though its cost model learns from the blocks as they come.
TEST(JpegQualityTest, TrellisSavesBytesAtAboutTheSameLook) {
  const std::string folder = "/usr/lib/python3/dist-packages/skimage/data/";
  velmora::testing::TempFolder work;
  for (const char* name : {"astronaut.png", "chelsea.png", "coffee.png"}) {
    auto photo = decode_file(folder + name, DecodeLimits{});
    ASSERT_TRUE(photo.has_value()) << name << ": " << photo.error();
    const DecodedImage image = convert_layout(*photo, PixelLayout::Rgb8);
    const std::string reference = work.write(std::string(name), *encode_image(image, OutputCodec::Png, 0));
    for (int q : {50, 80, 95}) {
      SCOPED_TRACE(std::string(name) + " q" + std::to_string(q));
      auto encode = [&](bool trellis, bool portable, bool remake) {
        Bytes out;
        ByteSink sink(&out);
        detail::JpegScanChoice choice;
        choice.portable = portable;
        choice.remake_blocks = remake;
        choice.trellis = trellis;
        EXPECT_TRUE(detail::jpeg_encode(image, q, {2, 2}, std::nullopt, std::nullopt, sink, choice));
        return out;
      };
      const Bytes plain = encode(false, false, false), trellis = encode(true, false, false);
      EXPECT_EQ(encode(true, true, true), trellis);
      EXPECT_LT(static_cast<double>(trellis.size()), 0.98 * static_cast<double>(plain.size()));
      const double plain_distance = butteraugli(reference, work.write("plain.jpg", plain));
      const double trellis_distance = butteraugli(reference, work.write("trellis.jpg", trellis));
      ASSERT_GT(plain_distance, 0);
      EXPECT_LT(trellis_distance, 1.15 * plain_distance);
      ASSERT_TRUE(decode_bytes(trellis).has_value());
    }
  }
}

// Black text on white, as a font renderer smooths it: strokes about 1.3 pixels wide at fractional
// places, their edges grey by coverage.
DecodedImage text_like(std::uint32_t width, std::uint32_t height) {
  DecodedImage image = make_image(width, height, PixelLayout::Rgb8);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t line = y % 18, glyph = x / 7;
      double ink = 0;
      if (line >= 4 && line < 14) {
        // Two stems a glyph, placed by the glyph, and a bar on some lines.
        for (double stem : {1.3 + 0.37 * (glyph % 3), 4.1 + 0.29 * (glyph % 4)}) {
          const double d = std::fabs(static_cast<double>(x % 7) + 0.5 - stem);
          ink = std::max(ink, std::clamp(1.15 - d, 0.0, 1.0));
        }
        if ((line == 4 || line == 9) && glyph % 2 == 0) ink = std::max(ink, 0.85);
      }
      const auto v = static_cast<std::uint8_t>(std::lround(255 * (1 - ink)));
      std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 3;
      p[0] = p[1] = p[2] = v;
    }
  }
  return image;
}

// The bytes at which a file of `image` reaches `ssim` on luma, along qualities 20 to 98 of
// `encode`, between the two qualities around it (log-linear); 0 when it is not reached.
template <typename Encode>
double bytes_at_ssim(const DecodedImage& image, double ssim, Encode encode) {
  double last_bytes = 0, last_ssim = 0;
  for (int q = 20; q <= 98; q += 6) {
    const Bytes file = encode(q);
    const double s = luma_ssim(image, *decode_bytes(file));
    const double bytes = static_cast<double>(file.size());
    if (s >= ssim) {
      if (last_bytes == 0) return bytes;
      const double f = (ssim - last_ssim) / (s - last_ssim);
      return std::exp(std::log(last_bytes) + f * (std::log(bytes) - std::log(last_bytes)));
    }
    last_bytes = bytes;
    last_ssim = s;
  }
  return 0;
}

// On black and white text the encoder lets the clamped samples overshoot rather than ring: at the
// same structural similarity its files are a tenth smaller than libjpeg's.
TEST(JpegQualityTest, TextOnFlatGroundRingsLessInFewerBytes) {
  const DecodedImage image = text_like(256, 128);
  for (double ssim : {0.95, 0.97, 0.98}) {
    SCOPED_TRACE(ssim);
    const double ours = bytes_at_ssim(image, ssim, [&](int q) {
      return *encode_image(image, OutputCodec::Jpeg, static_cast<std::uint8_t>(q));
    });
    const double theirs = bytes_at_ssim(image, ssim, [&](int q) {
      const Bytes b = libjpegs(image, q, false), p = libjpegs(image, q, true);
      return b.size() <= p.size() ? b : p;
    });
    ASSERT_GT(ours, 0);
    ASSERT_GT(theirs, 0);
    EXPECT_LT(ours, 0.9 * theirs);
  }
}

// The text in blue on white: ink takes the colour, the ground stays white.
DecodedImage coloured(const DecodedImage& text) {
  DecodedImage image = text;
  constexpr std::uint8_t kInk[3] = {0x0b, 0x57, 0xd0};
  std::uint8_t* const p = image.pixels.data();
  for (std::size_t i = 0; i < image.pixels.size(); i += 3) {
    const double ink = 1 - p[i] / 255.0;
    for (int c = 0; c < 3; ++c)
      p[i + c] = static_cast<std::uint8_t>(std::lround(255 - ink * (255 - kInk[c])));
  }
  return image;
}

// The mean squared error of Cb and Cr between two RGB images of one size.
double chroma_error(const DecodedImage& a, const DecodedImage& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.pixels.size(); i += 3) {
    auto cb = [](const std::uint8_t* p) { return -0.168736 * p[0] - 0.331264 * p[1] + 0.5 * p[2]; };
    auto cr = [](const std::uint8_t* p) { return 0.5 * p[0] - 0.418688 * p[1] - 0.081312 * p[2]; };
    const std::uint8_t *pa = a.pixels.data() + i, *pb = b.pixels.data() + i;
    const double dcb = cb(pa) - cb(pb), dcr = cr(pa) - cr(pb);
    sum += dcb * dcb + dcr * dcr;
  }
  return sum / static_cast<double>(a.pixels.size() / 3);
}

// From 90 up the sampling is the image's, one for every quality there and for the target-size
// search: a photo and grey text keep their chroma halved, which on the photo saves more than an
// eighth of the file, while coloured text keeps every chroma sample, without which its colour runs
// over the ground (twice the chroma error at least).
TEST(JpegEncodeTest, FromNinetyPhotosHalveTheirChromaAndColouredTextKeepsItWhole) {
  auto photo = decode_file("/usr/lib/python3/dist-packages/skimage/data/astronaut.png", DecodeLimits{});
  ASSERT_TRUE(photo.has_value()) << photo.error();
  struct Case {
    std::string name;
    DecodedImage image;
    bool full_chroma;
  };
  const Case cases[] = {{"photo", convert_layout(*photo, PixelLayout::Rgb8), false},
                        {"grey text", text_like(256, 128), false},
                        {"coloured text", coloured(text_like(256, 128)), true}};
  for (const Case& c : cases) {
    for (int q : {89, 90, 95, 100}) {
      SCOPED_TRACE(c.name + " q" + std::to_string(q));
      const Bytes written = *encode_image(c.image, OutputCodec::Jpeg, static_cast<std::uint8_t>(q));
      EXPECT_EQ(testing::jpeg_luma_sampling(written), q >= 90 && c.full_chroma ? 0x11 : 0x22);
      ASSERT_TRUE(decode_bytes(written).has_value());
    }
    SCOPED_TRACE(c.name);
    // The other sampling pinned at 95.
    const Bytes chosen = *encode_image(c.image, OutputCodec::Jpeg, 95);
    Bytes other;
    ByteSink sink(&other);
    const std::uint8_t factor = c.full_chroma ? 2 : 1;
    ASSERT_TRUE(detail::jpeg_encode(c.image, 95, {factor, factor}, std::nullopt, std::nullopt, sink));
    if (!c.full_chroma && c.name == "photo") {
      EXPECT_GT(static_cast<double>(other.size()), 1.15 * static_cast<double>(chosen.size()));
    }
    if (c.full_chroma) {
      EXPECT_LT(2 * chroma_error(c.image, *decode_bytes(chosen)),
                chroma_error(c.image, *decode_bytes(other)));
    }
    // The search from 100 for the size of the file at 95 finds it, in the image's own sampling.
    const Bytes fitted = *encode_to_target_size(c.image, OutputCodec::Jpeg, 100, chosen.size());
    EXPECT_EQ(fitted, chosen);
    EXPECT_EQ(testing::jpeg_luma_sampling(fitted), c.full_chroma ? 0x11 : 0x22);
  }
}

}  // namespace
}  // namespace velmora::engine
