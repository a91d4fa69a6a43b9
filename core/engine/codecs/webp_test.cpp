// WebP output as libwebp's own dwebp reads it: lossy at the pipeline's quality, lossless pixel for
// pixel at 100, for every layout the encoder takes; and the target-size search over its qualities.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/codecs/webp/lossless_trial.h"
#include "core/engine/messages.h"
#include "core/engine/ops/convert.h"
#include "core/engine/ops/geometry.h"
#include "core/engine/target_size.h"
#include "core/engine/test_images.h"
#include "testing/temp_folder.h"

namespace velmora::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::sample_at;

constexpr const char* kPhotos = "/usr/lib/python3/dist-packages/skimage/data/";

// Standard output and error of a shell command.
std::string run(const std::string& command) {
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  return out;
}

DecodedImage photo(const char* name) {
  auto image = decode_file(std::string(kPhotos) + name, DecodeLimits{});
  EXPECT_TRUE(image.has_value()) << name << ": " << image.error();
  return image ? std::move(*image) : DecodedImage{};
}

// A feathered ellipse: opaque inside, transparent outside, a soft edge between (a product cutout).
DecodedImage with_cutout(const DecodedImage& image, PixelLayout layout) {
  DecodedImage out = convert_layout(image, layout);
  const int channels = channel_count(layout);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const double dx = (x - out.width / 2.0) / (0.42 * out.width),
                   dy = (y - out.height / 2.0) / (0.42 * out.height);
      const double a = std::clamp((1.0 - std::sqrt(dx * dx + dy * dy)) * 20.0, 0.0, 1.0);
      out.pixels.data()[(std::size_t{y} * out.width + x) * channels + channels - 1] =
          static_cast<std::uint8_t>(std::lround(a * 255));
    }
  }
  return out;
}

// Flat colours and one-pixel strokes, as a window's screenshot has them: a title bar, a button, a
// panel and lines of "text" down the left part.
DecodedImage screenshot(std::uint32_t width = 320, std::uint32_t height = 200) {
  DecodedImage image = testing::solid_image(width, height, PixelLayout::Rgb8, {250, 250, 250});
  auto fill = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, std::uint8_t r,
                  std::uint8_t g, std::uint8_t b) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      for (std::uint32_t x = x0; x < x1; ++x) {
        std::uint8_t* p = &image.pixels.data()[(std::size_t{y} * image.width + x) * 3];
        p[0] = r, p[1] = g, p[2] = b;
      }
    }
  };
  fill(0, 0, width, 24, 40, 44, 52);                              // title bar
  fill(width - 100, 40, width - 20, 64, 11, 87, 208);             // button
  fill(width - 100, 80, width - 20, height - 20, 232, 234, 237);  // panel
  // Lines of "text": strokes of one or two pixels at places that vary from glyph to glyph.
  std::uint32_t seed = 7;
  for (std::uint32_t line = 0; line < (height - 44) / 11; ++line) {
    const std::uint32_t top = 36 + line * 11;
    for (std::uint32_t x = 12; x < width * 5 / 8; x += 6) {
      seed = seed * 1103515245u + 12345u;
      if ((seed >> 16) % 7 == 0) continue;  // a space
      fill(x, top + (seed >> 20) % 3, x + 1 + (seed >> 24) % 2, top + 8, 30, 30, 30);
      fill(x, top + 3, x + 4, top + 4, 30, 30, 30);
    }
  }
  return image;
}

// A flat-looking picture, as a wallpaper scaled up: smooth waves of colour with grain, each grain
// four pixels wide, so that three pixels in four repeat their left neighbour. Its lossless file is
// about ten times its lossy one.
DecodedImage grainy_waves(std::uint32_t width, std::uint32_t height) {
  DecodedImage image = make_image(width, height, PixelLayout::Rgb8);
  std::uint32_t seed = 12345;
  int v = 0, grain = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      if (x % 4 == 0) {
        seed = seed * 1103515245u + 12345u;
        grain = static_cast<int>((seed >> 16) % 7) - 3;
        v = static_cast<int>(110 + 70 * std::sin(x / 150.0) * std::cos(y / 110.0));
      }
      std::uint8_t* p = &image.pixels.data()[(std::size_t{y} * width + x) * 3];
      p[0] = static_cast<std::uint8_t>(v + grain);
      p[1] = static_cast<std::uint8_t>(v * 4 / 5 + 30 + grain);
      p[2] = static_cast<std::uint8_t>(200 - v / 2 + grain);
    }
  }
  return image;
}

