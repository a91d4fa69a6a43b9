// The colours of profiled sources as a colour-managed viewer shows them (through the file's own
// profile, sRGB without one), against those of the outputs, under every metadata setting: wide-gamut
// RGB, grey and CMYK profiles made here by Little CMS, which measures ΔE2000 too.

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <lcms2.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/estimate.h"
#include "core/engine/export.h"
#include "core/engine/export_fixtures.h"
#include "core/engine/ops/convert.h"
#include "core/engine/ops/resample.h"
#include "core/engine/preview.h"
#include "core/engine/profile_fixtures.h"
#include "core/engine/render.h"
#include "core/engine/test_images.h"
#include "testing/libjpeg_file.h"
#include "testing/libpng_file.h"
#include "testing/libtiff_file.h"
#include "testing/temp_folder.h"

namespace velmora::engine {
namespace {

using testing::Bytes;

// Little CMS hands out profiles as `void*`, so `unique_ptr<void>` needs a deleter of its own.
// `unique_ptr` skips it for null, so a profile that failed to open is never passed to
// `cmsCloseProfile`.
struct ProfileCloser {
  void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

// The handle is null where Little CMS can't read the bytes as a profile. The returned `Profile`
// owns the handle, and a temporary one, as in `image_lab`, lasts until the end of the full
// expression that uses it.
Profile open(const Bytes& bytes) {
  return Profile(cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size())));
}

// A decoded RGB or grey image's colours through `profile`.
std::vector<cmsCIELab> image_lab(const DecodedImage& image, const std::optional<Bytes>& profile) {
  // Grey samples go to the profile as grey only if the picture has one or two channels and the
  // profile itself is a grey one. A grey picture with an RGB profile, or with none, is widened to
  // RGB instead, as its samples must match the profile's channels. `profile` is tested before it
  // is dereferenced.
  const bool grey =
      channel_count(image.layout) <= 2 && profile && cmsGetColorSpace(open(*profile).get()) == cmsSigGrayData;
  // Both branches widen to 16 bits, so that sources and outputs of either depth are measured
  // through the same two sample formats.
  const DecodedImage wide = convert_layout(image, grey ? PixelLayout::L16 : PixelLayout::Rgb16);
  return testing::lab_of(wide.pixels.data(), std::size_t{image.width} * image.height,
                         grey ? TYPE_GRAY_16 : TYPE_RGB_16, profile);
}

// The three weights of 1 are CIEDE2000's reference conditions. Lists of different lengths are
// recorded as a failure, and the loop stops at the shorter one so that it stays in bounds. An
// empty first list gives 0 instead of a division by zero.
double mean_delta_e(const std::vector<cmsCIELab>& a, const std::vector<cmsCIELab>& b) {
  EXPECT_EQ(a.size(), b.size());
  double total = 0.0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) total += cmsCIE2000DeltaE(&a[i], &b[i], 1, 1, 1);
  return a.empty() ? 0.0 : total / a.size();
}

// A smooth, varied picture in sRGB, 16 bits, whose colours every space here holds: gradients and
// patches of muted and saturated colour inside sRGB's gamut.
std::vector<std::uint16_t> srgb_picture(std::uint32_t w, std::uint32_t h) {
  // Three samples a pixel, in the machine's own byte order, which is what `TYPE_RGB_16` reads in
  // `picture_in`. The width is widened to `size_t` first so that the product isn't computed in 32
  // bits.
  std::vector<std::uint16_t> px(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint16_t* p = &px[(std::size_t{y} * w + x) * 3];
      // `u` and `v` run from 0 to 1 inclusive, so both sides must be at least 2 pixels: a side of
      // 1 would divide zero by zero.
      const double u = x / (w - 1.0), v = y / (h - 1.0);
      // Each channel stays between 5% and 95% of the range, about 3276 to 62258, so the casts
      // can't overflow and no sample sits at pure black or white.
      p[0] = static_cast<std::uint16_t>(65535 * (0.05 + 0.9 * u));
      p[1] = static_cast<std::uint16_t>(65535 * (0.05 + 0.9 * v));
      // The sine swings blue by 0.45 either side of 0.5, which gives the same 0.05 to 0.95 range
      // as red and green while varying along both axes.
      p[2] = static_cast<std::uint16_t>(65535 * (0.5 + 0.45 * std::sin(7.0 * u + 3.0 * v)));
    }
  }
  return px;
}

