// Kept colour profiles against the pixels written: the outputs of sources whose profile is grey or
// CMYK, read back by libpng, libvips, libjpeg, libtiff and libwebp.

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <lcms2.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <webp/demux.h>

#include <csetjmp>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/engine/codecs/encode.h"
#include "core/engine/export.h"
#include "core/engine/export_fixtures.h"
#include "core/engine/profile_fixtures.h"
#include "core/engine/render.h"
#include "core/engine/test_images.h"
#include "testing/libjpeg_file.h"
#include "testing/libpng_file.h"
#include "testing/temp_folder.h"

namespace velmora::engine {
namespace {

using testing::Bytes;

// sRGB as Little CMS makes it.
Bytes srgb_profile() {
  return testing::saved_profile(cmsCreate_sRGBProfile());
}

// Standard error and output of a shell command, with its exit status checked.
std::string run(const std::string& command) {
  std::string text;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return "popen failed";
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << command << ": " << text;
  return text;
}

// What libpng makes of a PNG's iCCP chunk: the profile it accepts, and its warnings (a profile it
// finds inconsistent with the image is dropped with a warning).
struct LibpngIcc {
  std::optional<Bytes> profile;
  std::string warnings;
};
LibpngIcc libpng_icc(const std::string& path) {
  // What changes after setjmp lives behind a pointer, so that a longjmp leaves no stale copy.
  struct State {
    LibpngIcc result;
    std::jmp_buf jump;
    FILE* file = nullptr;
  };
  auto state = std::make_unique<State>();
  state->file = std::fopen(path.c_str(), "rb");
  if (!state->file) return {};
  png_structp p = png_create_read_struct(
      PNG_LIBPNG_VER_STRING, state.get(),
      [](png_structp png, png_const_charp message) {
        auto* s = static_cast<State*>(png_get_error_ptr(png));
        s->result.warnings += std::string("error: ") + message + "\n";
        std::longjmp(s->jump, 1);
      },
      [](png_structp png, png_const_charp message) {
        static_cast<State*>(png_get_error_ptr(png))->result.warnings += std::string(message) + "\n";
      });
  png_infop info = png_create_info_struct(p);
  if (setjmp(state->jump) == 0) {
    png_init_io(p, state->file);
    png_read_info(p, info);
    png_charp name = nullptr;
    int compression = 0;
    png_bytep data = nullptr;
    png_uint_32 length = 0;
    if (png_get_iCCP(p, info, &name, &compression, &data, &length))
      state->result.profile = Bytes(data, data + length);
  }
  png_destroy_read_struct(&p, &info, nullptr);
  std::fclose(state->file);
  return state->result;
}

// The profile libjpeg finds in a JPEG's APP2 segments.
std::optional<Bytes> libjpeg_icc(const Bytes& file) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), file.size());
  jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  JOCTET* data = nullptr;
  unsigned int length = 0;
  std::optional<Bytes> profile;
  if (jpeg_read_icc_profile(&cinfo, &data, &length)) {
    profile = Bytes(data, data + length);
    std::free(data);
  }
  jpeg_destroy_decompress(&cinfo);
  return profile;
}

std::optional<Bytes> libtiff_icc(const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return std::nullopt;
  std::uint32_t count = 0;
  void* data = nullptr;
  std::optional<Bytes> profile;
  if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &count, &data) && data) {
    profile = Bytes(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + count);
  }
  TIFFClose(tif);
  return profile;
}

std::optional<Bytes> libwebp_icc(const Bytes& file) {
  const WebPData data{file.data(), file.size()};
  WebPDemuxer* demux = WebPDemux(&data);
  if (!demux) return std::nullopt;
  std::optional<Bytes> profile;
  WebPChunkIterator chunk;
  if (WebPDemuxGetChunk(demux, "ICCP", 1, &chunk)) {
    profile = Bytes(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
  }
  WebPDemuxDelete(demux);
  return profile;
}

// The chunks of a RIFF (WebP) file by their FourCC, in order; an odd chunk's pad byte left out.
std::vector<std::pair<std::string, Bytes>> riff_chunks(const Bytes& file) {
  std::vector<std::pair<std::string, Bytes>> chunks;
  for (std::size_t at = 12; at + 8 <= file.size();) {
    const std::size_t size =
        file[at + 4] | file[at + 5] << 8 | file[at + 6] << 16 | std::size_t{file[at + 7]} << 24;
    if (at + 8 + size > file.size()) break;
    chunks.emplace_back(std::string(file.begin() + at, file.begin() + at + 4),
                        Bytes(file.begin() + at + 8, file.begin() + at + 8 + size));
    at += 8 + size + (size & 1);
  }
  return chunks;
}

// The PNG without its iCCP chunk.
Bytes without_iccp(const Bytes& png) {
  Bytes out(png.begin(), png.begin() + 8);
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::size_t length =
        std::size_t{png[at]} << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
    const std::size_t end = std::min(png.size(), at + 12 + length);
    if (std::string(png.begin() + at + 4, png.begin() + at + 8) != "iCCP")
      out.insert(out.end(), png.begin() + at, png.begin() + end);
    at = end;
  }
  return out;
}

