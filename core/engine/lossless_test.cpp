#include "core/engine/lossless.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on
#include <gtest/gtest.h>

#include "core/engine/codecs/byte_sink.h"
#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/codecs/format_codecs.h"
#include "core/engine/export_fixtures.h"
#include "core/engine/lossless_jpeg.h"
#include "core/engine/test_images.h"
#include "core/png_optimiser/testing/log_capture.h"
#include "testing/temp_folder.h"

namespace velmora::engine {
namespace {

using testing::Bytes;

Pipeline lossless_pipeline(bool strip = false) {
  Pipeline p = testing::export_pipeline("/unused");
  p.losslessOptimize = true;
  p.stripMetadata = strip;
  return p;
}

ImageMetadata metadata_of(const Bytes& bytes) {
  ImageInput input = image_input_from_bytes(bytes);
  EXPECT_TRUE(detect_format(input).has_value());
  auto decoder = Decoder::create(std::move(input), DecodeLimits{});
  EXPECT_TRUE(decoder.has_value());
  return decoder ? decoder->metadata().value_or(ImageMetadata{}) : ImageMetadata{};
}

// The same coefficients written with arithmetic coding, which beats any Huffman table; markers kept.
Bytes arithmetic_coded(const Bytes& jpeg) {
  jpeg_decompress_struct d{};
  jpeg_compress_struct c{};
  jpeg_error_mgr de{}, ce{};
  d.err = jpeg_std_error(&de);
  c.err = jpeg_std_error(&ce);
  jpeg_create_decompress(&d);
  jpeg_create_compress(&c);
  jpeg_mem_src(&d, jpeg.data(), jpeg.size());
  for (int n = 1; n < 16; ++n) jpeg_save_markers(&d, JPEG_APP0 + n, 0xFFFF);
  jpeg_read_header(&d, TRUE);
  jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&d);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  jpeg_copy_critical_parameters(&d, &c);
  c.arith_code = TRUE;
  jpeg_write_coefficients(&c, coefficients);
  for (jpeg_saved_marker_ptr m = d.marker_list; m; m = m->next)
    jpeg_write_marker(&c, m->marker, m->data, m->data_length);
  jpeg_finish_compress(&c);
  Bytes result(out, out + size);
  std::free(out);
  jpeg_destroy_compress(&c);
  jpeg_destroy_decompress(&d);
  return result;
}

// A small RGB JPEG with its chroma halved as given.
Bytes sampled_jpeg(ChromaSampling sampling) {
  Bytes out;
  ByteSink sink(&out);
  auto done = detail::jpeg_encode(testing::pattern_image(32, 32, PixelLayout::Rgb8), 90, sampling,
                                  std::nullopt, std::nullopt, sink);
  EXPECT_TRUE(done.has_value());
  return out;
}

class LosslessTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const Bytes& bytes) { return dir_.write(name, bytes); }
  std::string error_of(const std::string& path, const Pipeline& p) {
    auto result = optimize_lossless(path, p);
    return result ? "(ok)" : result.error();
  }
  velmora::testing::TempFolder dir_;
};

TEST_F(LosslessTest, PixelChangingSettingsAreRefused) {
  const std::string src = write("photo.jpg", testing::jpeg_bytes(32, 32));
  const std::function<void(Pipeline&)> refusing[] = {
      [](Pipeline& p) { p.resize = true; },           [](Pipeline& p) { p.crop = true; },
      [](Pipeline& p) { p.rotation = 90; },           [](Pipeline& p) { p.brightness = -1; },
      [](Pipeline& p) { p.contrast = 0.5f; },         [](Pipeline& p) { p.sharpen = 0.1f; },
      [](Pipeline& p) { p.watermarkPath = "w.png"; },
  };
  for (const auto& set : refusing) {
    Pipeline p = lossless_pipeline();
    set(p);
    EXPECT_EQ(error_of(src, p), "Tryb bezstratny wymaga wyłączenia resize i kadrowania");
  }
  // These neither refuse nor take effect.
  Pipeline p = lossless_pipeline();
  p.flipHorizontal = true;
  p.aiMarker = true;
  p.gamma = 2.0f;
  p.sharpen = -1.0f;
  auto result = optimize_lossless(src, p);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(same_pixels(*decode_bytes(*result), *decode_file(src, default_decode_limits())));
}