// The picture's samples in the space of `profile` (RGB or grey), as 8 or 16 bits.
Bytes picture_in(const Bytes& profile, std::uint32_t w, std::uint32_t h, int channels, int depth) {
  // The picture starts in sRGB and is converted into the target space, so sources with different
  // profiles hold nearly the same colours in different numbers.
  const std::vector<std::uint16_t> srgb = srgb_picture(w, h);
  Profile from(cmsCreate_sRGBProfile());
  Profile to = open(profile);
  // `_SE` means the reverse of the machine's byte order, which is big-endian on a little-endian
  // machine. A caller that needs native order has to swap each pair of bytes back.
  const cmsUInt32Number out = channels == 1 ? (depth == 8 ? TYPE_GRAY_8 : TYPE_GRAY_16_SE)
                                            : (depth == 8 ? TYPE_RGB_8 : TYPE_RGB_16_SE);  // PNG: big-endian
  cmsHTRANSFORM t = cmsCreateTransform(from.get(), TYPE_RGB_16, to.get(), out, INTENT_RELATIVE_COLORIMETRIC,
                                       cmsFLAGS_BLACKPOINTCOMPENSATION);
  // Bytes, not samples: 48 by 32 pixels with 3 channels of 16 bits take 48 * 32 * 3 * 16 / 8 =
  // 9216.
  Bytes samples(std::size_t{w} * h * channels * depth / 8);
  cmsDoTransform(t, srgb.data(), samples.data(), w * h);
  cmsDeleteTransform(t);
  return samples;
}

// The profile embedded in a file. `nullopt` stands both for a file without one and for a file
// whose format, decoder or metadata can't be had; only a file that won't open is recorded as a
// failure here.
std::optional<Bytes> file_profile(const std::string& path) {
  auto input = open_image_file(path);
  EXPECT_TRUE(input.has_value());
  if (!input || !detect_format(*input)) return std::nullopt;
  auto decoder = Decoder::create(std::move(*input), DecodeLimits{});
  if (!decoder) return std::nullopt;
  auto meta = decoder->metadata();
  return meta ? meta->icc_profile : std::nullopt;
}

// Decodes a whole file. A failure is recorded with its path and an empty image is returned, so the
// calling test goes on to its other outputs. GoogleTest evaluates the streamed message only when
// the expectation fails, so `error()` isn't asked of a good result.
DecodedImage decoded(const std::string& path) {
  auto image = decode_file(path, DecodeLimits{});
  EXPECT_TRUE(image.has_value()) << path << ": " << image.error();
  return image ? std::move(*image) : DecodedImage{};
}

// One combination of the two runtime options that decide whether an output carries the source's
// profile.
struct Setting {
  const char* metadata;
  bool preserve;
};
// Every pairing of the three metadata modes with the profile switch. The order matters: the
// preview test picks entries 0 ("none", not preserved) and 3 ("basic", preserved) by index.
constexpr Setting kSettings[] = {{"none", false}, {"none", true}, {"basic", false},
                                 {"basic", true}, {"all", false}, {"all", true}};
// Lossless formats, so a difference between source and output comes from the colour handling and
// sample depth, not from compression.
const std::vector<std::string> kLossless = {"png", "webp", "tiff"};

// Exports one source to all the lossless formats at once under `setting`. Overwriting has to be on
// because the tests export the same source into the same folder once per setting.
Pipeline lossless_outputs(const std::string& out, const Setting& setting) {
  Pipeline pipeline = testing::export_pipeline(out, "png");
  pipeline.outputFormats = kLossless;
  pipeline.quality = kWebPLosslessQuality;
  pipeline.overwrite = true;
  // The runtime options are filled with defaults before the two under test are set through `->`,
  // so the others keep their default values.
  pipeline.runtime = default_runtime_options();
  pipeline.runtime->metadata = setting.metadata;
  pipeline.runtime->preserveColorProfile = setting.preserve;
  return pipeline;
}

// GoogleTest builds a new fixture for each test, so each has its own temporary folder for sources
// and an `out` folder inside it for exports.
class ColourConversionTest : public ::testing::Test {
 protected:
  ColourConversionTest() { ::mkdir(out_.c_str(), 0755); }
  velmora::testing::TempFolder dir_;
  // Must stay declared after `dir_`: members are initialised in order of declaration, and this
  // path is built from the folder's. The constructor's body then creates the folder it names.
  std::string out_ = dir_.path() + "/out";
};