std::uint16_t libtiff_samples(const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return 0;
  std::uint16_t samples = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFClose(tif);
  return samples;
}

// With its profile kept, an image is written with the channels it has: an opaque one as RGB (PNG
// colour type 2, TIFF of 3 samples, WebP without alpha), one with alpha as RGBA, and each file is
// the one the same pixels make without a profile, the profile added.
TEST(KeptProfileTest, AKeptProfileAddsNoAlphaChannel) {
  velmora::testing::TempFolder dir;
  const Bytes p3 = testing::display_p3_profile();
  const DecodedImage rgb = testing::pattern_image(96, 64, PixelLayout::Rgb8);
  const DecodedImage rgba = testing::pattern_image(96, 64, PixelLayout::Rgba8);
  for (const auto& [tagged, icc] : {std::pair{"tagged", p3}, std::pair{"plain", Bytes{}}}) {
    velmora::testing::LibjpegOptions options{.quality = 90, .icc = icc};
    dir.write(std::string(tagged) + ".jpg",
              velmora::testing::libjpeg_file(96, 64, 3, {rgb.pixels.data(), rgb.pixels.size()}, options));
    dir.write(std::string(tagged) + ".png",
              velmora::testing::libpng_file({.width = 96, .height = 64, .color_type = 6, .icc = icc},
                                            {rgba.pixels.data(), rgba.pixels.size()}));
  }
  struct Case {
    const char* source;
    bool alpha;
  };
  for (const Case& c : {Case{"jpg", false}, Case{"png", true}}) {
    SCOPED_TRACE(c.source);
    std::map<std::string, std::vector<std::string>> outputs;
    for (const bool keep : {true, false}) {
      const std::string out = dir.path() + (keep ? "/kept-" : "/plain-") + c.source;
      ::mkdir(out.c_str(), 0755);
      Pipeline pipeline = testing::export_pipeline(out, "png");
      pipeline.outputFormats = {"png", "tiff", "webp"};
      pipeline.runtime = default_runtime_options();
      pipeline.runtime->metadata = keep ? "basic" : "none";
      pipeline.runtime->preserveColorProfile = keep;
      auto outcome = process_image_file(dir.path() + (keep ? "/tagged." : "/plain.") + c.source, pipeline);
      ASSERT_TRUE(outcome.has_value()) << outcome.error();
      ASSERT_EQ(outcome->outputs.size(), 3u);
      outputs[keep ? "kept" : "plain"] = outcome->outputs;
    }
    const Bytes png = testing::read_file(outputs["kept"][0]);
    ASSERT_GT(png.size(), 26u);
    EXPECT_EQ(png[25], c.alpha ? 6 : 2) << "colour type";
    EXPECT_EQ(libpng_icc(outputs["kept"][0]).profile, std::optional<Bytes>(p3));
    EXPECT_EQ(without_iccp(png), testing::read_file(outputs["plain"][0]));

    EXPECT_EQ(libtiff_samples(outputs["kept"][1]), c.alpha ? 4 : 3);
    EXPECT_EQ(libtiff_icc(outputs["kept"][1]), std::optional<Bytes>(p3));
    // The profile and its directory entry (a value of 12 bytes) are all that the file gains.
    EXPECT_EQ(testing::read_file(outputs["kept"][1]).size(),
              testing::read_file(outputs["plain"][1]).size() + p3.size() + 12);

    // Lossy WebP: the image's chunks (ALPH where it has alpha, then VP8) follow the header and the
    // profile, and are those of the file without the profile.
    const auto kept = riff_chunks(testing::read_file(outputs["kept"][2]));
    auto plain = riff_chunks(testing::read_file(outputs["plain"][2]));
    ASSERT_GE(kept.size(), 3u);
    EXPECT_EQ(kept[0].first, "VP8X");
    EXPECT_EQ((kept[0].second[0] & 0x10) != 0, c.alpha) << "the alpha flag";
    EXPECT_EQ(kept[1], (std::pair<std::string, Bytes>{"ICCP", p3}));
    if (!plain.empty() && plain.front().first == "VP8X") plain.erase(plain.begin());
    EXPECT_EQ(std::vector(kept.begin() + 2, kept.end()), plain) << "the same image data";
  }
}