TEST_F(LosslessTest, BudgetsAndFormats) {
  auto sparse = [&](const std::string& name, off_t size) {
    const std::string path = dir_.path() + "/" + name;
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  };
  const std::string cases[][2] = {
      {sparse("huge.png", 150'000'000), "Plik przekracza budżet optymalizacji 128 MB"},
      {write("wide.png", testing::png_header_only(5000, 4000)),
       "Obraz przekracza budżet optymalizacji 16 megapikseli"},
      {write("pic.webp", testing::webp_bytes(16, 16)), "Tryb bezstratny jest dostępny dla PNG i JPEG"},
      {write("pic.tiff", testing::tiff_bytes(16, 16)), "Tryb bezstratny jest dostępny dla PNG i JPEG"},
      {dir_.path() + "/missing.png", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c[0], lossless_pipeline()), c[1]) << c[0];

  // Exactly 128 MiB and exactly 16 megapixels of PNG pass their budgets and fail later.
  const std::string limit = error_of(sparse("limit.png", 134217728), lossless_pipeline());
  EXPECT_NE(limit, "Plik przekracza budżet optymalizacji 128 MB");
  EXPECT_NE(limit, "(ok)");
  EXPECT_NE(error_of(write("square.png", testing::png_header_only(4000, 4000)), lossless_pipeline()),
            "Obraz przekracza budżet optymalizacji 16 megapikseli");
}

TEST_F(LosslessTest, JpegBudgetFollowsItsCoefficients) {
  // Coefficients of 100 megapixels with full chroma are the budget; halved chroma holds fewer, so
  // the same budget takes more pixels (each component padded to whole units of its sampling). Each
  // header only claims the size and the data ends before its end marker, so a file within the
  // budget fails at once in the transcode, without filling its coefficients.
  struct Case {
    ChromaSampling sampling;
    std::uint16_t width, height;
    bool within;
  } cases[] = {
      {{1, 1}, 10000, 10000, true},  {{1, 1}, 10000, 10008, false}, {{2, 2}, 20000, 10000, true},
      {{2, 2}, 20000, 10016, false}, {{2, 1}, 15000, 10000, false}, {{2, 1}, 13328, 10000, true},
  };
  for (const Case& c : cases) {
    Bytes claimed = testing::with_jpeg_size(sampled_jpeg(c.sampling), c.width, c.height);
    claimed.resize(claimed.size() - 2);
    const std::string path = write("budget.jpg", claimed);
    const std::string error = error_of(path, lossless_pipeline());
    EXPECT_EQ(error, c.within ? "TurboJPEG error: Premature end of input file"
                              : "Obraz przekracza budżet optymalizacji 16 megapikseli")
        << c.width << "x" << c.height << " " << int(c.sampling.across) << int(c.sampling.down) << ": "
        << error;
  }
}

TEST_F(LosslessTest, FormatsAndReadErrors) {
  // The extension's decoder reads the header: a PNG named .jpg fails there.
  EXPECT_TRUE(error_of(write("png.jpg", testing::png_bytes(8, 8)), lossless_pipeline())
                  .starts_with("Format error decoding Jpeg"));
  // The optimiser's own text for a PNG cut short inside its image data.
  const Bytes png = testing::png_bytes(8, 8);
  EXPECT_EQ(error_of(write("cut.png", Bytes(png.begin(), png.end() - 20)), lossless_pipeline()),
            "Missing data in the file; the file is truncated");
  // Not a JPEG to the transcoder: its text keeps the library prefix.
  auto bad = transcode_jpeg_lossless(png, false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("TurboJPEG error: Not a JPEG file")) << bad.error();
}