TEST_F(ColourConversionTest, ProfiledRgbAndGreySourcesLookAsTheyDoInEveryLosslessOutput) {
  constexpr std::uint32_t w = 48, h = 32;
  struct Source {
    const char* name;
    Bytes profile;
    int channels;
    int depth;
    bool tiff = false;
  };
  // Each space comes in 8 and 16 bits, and both container formats are used. The profiles differ
  // from sRGB in primaries, tone curve or both, so a profile that was ignored would shift the
  // colours.
  const Source sources[] = {
      {"p3-8.png", testing::display_p3_profile(), 3, 8},
      {"p3-16.png", testing::display_p3_profile(), 3, 16},
      {"adobe-8.png", testing::adobe_rgb_profile(), 3, 8},
      {"adobe-16.tif", testing::adobe_rgb_profile(), 3, 16, true},
      {"prophoto-8.tif", testing::prophoto_rgb_profile(), 3, 8, true},
      {"prophoto-16.png", testing::prophoto_rgb_profile(), 3, 16},
      {"grey-1.8.png", testing::grey_profile(cmsBuildGamma(nullptr, 1.8)), 1, 8},
      {"grey-1.8-16.png", testing::grey_profile(cmsBuildGamma(nullptr, 1.8)), 1, 16},
  };
  for (const Source& s : sources) {
    SCOPED_TRACE(s.name);
    Bytes samples = picture_in(s.profile, w, h, s.channels, s.depth);
    const std::string path = dir_.path() + "/" + s.name;
    if (s.tiff) {
      // `picture_in` wrote the samples reversed for PNG, so each pair is swapped back: bytes 12 34
      // become 34 12. 8-bit samples have no byte order and are left alone.
      if (s.depth == 16) {  // libtiff takes native byte order
        for (std::size_t i = 0; i + 1 < samples.size(); i += 2) std::swap(samples[i], samples[i + 1]);
      }
      // Photometric 1 is grey with zero as black, and 2 is RGB.
      dir_.write(s.name, velmora::testing::libtiff_file(
                             {.width = w,
                              .height = h,
                              .samples_per_pixel = static_cast<std::uint16_t>(s.channels),
                              .bits = static_cast<std::uint16_t>(s.depth),
                              .photometric = static_cast<std::uint16_t>(s.channels == 1 ? 1 : 2),
                              .icc = s.profile},
                             samples));
    } else {
      // PNG's colour type 0 is grey and 2 is RGB, both without alpha.
      dir_.write(s.name, velmora::testing::libpng_file({.width = w,
                                                        .height = h,
                                                        .color_type = s.channels == 1 ? 0 : 2,
                                                        .depth = s.depth,
                                                        .icc = s.profile},
                                                       samples));
    }
    const DecodedImage source = decoded(path);
    // The reference is taken from the decoded source through the profile the test made, not the
    // one read back from the file, so it doesn't depend on how the engine handles the profile.
    const std::vector<cmsCIELab> shown = image_lab(source, s.profile);
    const bool rgb = s.channels == 3;
    for (const Setting& setting : kSettings) {
      SCOPED_TRACE(std::string(setting.metadata) + (setting.preserve ? " keeping the profile" : ""));
      auto outcome = process_image_file(path, lossless_outputs(out_, setting));
      ASSERT_TRUE(outcome.has_value()) << outcome.error();
      // Only an RGB profile goes with the pixels written, and only where the settings keep it.
      const bool kept = rgb && setting.preserve && std::string(setting.metadata) != "none";
      for (const std::string& output : outcome->outputs) {
        SCOPED_TRACE(output);
        const std::optional<Bytes> profile = file_profile(output);
        // A kept profile must match byte for byte, and otherwise there must be none at all:
        // converted pixels still tagged with the old profile would be shown wrongly.
        EXPECT_EQ(profile, kept ? std::optional<Bytes>(s.profile) : std::nullopt);
        const DecodedImage written = decoded(output);
        // The output is read as a viewer would, through its own profile or as sRGB without one.
        // The same check therefore covers both the converted and the untouched pixels.
        EXPECT_LE(mean_delta_e(shown, image_lab(written, profile)), 0.5);
        // Where the profile goes with them, the pixels are the source's.
        if (kept) {
          // Both sides are brought to 8-bit RGBA because the layouts and depths can differ: WebP,
          // for one, holds only 8 bits a sample, even when the source has 16.
          EXPECT_TRUE(same_pixels(to_rgba8(written), to_rgba8(source)));
        }
      }
    }
  }
}