TEST(KeptProfileTest, AProfileIsKeptOnlyWhereItsColourSpaceIsThatOfThePixelsWritten) {
  velmora::testing::TempFolder dir;
  const DecodedImage grey = testing::pattern_image(96, 64, PixelLayout::L8);
  const DecodedImage rgb = testing::pattern_image(96, 64, PixelLayout::Rgb8);
  const Bytes srgb = srgb_profile();
  const Bytes gray = testing::grey_profile(cmsBuildGamma(nullptr, 2.2));
  ASSERT_EQ(std::string(srgb.begin() + 16, srgb.begin() + 20), "RGB ");
  ASSERT_EQ(std::string(gray.begin() + 16, gray.begin() + 20), "GRAY");

  velmora::testing::LibjpegOptions with_grey{.quality = 90, .icc = gray};
  dir.write("grey.jpg",
            velmora::testing::libjpeg_file(96, 64, 1, {grey.pixels.data(), grey.pixels.size()}, with_grey));
  dir.write("grey.png",
            velmora::testing::libpng_file({.width = 96, .height = 64, .color_type = 0, .icc = gray},
                                          {grey.pixels.data(), grey.pixels.size()}));
  velmora::testing::LibjpegOptions with_srgb{.quality = 90, .icc = srgb};
  const std::string srgb_jpeg =
      dir.write("srgb.jpg",
                velmora::testing::libjpeg_file(96, 64, 3, {rgb.pixels.data(), rgb.pixels.size()}, with_srgb));
  // A CMYK JPEG with libvips's own CMYK profile, as libvips converts to CMYK.
  run("vips icc_transform '" + srgb_jpeg + "' '" + dir.path() + "/cmyk.jpg[Q=90]' cmyk");
  const std::optional<Bytes> cmyk = libjpeg_icc(testing::read_file(dir.path() + "/cmyk.jpg"));
  ASSERT_TRUE(cmyk.has_value());
  ASSERT_EQ(std::string(cmyk->begin() + 16, cmyk->begin() + 20), "CMYK");

  const std::string out = dir.path() + "/out";
  ::mkdir(out.c_str(), 0755);
  Pipeline pipeline = testing::export_pipeline(out, "jpeg");
  pipeline.outputFormats = {"jpeg", "png", "webp", "tiff"};
  pipeline.runtime = default_runtime_options();
  pipeline.runtime->metadata = "basic";
  pipeline.runtime->preserveColorProfile = true;
  const std::vector<std::string> formats = {"jpeg", "png", "webp", "tiff"};
  for (const char* name : {"grey.jpg", "grey.png", "cmyk.jpg", "srgb.jpg"}) {
    SCOPED_TRACE(name);
    const std::string source = dir.path() + "/" + name;
    auto outcome = process_image_file(source, pipeline);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    ASSERT_EQ(outcome->outputs.size(), 4u);
    const bool kept = std::string(name) == "srgb.jpg";
    for (std::size_t i = 0; i < formats.size(); ++i) {
      SCOPED_TRACE(formats[i]);
      const std::string& path = outcome->outputs[i];
      const Bytes file = testing::read_file(path);
      const std::optional<Bytes> expected = kept ? std::optional<Bytes>(srgb) : std::nullopt;
      if (formats[i] == "png") {
        const LibpngIcc read = libpng_icc(path);
        EXPECT_EQ(read.warnings, "");
        EXPECT_EQ(read.profile, expected);
      } else {
        const std::optional<Bytes> profile = formats[i] == "jpeg"   ? libjpeg_icc(file)
                                             : formats[i] == "webp" ? libwebp_icc(file)
                                                                    : libtiff_icc(path);
        EXPECT_EQ(profile, expected);
      }
      // libvips reads the profile it expects, and warns of none it finds at odds with the image.
      const std::string header = run("vipsheader -a '" + path + "'");
      EXPECT_EQ(header.find("WARNING"), std::string::npos) << header;
      EXPECT_EQ(header.find("icc-profile-data") != std::string::npos, kept) << header;
      const std::string thumbnail = run("vipsthumbnail '" + path + "' -s 32 -o '" + path + "-thumb.png'");
      EXPECT_EQ(thumbnail.find("WARNING"), std::string::npos) << thumbnail;
      if (kept) continue;
      // The file is the one the same pixels make without a profile.
      Pipeline single = testing::export_pipeline(out, formats[i]);
      auto image = render_image(source, single);
      ASSERT_TRUE(image.has_value()) << image.error();
      auto codec = output_codec_from_format(formats[i]);
      EXPECT_EQ(file, *encode_with_metadata(*codec, std::nullopt, std::nullopt, *image, pipeline.quality));
    }
  }
}

}  // namespace
}  // namespace velmora::engine
