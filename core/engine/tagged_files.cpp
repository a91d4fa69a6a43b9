/*
 * Builds small image files around a caller's ICC profile, one maker function per container. The
 * JPEG maker splices the profile segments into a finished file by hand, PNG and WebP go through
 * the engine's own encoder, and TIFF through a libtiff helper. Tests reach the makers through one
 * shared table.
 */
#include "core/engine/tagged_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "core/engine/codecs/encode.h"
#include "core/engine/export_fixtures.h"
#include "core/engine/test_images.h"
#include "testing/libtiff_file.h"

namespace velmora::engine::testing {

namespace {

constexpr std::uint32_t kWidth = 48, kHeight = 32;

// Keeps the first two bytes, the start-of-image marker, in front and puts the profile segments
// right after them; an empty profile gives no segment.
Bytes jpeg_with(const Bytes& profile) {
  const Bytes plain = jpeg_bytes(kWidth, kHeight);
  Bytes out(plain.begin(), plain.begin() + 2);
  // The largest piece whose segment length still fits 16 bits: 65519 + 16 = 65535.
  constexpr std::size_t kPart = 65519;
  // Rounds up: 65520 bytes make two parts, of 65519 and 1.
  const std::size_t parts = (profile.size() + kPart - 1) / kPart;
  for (std::size_t i = 0; i < parts; ++i) {
    const std::size_t n = std::min(kPart, profile.size() - i * kPart);
    // The length field counts itself (2), the signature (12) and the two numbering bytes.
    const std::size_t length = n + 16;
    const std::uint8_t head[] = {0xFF, 0xE2, static_cast<std::uint8_t>(length >> 8),
                                 static_cast<std::uint8_t>(length & 0xFF)};
    out.insert(out.end(), std::begin(head), std::end(head));
    // The explicit 12 keeps the closing NUL, at which a plain C string would end.
    static constexpr std::string_view kMagic("ICC_PROFILE\0", 12);
    out.insert(out.end(), kMagic.begin(), kMagic.end());
    // One byte holds the number, so part 255 is followed by 1 again, while the count stays at 255.
    out.push_back(static_cast<std::uint8_t>(i % 255 + 1));
    out.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(parts, 255)));
    out.insert(out.end(), profile.begin() + i * kPart, profile.begin() + i * kPart + n);
  }
  out.insert(out.end(), plain.begin() + 2, plain.end());
  return out;
}

Bytes encoded_with(OutputCodec codec, const Bytes& profile) {
  auto bytes = encode_with_metadata(codec, profile, std::nullopt,
                                    pattern_image(kWidth, kHeight, PixelLayout::Rgba8), 90);
  EXPECT_TRUE(bytes.has_value()) << bytes.error();
  return bytes ? std::move(*bytes) : Bytes{};
}

Bytes tiff_with(const Bytes& profile) {
  const DecodedImage image = pattern_image(kWidth, kHeight, PixelLayout::Rgb8);
  return velmora::testing::libtiff_file(
      {.width = kWidth,
       .height = kHeight,
       .samples_per_pixel = 3,
       .bits = 8,
       .photometric = 2,
       .icc = profile},
      Bytes(image.pixels.data(), image.pixels.data() + image.pixels.size()));
}

}  // namespace

const std::vector<TaggedContainer>& tagged_containers() {
  static const std::vector<TaggedContainer> containers = {
      {"in.jpg", jpeg_with},
      {"in.png", [](const Bytes& p) { return encoded_with(OutputCodec::Png, p); }},
      {"in.webp", [](const Bytes& p) { return encoded_with(OutputCodec::WebP, p); }},
      {"in.tif", tiff_with},
  };
  return containers;
}

}  // namespace velmora::engine::testing