TEST_F(ColourConversionTest, SrgbProfilesLeaveThePixelsAsTheyAre) {
  // Made by Little CMS, so not one of the standard profiles known by identity; and a grey with
  // sRGB's curve.
  struct Source {
    const char* name;
    Bytes profile;
    int color_type;
  };
  const Source sources[] = {{"srgb.png", testing::saved_profile(cmsCreate_sRGBProfile()), 2},
                            {"grey-srgb.png", testing::grey_profile(testing::srgb_curve()), 0}};
  for (const Source& s : sources) {
    SCOPED_TRACE(s.name);
    // 16-bit patterns, so a needless trip through a colour transform would show in low bits that
    // 8-bit samples would hide.
    const DecodedImage pattern =
        testing::pattern_image(40, 24, s.color_type == 0 ? PixelLayout::L16 : PixelLayout::Rgb16);
    Bytes rows(pattern.pixels.data(), pattern.pixels.data() + pattern.pixels.size());
    // The pattern holds samples in native order, while PNG stores the high byte first.
    for (std::size_t i = 0; i + 1 < rows.size(); i += 2) std::swap(rows[i], rows[i + 1]);
    const std::string path = dir_.write(
        s.name,
        velmora::testing::libpng_file(
            {.width = 40, .height = 24, .color_type = s.color_type, .depth = 16, .icc = s.profile}, rows));
    auto image = render_image(path, testing::export_pipeline(out_, "png"));
    ASSERT_TRUE(image.has_value()) << image.error();
    // Exact equality, with neither side reduced to 8 bits: a conversion from sRGB to sRGB that
    // merely came close would fail here.
    EXPECT_TRUE(same_pixels(*image, pattern));
  }
}

// The CMYK samples of a JPEG as libjpeg decodes them, as stored.
Bytes libjpeg_cmyk(const Bytes& file) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  // The error handler has to be in place before the decompressor is created, since creating it can
  // already report errors. The standard handler ends the process on a fatal one.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), file.size());
  jpeg_read_header(&cinfo, TRUE);
  // Set between reading the header, which fills in the default output space, and starting
  // decompression, which fixes it. A file stored as YCCK is thus delivered as CMYK too, with any
  // inversion left in place.
  cinfo.out_color_space = JCS_CMYK;
  jpeg_start_decompress(&cinfo);
  // The output size is known only once decompression has started. CMYK takes 4 bytes a pixel.
  Bytes samples(std::size_t{cinfo.output_width} * cinfo.output_height * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    // libjpeg advances `output_scanline` as it reads, so the target row is worked out afresh from
    // it on each turn.
    JSAMPROW row = samples.data() + std::size_t{cinfo.output_scanline} * cinfo.output_width * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return samples;
}