// `picture` pasted into `image` (both RGB) with its top left corner at (x, y).
DecodedImage with_inset(DecodedImage image, const DecodedImage& picture, std::uint32_t x, std::uint32_t y) {
  for (std::uint32_t row = 0; row < picture.height; ++row) {
    std::copy_n(&picture.pixels.data()[std::size_t{row} * picture.width * 3], picture.width * 3,
                &image.pixels.data()[(std::size_t{y + row} * image.width + x) * 3]);
  }
  return image;
}

struct Decoded {
  DecodedImage image;
  bool lossless = false;
  std::string png;  // dwebp's output
};

// The file decoded by dwebp, as the PNG it writes (RGB, or RGBA where the file has alpha).
Decoded dwebp(const Bytes& webp, const velmora::testing::TempFolder& work, const std::string& name) {
  const std::string in = work.write(name + ".webp", webp), out = work.path(name + ".png");
  const std::string said = run("dwebp '" + in + "' -o '" + out + "'");
  Decoded decoded;
  auto image = decode_file(out, DecodeLimits{});
  EXPECT_TRUE(image.has_value()) << name << ": " << said;
  if (image) decoded.image = std::move(*image);
  decoded.lossless = said.find("Format: lossless") != std::string::npos;
  EXPECT_TRUE(decoded.lossless || said.find("Format: lossy") != std::string::npos) << said;
  decoded.png = out;
  return decoded;
}

// butteraugli's 3-norm distance of `png` from `reference` (both PNG), by butteraugli_main.
double butteraugli(const std::string& reference, const std::string& png) {
  const std::string out = run("butteraugli_main '" + reference + "' '" + png + "' --pnorm 3");
  const std::size_t at = out.find("3-norm:");
  return at == std::string::npos ? -1 : std::stod(out.substr(at + 7));
}

struct Source {
  const char* name;
  DecodedImage image;
  bool alpha = false;
  bool flat = false;
};

std::vector<Source> sources() {
  return {
      {"photo", photo("chelsea.png")},  // 451 x 300: odd width under halved chroma
      {"screenshot", screenshot(), false, true},
      {"grey", photo("camera.png")},
      {"grey+alpha", with_cutout(photo("camera.png"), PixelLayout::La8), true},
      {"RGBA", with_cutout(photo("astronaut.png"), PixelLayout::Rgba8), true},
      {"16-bit", convert_layout(photo("coffee.png"), PixelLayout::Rgb16)},
  };
}