TEST_F(LosslessTest, OutputsKeepEveryPixelAndAreNeverLarger) {
  const Bytes exif = testing::exif_block({{271, "Camera maker"}, {274, std::nullopt, 6}});
  const Bytes icc = testing::with_icc_colour_space(Bytes(600, 3));
  const Bytes sources[] = {testing::jpeg_bytes(200, 120, 92, exif, icc), testing::noise_png(64, 64),
                           testing::png_bytes(120, 80, PixelLayout::Rgba8)};
  const char* names[] = {"camera.jpg", "noise.png", "alpha.png"};
  for (int i = 0; i < 3; ++i) {
    const std::string src = write(names[i], sources[i]);
    for (bool strip : {false, true}) {
      auto result = optimize_lossless(src, lossless_pipeline(strip));
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_LE(result->size(), sources[i].size()) << names[i];
      EXPECT_TRUE(same_pixels(*decode_bytes(*result), *decode_bytes(sources[i]))) << names[i];
    }
  }
  // Markers go along unless stripping.
  const std::string camera = dir_.path() + "/camera.jpg";
  const ImageMetadata kept = metadata_of(*optimize_lossless(camera, lossless_pipeline(false)));
  EXPECT_EQ(kept.exif, exif);
  EXPECT_EQ(kept.icc_profile, icc);
  const ImageMetadata stripped = metadata_of(*optimize_lossless(camera, lossless_pipeline(true)));
  EXPECT_FALSE(stripped.exif.has_value());
  EXPECT_FALSE(stripped.icc_profile.has_value());

  // A PNG text chunk stays unless stripping.
  Bytes png = testing::png_bytes(40, 30);
  const Bytes text = testing::png_chunk("tEXt", {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'});
  png.insert(png.begin() + 33, text.begin(), text.end());
  const std::string commented = write("commented.png", png);
  auto has_text = [&text](const Bytes& b) {
    return std::search(b.begin(), b.end(), text.begin(), text.end()) != b.end();
  };
  EXPECT_TRUE(has_text(*optimize_lossless(commented, lossless_pipeline(false))));
  EXPECT_FALSE(has_text(*optimize_lossless(commented, lossless_pipeline(true))));
}

TEST_F(LosslessTest, AnEncoderFailureAfterTheOutputGrewIsAPlainError) {
  // Found by fuzzing: the coefficients read, the writer refuses them after its buffer has grown.
  // The file ends inside a segment, which the decoder refuses; completed (the segment's bytes,
  // then an end marker), it is read.
  const std::string cut = std::string(VELMORA_ENGINE_TESTDATA) + "/coefficient-out-of-range.jpg";
  Bytes ended = testing::read_file(cut);
  ended.resize(ended.size() + 70000, 0);
  ended.insert(ended.end(), {0xFF, 0xD9});
  const std::string src = write("ended.jpg", ended);
  for (bool strip : {false, true}) {
    auto result = optimize_lossless(src, lossless_pipeline(strip));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "TurboJPEG error: DCT coefficient out of range");
    auto refused = optimize_lossless(cut, lossless_pipeline(strip));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "TurboJPEG error: Premature end of input file");
  }
}

TEST_F(LosslessTest, AnOptimalFileComesBackUnchanged) {
  const std::string src = write("noise.png", testing::noise_png(48, 48));
  png::testing::LogCapture log;
  const Bytes once = *optimize_lossless(src, lossless_pipeline());
  EXPECT_EQ(log.count("Processing from memory"), 1);
  const std::string again = write("again.png", once);
  EXPECT_EQ(*optimize_lossless(again, lossless_pipeline()), once);
  // The optimiser's own records, as its entry writes them.
  EXPECT_EQ(log.count("Processing from memory"), 2);
  EXPECT_TRUE(log.has("zinnow", "Image already optimized"));
}

TEST_F(LosslessTest, StrippingNeverReturnsTheSourceWithItsMetadata) {
  // Arithmetic coding beats every Huffman candidate, so nothing comes out smaller than the source.
  const Bytes gps = testing::exif_block({{271, "Maker"}, {272, "Model with a location"}});
  const Bytes tagged = arithmetic_coded(testing::jpeg_bytes(160, 120, 90, gps));
  const std::string src = write("tagged.jpg", tagged);
  ASSERT_EQ(metadata_of(tagged).exif, gps);
  auto kept = optimize_lossless(src, lossless_pipeline(false));
  EXPECT_EQ(*kept, tagged);  // nothing smaller: the source itself
  auto stripped = optimize_lossless(src, lossless_pipeline(true));
  ASSERT_TRUE(stripped.has_value());
  EXPECT_GT(stripped->size(), tagged.size());
  EXPECT_FALSE(metadata_of(*stripped).exif.has_value());
  EXPECT_TRUE(same_pixels(*decode_bytes(*stripped), *decode_bytes(tagged)));

  // Without metadata to remove the source stays the answer.
  const Bytes plain = arithmetic_coded(testing::jpeg_bytes(160, 120, 90));
  EXPECT_EQ(*optimize_lossless(write("plain.jpg", plain), lossless_pipeline(true)), plain);
}

}  // namespace
}  // namespace velmora::engine