TEST_F(ColourConversionTest, CmykSourcesWithAProfileAreShownThroughItAndNeverCarryIt) {
  constexpr std::uint32_t w = 40, h = 32;
  const Bytes profile = testing::cmyk_profile();
  // Inks of every mix: each a ramp or a wave across the picture.
  std::vector<std::uint16_t> inks(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint16_t* p = &inks[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint16_t>(65535.0 * x / (w - 1));
      p[1] = static_cast<std::uint16_t>(65535.0 * y / (h - 1));
      p[2] = static_cast<std::uint16_t>(65535.0 * (0.5 + 0.5 * std::sin(0.4 * x + 0.3 * y)));
      // Black climbs in steps from 0 to 8/12, at most 43690 of 65535, so the other inks are never
      // wholly hidden under it. The drop from 8 back to 0 gives the sharp edges.
      p[3] = static_cast<std::uint16_t>(65535.0 * ((x + y) % 9) / 12.0);
    }
  }
  Bytes inks8(inks.size()), inverted8(inks.size()), inks16(inks.size() * 2);
  for (std::size_t i = 0; i < inks.size(); ++i) {
    // Scales 16 bits to 8 with rounding, as 65535 = 255 * 257: full ink gives (65535 + 128) / 257
    // = 255, and 43690 gives 170. The sum is done in `int`, so it can't wrap.
    inks8[i] = static_cast<std::uint8_t>((inks[i] + 128) / 257);
    inverted8[i] = static_cast<std::uint8_t>(255 - inks8[i]);
  }
  // Copied without swapping, as libtiff and `TYPE_CMYK_16` both take native byte order.
  std::memcpy(inks16.data(), inks.data(), inks16.size());
  struct Source {
    const char* name;
    Bytes file;
    // What a viewer reads as inks with 0 for no ink: the file's samples, un-inverted where Adobe's
    // marker says they are inverted.
    Bytes shown_inks;
    cmsUInt32Number format;
  };
  auto tiff = [&](std::uint16_t bits, const Bytes& samples) {
    return velmora::testing::libtiff_file({.width = w,
                                           .height = h,
                                           .samples_per_pixel = 4,
                                           .bits = bits,
                                           .photometric = PHOTOMETRIC_SEPARATED,
                                           .icc = profile},
                                          samples);
  };
  // The same inks are stored both ways: inverted under Adobe's marker here, and upright without
  // the marker in the next file. A reader that ignored the marker would show one of them as a
  // negative.
  const Bytes adobe = velmora::testing::libjpeg_file(w, h, 4, inverted8, {.quality = 95, .icc = profile});
  const Bytes plain =
      velmora::testing::libjpeg_file(w, h, 4, inks8, {.quality = 95, .adobe_marker = false, .icc = profile});
  // The reference inks are read back from the JPEG, not taken from `inks8`, so that the losses of
  // compression don't count as colour errors. An ink of 170 is stored as 85, and 255 - 85 gives
  // 170 again.
  Bytes adobe_inks = libjpeg_cmyk(adobe);
  for (std::uint8_t& v : adobe_inks) v = static_cast<std::uint8_t>(255 - v);
  const Source sources[] = {
      {"cmyk-8.tif", tiff(8, inks8), inks8, TYPE_CMYK_8},
      {"cmyk-16.tif", tiff(16, inks16), inks16, TYPE_CMYK_16},
      {"cmyk-adobe.jpg", adobe, adobe_inks, TYPE_CMYK_8},
      {"cmyk-plain.jpg", plain, libjpeg_cmyk(plain), TYPE_CMYK_8},
  };
  for (const Source& s : sources) {
    SCOPED_TRACE(s.name);
    const std::string path = dir_.write(s.name, s.file);
    const std::vector<cmsCIELab> shown =
        testing::lab_of(s.shown_inks.data(), std::size_t{w} * h, s.format, profile);
    for (const Setting& setting : kSettings) {
      SCOPED_TRACE(std::string(setting.metadata) + (setting.preserve ? " keeping the profile" : ""));
      auto outcome = process_image_file(path, lossless_outputs(out_, setting));
      ASSERT_TRUE(outcome.has_value()) << outcome.error();
      for (const std::string& output : outcome->outputs) {
        SCOPED_TRACE(output);
        // The outputs hold RGB, which a profile for four inks can't describe, so it must be left
        // out even under the settings that preserve profiles.
        EXPECT_EQ(file_profile(output), std::nullopt);
        // With no profile to go by, the output is read as sRGB and compared with the inks seen
        // through their profile.
        EXPECT_LE(mean_delta_e(shown, image_lab(decoded(output), std::nullopt)), 1.0);
      }
    }
  }
  // Decoded row by row into the resampler, a JPEG's inks are resized as inks, then go through the
  // profile: close to the whole picture converted, then resized (inks of sharp edges mix otherwise
  // than their colours).
  const std::string path = dir_.path() + "/cmyk-adobe.jpg";
  // The two pipelines differ only in the resize. Halving 40 by 32 to 20 by 16 keeps the
  // proportions, so both results have the same size and can be compared pixel by pixel.
  Pipeline whole = testing::export_pipeline(out_, "png");
  Pipeline resized = whole;
  resized.resize = true;
  resized.maxWidth = 20;
  resized.maxHeight = 16;
  auto header = Decoder::create(*open_image_file(path), DecodeLimits{});
  ASSERT_TRUE(header.has_value());
  // Asserted first because the comparison proves something about decoding by rows only if this
  // pipeline really takes that path.
  ASSERT_TRUE(renders_by_rows(ImageFormat::Jpeg, header->header(), std::nullopt, resized));
  auto by_rows = render_image(path, resized);
  auto full = render_image(path, whole);
  ASSERT_TRUE(by_rows.has_value() && full.has_value());
  EXPECT_LE(mean_delta_e(image_lab(*by_rows, std::nullopt),
                         image_lab(resize_exact(*full, 20, 16, ResampleFilter::Lanczos3), std::nullopt)),
            1.5);
}