// Each layout at q1, q82 and q100: dwebp reads every file at its size with alpha where the source has
// some. 100 is lossless and the source's 8-bit pixels exactly; below it photos are lossy, smaller as
// the quality falls, their alpha exact (it is kept losslessly) and grey still grey, and at q82
// within 1.3 of butteraugli (these measure 0.94-1.08, the camera bench's renders 1.18 at the
// median); a screenshot is never larger than its lossless file, which it is where that is smaller.
TEST(WebpOutputTest, EveryLayoutAtLowDefaultAndLosslessQuality) {
  velmora::testing::TempFolder work;
  for (const Source& source : sources()) {
    SCOPED_TRACE(source.name);
    ASSERT_GT(source.image.width, 0u);
    const DecodedImage expected =
        convert_layout(source.image, source.alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
    const std::string reference =
        work.write(std::string(source.name) + ".ref.png", *encode_image(expected, OutputCodec::Png, 0));
    const std::size_t lossless_size = encode_image(source.image, OutputCodec::WebP, 100)->size();
    std::size_t previous = 0;
    for (int q : {1, 82, 100}) {
      SCOPED_TRACE("q" + std::to_string(q));
      auto bytes = encode_image(source.image, OutputCodec::WebP, static_cast<std::uint8_t>(q));
      ASSERT_TRUE(bytes.has_value()) << bytes.error();
      const Decoded decoded = dwebp(*bytes, work, std::string(source.name) + std::to_string(q));
      ASSERT_EQ(decoded.image.width, source.image.width);
      ASSERT_EQ(decoded.image.height, source.image.height);
      ASSERT_EQ(decoded.image.layout, expected.layout);
      if (source.flat) {
        EXPECT_LE(bytes->size(), lossless_size);
        EXPECT_GE(bytes->size(), previous);
      } else {
        EXPECT_EQ(decoded.lossless, q == 100);
        EXPECT_GT(bytes->size(), previous);
      }
      previous = bytes->size();
      if (decoded.lossless) {
        EXPECT_TRUE(same_pixels(decoded.image, expected));
        continue;
      }
      int alpha_error = 0, grey_spread = 0;
      for (std::uint32_t y = 0; y < expected.height; ++y) {
        for (std::uint32_t x = 0; x < expected.width; ++x) {
          if (source.alpha) {
            alpha_error = std::max(alpha_error, static_cast<int>(std::abs(sample_at(decoded.image, x, y, 3) -
                                                                          sample_at(expected, x, y, 3))));
          }
          if (channel_count(source.image.layout) <= 2) {
            const double r = sample_at(decoded.image, x, y, 0), g = sample_at(decoded.image, x, y, 1),
                         b = sample_at(decoded.image, x, y, 2);
            grey_spread = std::max(grey_spread, static_cast<int>(std::max({r, g, b}) - std::min({r, g, b})));
          }
        }
      }
      EXPECT_EQ(alpha_error, 0);
      EXPECT_LE(grey_spread, 2);
      if (q == 82 && !source.alpha) {
        const double distance = butteraugli(reference, decoded.png);
        EXPECT_GT(distance, 0);
        EXPECT_LT(distance, 1.3);
      }
    }
  }
}

// ICC and EXIF chunks ride along lossy files as they do lossless ones.
TEST(WebpOutputTest, LossyFilesCarryTheirMetadata) {
  const DecodedImage image = photo("chelsea.png");
  const Bytes icc = testing::with_icc_colour_space(Bytes(600, 5));
  const Bytes exif{'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int q : {82, 100}) {
    auto bytes = encode_with_metadata(OutputCodec::WebP, icc, exif, image, static_cast<std::uint8_t>(q));
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    ImageInput input = image_input_from_bytes(*bytes);
    ASSERT_TRUE(detect_format(input).has_value());
    auto decoder = Decoder::create(std::move(input), DecodeLimits{});
    ASSERT_TRUE(decoder.has_value()) << decoder.error();
    auto meta = decoder->metadata();
    ASSERT_TRUE(meta.has_value()) << meta.error();
    EXPECT_EQ(meta->icc_profile, icc) << q;
    EXPECT_EQ(meta->exif, exif) << q;
  }
}

// A target between the q1 and q82 files: the search writes the highest quality that fits, on both
// paths; one below the q1 file fails with the path's text.
TEST(WebpOutputTest, TargetSizeFindsTheHighestQualityThatFits) {
  const DecodedImage image = photo("chelsea.png");
  KeptMetadata kept;
  kept.icc_profile = testing::with_icc_colour_space(Bytes(700, 9));
  for (bool with_metadata : {false, true}) {
    SCOPED_TRACE(with_metadata ? "with metadata" : "plain");
    auto at = [&](int q) {
      const auto quality = static_cast<std::uint8_t>(q);
      return with_metadata
                 ? *encode_with_metadata(OutputCodec::WebP, kept.icc_profile, std::nullopt, image, quality)
                 : *encode_image(image, OutputCodec::WebP, quality);
    };
    auto search = [&](int quality, std::uint64_t target) {
      const auto q = static_cast<std::uint8_t>(quality);
      return with_metadata ? encode_kept_to_target_size(image, OutputCodec::WebP, kept, q, target)
                           : encode_to_target_size(image, OutputCodec::WebP, q, target);
    };
    std::vector<std::size_t> sizes(101);
    for (int q = 1; q <= 100; ++q) sizes[q] = at(q).size();
    for (int quality : {82, 100}) {
      const std::uint64_t target = (sizes[1] + sizes[82]) / 2;
      auto found = search(quality, target);
      ASSERT_TRUE(found.has_value()) << found.error();
      EXPECT_LE(found->size(), target);
      int chosen = 0;
      for (int q = 1; q < 100; ++q) {
        if (sizes[q] == found->size() && at(q) == *found) chosen = q;
      }
      ASSERT_GT(chosen, 1) << "not one of the lossy qualities";
      EXPECT_GT(sizes[chosen + 1], target) << "q" << chosen + 1 << " fits too";
    }
    auto unreachable = search(82, sizes[1] - 1);
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_EQ(unreachable.error(), with_metadata ? "Target size cannot fit pixels and metadata"
                                                 : "Target size cannot be reached at these dimensions");
  }
}

// Lossy output is the smaller of the lossy and the lossless file, as when both are always made; the
// judge decides which to make: a screenshot's lossless file first (it is the smaller, the lossy one
// is not made), a small one's both ways (too small to sample), neither a photo's lossless file nor
// that of a flat-looking picture, which loses. The estimate counts what is written: the lossless
// file to the byte, the lossy one from the quick encode, near.
TEST(WebpLosslessTrialTest, TheSmallerFileIsWrittenAndOnlyAFileThatCanWinIsMade) {
  using detail::LosslessTrial;
  struct Case {
    const char* name;
    DecodedImage image;
    LosslessTrial trial;
    bool can_win;
    bool lossless_written;
  };
  const Case cases[] = {
      {"screenshot", screenshot(960, 640), LosslessTrial::kFirst, true, true},
      {"small screenshot", screenshot(), LosslessTrial::kAfter, true, true},
      {"flat-looking waves", grainy_waves(960, 640), LosslessTrial::kAfter, false, false},
      {"photo", photo("chelsea.png"), LosslessTrial::kNone, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.image.layout, PixelLayout::Rgb8);
    auto outlook = detail::lossless_outlook(c.image, 82);
    ASSERT_TRUE(outlook.has_value()) << outlook.error();
    EXPECT_EQ(outlook->trial, c.trial);
    // On RGB the lossless quality writes the trial's own lossless file.
    const Bytes exact = *encode_image(c.image, OutputCodec::WebP, 100);
    const Bytes lossy = *encode_image(c.image, OutputCodec::WebP, 82, {}, WebPLossless::Never);
    EXPECT_EQ(detail::lossless_can_win(*outlook, lossy.size()), c.can_win);
    const Bytes written = *encode_image(c.image, OutputCodec::WebP, 82);
    EXPECT_EQ(written, exact.size() < lossy.size() ? exact : lossy);
    EXPECT_EQ(written == exact, c.lossless_written);
    auto estimate = estimate_webp(c.image, 82);
    ASSERT_TRUE(estimate.has_value()) << estimate.error();
    if (c.lossless_written) {
      EXPECT_EQ(estimate->bytes, written.size());
    } else {
      // Wallpapers and photos measure 0.92-1.16 of their file; these waves 1.15.
      const double ratio = static_cast<double>(estimate->bytes) / static_cast<double>(written.size());
      EXPECT_GT(ratio, 0.85);
      EXPECT_LT(ratio, 1.2);
    }
  }
}

// The lossless file does not change with the quality, so the search tries it at its first quality
// only and finds what trying it at every quality found: the lossless file where it fits, else the
// highest lossy quality that does. On both paths, with a screenshot whose lossless file lies between
// its lossy q1 and q82 ones (a picture in it: about 70, 43 and 110 KB).
TEST(WebpLosslessTrialTest, TargetSizeTriesTheLosslessFileAtTheFirstQualityOnly) {
  const DecodedImage image =
      with_inset(screenshot(960, 640), crop_image(photo("chelsea.png"), 100, 0, 200, 200), 40, 300);
  KeptMetadata kept;
  kept.icc_profile = testing::with_icc_colour_space(Bytes(700, 9));
  for (bool with_metadata : {false, true}) {
    SCOPED_TRACE(with_metadata ? "with metadata" : "plain");
    auto file = [&](int q, WebPLossless lossless) {
      const auto quality = static_cast<std::uint8_t>(q);
      return with_metadata ? *encode_with_metadata(OutputCodec::WebP, kept.icc_profile, std::nullopt, image,
                                                   quality, {}, lossless)
                           : *encode_image(image, OutputCodec::WebP, quality, {}, lossless);
    };
    const Bytes exact = file(100, WebPLossless::WhereSmaller);
    auto both_ways = [&](std::uint8_t q) -> std::expected<Bytes, std::string> {
      Bytes lossy = file(q, WebPLossless::Never);
      return exact.size() < lossy.size() ? exact : lossy;
    };
    const std::uint64_t lossy_q1 = file(1, WebPLossless::Never).size();
    ASSERT_LT(lossy_q1 + 1000, exact.size());
    ASSERT_LT(exact.size(), file(82, WebPLossless::Never).size());
    for (std::uint64_t target : {exact.size(), exact.size() - 1, (lossy_q1 + exact.size()) / 2, lossy_q1}) {
      SCOPED_TRACE(target);
      auto found = with_metadata ? encode_kept_to_target_size(image, OutputCodec::WebP, kept, 82, target)
                                 : encode_to_target_size(image, OutputCodec::WebP, 82, target);
      auto expected =
          search_target_quality(both_ways, 82, target, with_metadata ? kTargetCannotFit : kTargetUnreachable);
      ASSERT_TRUE(found.has_value() && expected.has_value());
      EXPECT_EQ(*found, *expected);
      EXPECT_EQ(*found == exact, target >= exact.size());
    }
  }
}

}  // namespace
}  // namespace velmora::engine
