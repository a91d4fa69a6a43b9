// A profile that files share is held once: files whose profiles have the same bytes end with the
// same copy, whichever way they come to it, and every file still has exactly its own bytes.

#include "core/engine/codecs/shared_profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/test_images.h"

namespace velmora::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes that no other test shares, so that no copy of them is held before the test.
Bytes profile_bytes(std::size_t size, std::uint8_t seed) {
  Bytes b(size);
  // The cast keeps the low eight bits, so byte 0 is the seed itself and two seeds differ at every
  // index, already in the header. Without i / 977 the pattern would repeat every 256 bytes.
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed + i / 977);
  return b;
}

ProfileBytes read_in_parts(const Bytes& bytes, std::size_t part) {
  ProfileParts parts;
  for (std::size_t at = 0; at < bytes.size(); at += part)
    parts.append(std::span(bytes).subspan(at, std::min(part, bytes.size() - at)));
  return parts.finish();
}

TEST(SharedProfileTest, APartedProfileEndsAsTheSharedCopyOnlyWhereItsBytesAreTheSame) {
  const Bytes held = profile_bytes(300000, 1);
  // The list of copies holds weak pointers, so this one must live through all the cases for them
  // to find the copy.
  const ProfileBytes shared = share_profile(held);
  EXPECT_EQ(share_profile(held), shared);
  Bytes last_byte = held;
  last_byte.back() ^= 1;
  Bytes longer = held;
  longer.push_back(7);
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t part;
    bool same;
  };
  // Parts of 65519 cut 300000 bytes into four full parts and one of 37924. Parts of 50 are below
  // the 128-byte header, so they are gathered apart and meet the copy only in finish(). The
  // changed last byte and the extra byte (37925 against 37924 left) fail in the fifth part, after
  // 262076 matched bytes are copied out. The early end matches all its 299000 bytes and is told
  // apart by size in finish().
  const Case cases[] = {
      {"the same bytes", held, 65519, true},
      {"the same bytes in parts shorter than the header", held, 50, true},
      {"the last byte apart", last_byte, 65519, false},
      {"a first part apart", profile_bytes(300000, 2), 65519, false},
      {"ending early", Bytes(held.begin(), held.end() - 1000), 65519, false},
      {"going on", longer, 65519, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProfileBytes got = read_in_parts(c.bytes, c.part);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, c.bytes);
    // Pointer equality: whether it is the same copy, not merely equal bytes.
    EXPECT_EQ(got == shared, c.same);
  }
  // Taken to be put in another order: the bytes as they came.
  ProfileParts parts;
  // Both parts match the held copy, so take() must copy them out of it and leave it whole.
  parts.append(std::span(held).first(200000));
  parts.append(std::span(held).subspan(200000));
  EXPECT_EQ(parts.take(), held);
}

TEST(SharedProfileTest, FilesThatReadTheSameProfileAtOnceEndWithOneCopy) {
  const Bytes bytes = profile_bytes(6000000, 3);
  constexpr int kFiles = 8;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Each thread writes its own slot, so no lock is needed. The slots keep the copy held for
    // threads that start late, and their end with the round lets the next round read the profile
    // afresh.
    std::vector<ProfileBytes> got(kFiles);
    std::vector<std::thread> files;
    for (int i = 0; i < kFiles; ++i)
      files.emplace_back([&, i] { got[static_cast<std::size_t>(i)] = read_in_parts(bytes, 65519); });
    for (auto& f : files) f.join();
    for (const ProfileBytes& p : got) {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p, got[0]);
    }
    EXPECT_EQ(*got[0], bytes);
  }
}

// `jpeg` with its first two ICC segments swapped.
Bytes first_icc_segments_swapped(const Bytes& jpeg) {
  std::vector<std::pair<std::size_t, std::size_t>> segments;  // start, length with the marker
  // Starts after the two-byte SOI marker and stops at start of scan, after which compressed data
  // follows instead of segments.
  for (std::size_t at = 2; at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA;) {
    // The big-endian length counts its own two bytes but not the marker's: 0x01 0x02 gives 258 + 2
    // = 260.
    const std::size_t length = 2 + (std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
    if (jpeg[at + 1] == 0xE2) segments.emplace_back(at, length);
    at += length;
  }
  EXPECT_GE(segments.size(), 2u);
  // EXPECT_GE does not stop the function, so this return keeps the indexing below in bounds.
  if (segments.size() < 2) return jpeg;
  const auto [a, a_length] = segments[0];
  const auto [b, b_length] = segments[1];
  // Written as prefix, second, first, rest. The second segment must begin where the first ends,
  // since bytes between them are not copied.
  Bytes out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(a));
  out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(b),
             jpeg.begin() + static_cast<std::ptrdiff_t>(b + b_length));
  out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(a),
             jpeg.begin() + static_cast<std::ptrdiff_t>(a + a_length));
  out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(b + b_length), jpeg.end());
  return out;
}

TEST(SharedProfileTest, DecodersOfFilesWithTheSameProfileShareItsBytes) {
  const Bytes icc = testing::with_icc_colour_space(profile_bytes(200000, 4));
  auto jpeg = [&](std::uint32_t width, const Bytes& profile) {
    auto bytes = encode_with_metadata(OutputCodec::Jpeg, profile, std::nullopt,
                                      testing::pattern_image(width, 8, PixelLayout::Rgb8), 80);
    EXPECT_TRUE(bytes.has_value());
    return bytes ? *bytes : Bytes{};
  };
  Bytes other = icc;
  // Far past the header, so this profile is found as alike and only its later bytes tell it apart.
  other[150000] ^= 1;
  const Bytes files[] = {jpeg(8, icc), jpeg(16, icc), first_icc_segments_swapped(jpeg(24, icc)),
                         jpeg(32, other),
                         *encode_with_metadata(OutputCodec::Png, icc, std::nullopt,
                                               testing::pattern_image(8, 8, PixelLayout::Rgb8), 80)};
  std::vector<Decoder> decoders;
  // Holds each file's copy so that the files after it can find it.
  std::vector<ProfileBytes> profiles;
  for (const Bytes& file : files) {
    ImageInput input = image_input_from_span(file);
    ASSERT_TRUE(detect_format(input).has_value());
    auto decoder = Decoder::create(std::move(input), default_decode_limits());
    ASSERT_TRUE(decoder.has_value()) << decoder.error();
    auto profile = decoder->icc_profile();
    ASSERT_TRUE(profile.has_value() && *profile);
    profiles.push_back(*profile);
    EXPECT_EQ(decoder->metadata()->icc_profile, **profile);
    decoders.push_back(std::move(*decoder));
  }
  EXPECT_EQ(*profiles[0], icc);
  EXPECT_EQ(profiles[1], profiles[0]);
  EXPECT_EQ(profiles[2], profiles[0]);  // its parts put in order
  EXPECT_EQ(*profiles[3], other);
  EXPECT_NE(profiles[3], profiles[0]);
  EXPECT_EQ(profiles[4], profiles[0]);  // PNG's, inflated, then shared
}

}  // namespace
}  // namespace velmora::engine