TEST_F(ColourConversionTest, CmykInksAreShownThroughThePerceptualTableOrColorimetricWithoutOne) {
  constexpr std::uint32_t w = 40, h = 32;
  Bytes inks(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &inks[(std::size_t{y} * w + x) * 4];
      // Integer arithmetic that reaches 255 exactly in the last column: 255 * 39 / 39.
      p[0] = static_cast<std::uint8_t>(255 * x / (w - 1));
      p[1] = static_cast<std::uint8_t>(255 * y / (h - 1));
      p[2] = static_cast<std::uint8_t>(127.5 + 127.5 * std::sin(0.4 * x + 0.3 * y));
      // The remainder is at most 6, so black stops at 255 * 6 / 8 = 191 and leaves the other inks
      // visible.
      p[3] = static_cast<std::uint8_t>(255 * ((x + 2 * y) % 7) / 8);
    }
  }
  // The first flag is for the perceptual table and the second for the colorimetric one.
  const Bytes both = testing::cmyk_profile_with_tables(true, true);
  struct Source {
    const char* name;
    Bytes profile;
    cmsUInt32Number shown_by;
    // A rendering the output must be far from: the other table's.
    Bytes other;
    cmsUInt32Number other_by;
  };
  // The second profile has no perceptual table, so the rendering it must differ from is borrowed
  // from the profile that has both.
  const Source sources[] = {
      {"both-tables.tif", both, INTENT_PERCEPTUAL, both, INTENT_RELATIVE_COLORIMETRIC},
      {"colorimetric-only.tif", testing::cmyk_profile_with_tables(false, true), INTENT_RELATIVE_COLORIMETRIC,
       both, INTENT_PERCEPTUAL},
  };
  for (const Source& s : sources) {
    SCOPED_TRACE(s.name);
    const std::string path =
        dir_.write(s.name, velmora::testing::libtiff_file({.width = w,
                                                           .height = h,
                                                           .samples_per_pixel = 4,
                                                           .bits = 8,
                                                           .photometric = PHOTOMETRIC_SEPARATED,
                                                           .icc = s.profile},
                                                          inks));
    auto image = render_image(path, testing::export_pipeline(out_, "png"));
    ASSERT_TRUE(image.has_value()) << image.error();
    const std::vector<cmsCIELab> written = image_lab(*image, std::nullopt);
    // Puts the very same inks through a given profile and intent, so the expected and the rejected
    // rendering differ in nothing else.
    const auto shown = [&](const Bytes& profile, cmsUInt32Number intent) {
      return testing::lab_of(inks.data(), std::size_t{w} * h, TYPE_CMYK_8, profile, intent);
    };
    // The two bounds work together: within 0.5 of the right rendering and at least 2.0 from the
    // other. Without the second, tables that were nearly alike would let either choice pass.
    EXPECT_LE(mean_delta_e(shown(s.profile, s.shown_by), written), 0.5);
    // The two tables are apart, so the rendering tells which was used.
    EXPECT_GE(mean_delta_e(shown(s.other, s.other_by), written), 2.0);
  }
}

TEST_F(ColourConversionTest, ProfilesOfAnotherColourSpaceThanThePixelsAreIgnored) {
  constexpr std::uint32_t w = 40, h = 24;
  const DecodedImage rgb = testing::pattern_image(w, h, PixelLayout::Rgb8);
  const DecodedImage grey = testing::pattern_image(w, h, PixelLayout::L8);
  // Builds the tagged file and its plain twin alike; the twin is made with an empty profile.
  auto tiff = [&](const DecodedImage& image, const Bytes& profile) {
    const bool colour = image.layout == PixelLayout::Rgb8;
    return velmora::testing::libtiff_file(
        {.width = w,
         .height = h,
         .samples_per_pixel = static_cast<std::uint16_t>(colour ? 3 : 1),
         .bits = 8,
         .photometric = static_cast<std::uint16_t>(colour ? 2 : 1),
         .icc = profile},
        Bytes(image.pixels.data(), image.pixels.data() + image.pixels.size()));
  };
  struct Source {
    const char* name;
    const DecodedImage* pixels;
    Bytes profile;
    float saturation;  // a grey source's colours change its pixels to RGB before the conversion
  };
  // The mismatches run both ways: grey and CMYK profiles on RGB pixels, and an RGB profile on grey
  // ones. The last case must still be judged by the source's own layout, though its pixels are RGB
  // by the time of the conversion.
  const Source sources[] = {
      {"grey-profile-on-rgb.tif", &rgb, testing::grey_profile(cmsBuildGamma(nullptr, 1.8)), 0.0f},
      {"cmyk-profile-on-rgb.tif", &rgb, testing::cmyk_profile(), 0.0f},
      {"p3-on-grey.tif", &grey, testing::display_p3_profile(), 0.0f},
      {"p3-on-grey-made-rgb.tif", &grey, testing::display_p3_profile(), 20.0f},
  };
  for (const Source& s : sources) {
    SCOPED_TRACE(s.name);
    const std::string tagged = dir_.write(s.name, tiff(*s.pixels, s.profile));
    // The twin has the same pixels and no profile, so it serves as the reference and no expected
    // colours have to be worked out.
    const std::string plain = dir_.write(std::string("plain-") + s.name, tiff(*s.pixels, {}));
    for (const Setting& setting : kSettings) {
      SCOPED_TRACE(std::string(setting.metadata) + (setting.preserve ? " keeping the profile" : ""));
      Pipeline pipeline = lossless_outputs(out_, setting);
      // Applied to both renders, so a saturation change alters them equally and only the profile
      // could make them differ.
      pipeline.saturation = s.saturation;
      auto with = render_image(tagged, pipeline);
      auto without = render_image(plain, pipeline);
      ASSERT_TRUE(with.has_value() && without.has_value());
      EXPECT_TRUE(same_pixels(*with, *without));
    }
  }
}

// The picture of a "data:image/png;base64," URL.
DecodedImage data_url_image(const std::string& url) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Bytes png;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : url.substr(url.find(',') + 1)) {
    const std::size_t v = kAlphabet.find(c);
    // Stops at the `=` padding or at any other character outside the alphabet; bits left over that
    // don't fill a byte are dropped.
    if (v == std::string_view::npos) break;
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    // Each character adds 6 bits, and a byte is taken from the top once 8 are waiting. For "iV",
    // 34 and 21 make 2197 in 12 bits; shifted right by 4 that is 137, the first byte of a PNG,
    // with 4 bits left. Older bits stay in `bits`, but the cast cuts them off.
    if ((count += 6) >= 8) png.push_back(static_cast<std::uint8_t>(bits >> (count -= 8)));
  }
  auto image = decode_bytes(png);
  EXPECT_TRUE(image.has_value());
  return image ? std::move(*image) : DecodedImage{};
}

TEST_F(ColourConversionTest, PreviewsAndEstimatesShowTheConvertedPixelsOfTheExport) {
  const Bytes profile = testing::display_p3_profile();
  const std::string path = dir_.write(
      "p3.png", velmora::testing::libpng_file({.width = 48, .height = 32, .color_type = 2, .icc = profile},
                                              picture_in(profile, 48, 32, 3, 8)));
  // One setting that converts the pixels and drops the profile, and one that keeps both as they
  // are.
  for (const Setting& setting : {kSettings[0], kSettings[3]}) {
    SCOPED_TRACE(setting.metadata);
    Pipeline pipeline = lossless_outputs(out_, setting);
    // With the list of formats cleared, the result is read from the single `output` and its
    // `size`, not from the list of outputs the other tests go through.
    pipeline.outputFormats.clear();
    auto placed = process_image_file(path, pipeline);
    ASSERT_TRUE(placed.has_value()) << placed.error();
    // The preview's picture comes as a data URL, so the exported file is decoded and passed
    // through `image_data_url` as well. Whatever that encoding does to the pixels then happens on
    // both sides.
    auto preview = compare_image_preview(path, pipeline);
    ASSERT_TRUE(preview.has_value()) << preview.error();
    // The pictures' pixels: the file that keeps a profile is RGBA where the preview's is RGB.
    EXPECT_TRUE(same_pixels(to_rgba8(data_url_image(preview->after)),
                            to_rgba8(data_url_image(*image_data_url(decoded(placed->output))))));
    // Without metadata an estimate counts the very bytes written.
    if (!setting.preserve) {
      EXPECT_EQ(estimate_output_size(path, pipeline), placed->size);
    }
  }
}

}  // namespace
}  // namespace velmora::engine
