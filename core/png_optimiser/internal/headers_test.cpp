/*
 * Exercises the chunk rules with small hand-built chunk lists. Helpers make fake profiles, wrap
 * them as iCCP chunks and reduce a list to its names, so a test can compare what is left and in
 * which order. The adjust_color_chunks tests also check the options it edits and the log lines it
 * writes, and LogCapture is created before the call whose messages it should see. Later tests pass
 * pairs of headers to chunks_after_mode_change and probe profile recognition directly.
 */
#include "core/png_optimiser/internal/headers.h"

#include <gtest/gtest.h>

#include "core/png_optimiser/internal/deflate/deflater.h"
#include "core/png_optimiser/testing/log_capture.h"
#include "core/png_optimiser/testing/png_fixtures.h"

namespace velmora::png {
namespace {

using testing::Bytes;

// A profile of `size` bytes whose ID field (bytes 84-99) is `id`, rendering intent at byte 67.
Bytes profile(std::size_t size, const Bytes& id, uint8_t intent = 1) {
  // With a 16-byte id the size must be at least 100, or the copy would run past the end of the
  // buffer.
  Bytes p(size, 0x20);
  p[67] = intent;
  std::copy(id.begin(), id.end(), p.begin() + 84);
  return p;
}

// With this ID a profile is recognised whatever its filler bytes or length; the tests use it at
// 200 and 600 bytes.
const Bytes kSrgbId = {0x29, 0xf8, 0x3d, 0xde, 0xaf, 0xf2, 0x55, 0xae,
                       0x78, 0x42, 0xfa, 0xe4, 0xca, 0x83, 0x39, 0x0d};

// Builds a four-letter name, its NUL, method 0 and a zlib stream. Level 0 stores the profile
// uncompressed, which leaves room for recompression to save bytes.
KeptChunk iccp(const Bytes& icc, int level = 1) {
  Bytes data = {'P', 'r', 'o', 'f', 0, 0};
  const Bytes z = testing::zlib_deflate(icc, level);
  data.insert(data.end(), z.begin(), z.end());
  return {chunk_name("iCCP"), data};
}
// The array bound of 5 admits only four-letter literals with their terminator, so a name of the
// wrong length does not compile.
KeptChunk named(const char (&name)[5], Bytes data = {0}) {
  return {chunk_name(name), std::move(data)};
}

std::vector<std::string> names(const std::vector<KeptChunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(chunk_name_text(c.name));
  return out;
}

PngOptions with_strip(StripMode strip) {
  PngOptions o;
  o.strip = strip;
  return o;
}

TEST(AdjustColorChunks, IccpAndSrgbUnderSafe) {
  testing::LogCapture log;
  // An ID of sevens is not a known one, so the profile can only disappear through the conflict
  // rule, not by conversion.
  std::vector<KeptChunk> chunks = {iccp(profile(500, Bytes(16, 7))), named("sRGB"), named("IDAT", {})};
  PngOptions o = with_strip(StripMode::safe());
  adjust_color_chunks(chunks, o);
  EXPECT_EQ(names(chunks), (std::vector<std::string>{"sRGB", "IDAT"}));
  // Grayscale reduction stays on because the conflict branch returns before the step that turns it
  // off.
  EXPECT_TRUE(o.reduce_to_grayscale);
  EXPECT_TRUE(log.has("zinnow::headers", "Removing iCCP chunk due to conflict with sRGB chunk"));
}

TEST(AdjustColorChunks, IccpAndSrgbUnderNoneKeepTheProfileRecompressed) {
  testing::LogCapture log;
  const Bytes icc = profile(3000, Bytes(16, 7));
  std::vector<KeptChunk> chunks = {iccp(icc, 0), named("sRGB")};  // stored, so it shrinks
  // Taken before the call, since the chunk's data is replaced in place and the log check below
  // needs the difference.
  const std::size_t before = chunks[0].data.size();
  PngOptions o = with_strip(StripMode::none());
  adjust_color_chunks(chunks, o);
  ASSERT_EQ(names(chunks), (std::vector<std::string>{"iCCP", "sRGB"}));
  EXPECT_LT(chunks[0].data.size(), before);
  EXPECT_EQ(Bytes(chunks[0].data.begin(), chunks[0].data.begin() + 5), (Bytes{'i', 'c', 'c', 0, 0}));
  // Skips the rewritten prefix of "icc", NUL and method byte; what follows must inflate to the
  // very same profile.
  auto back = decompress_idat(std::span(chunks[0].data).subspan(5), 10000);
  EXPECT_EQ(back.value(), icc);
  EXPECT_FALSE(o.reduce_to_grayscale);
  EXPECT_TRUE(log.has("zinnow::headers", "Recompressed iCCP chunk: " + std::to_string(chunks[0].data.size()) +
                                             " (" + std::to_string(before - chunks[0].data.size()) +
                                             " bytes decrease)"));
  EXPECT_TRUE(
      log.has("zinnow::headers", "Disabling grayscale reduction due to presence of sRGB or iCCP chunk"));
}

TEST(AdjustColorChunks, StandardProfileBecomesAnSrgbChunkInPlace) {
  // The neighbours show that the new chunk takes the old one's position, and the intent 3 has to
  // come out as its only data byte.
  std::vector<KeptChunk> chunks = {named("gAMA"), iccp(profile(600, kSrgbId, 3)), named("IDAT", {})};
  PngOptions o = with_strip(StripMode::safe());
  adjust_color_chunks(chunks, o);
  ASSERT_EQ(names(chunks), (std::vector<std::string>{"gAMA", "sRGB", "IDAT"}));
  EXPECT_EQ(chunks[1].data, Bytes{3});
  EXPECT_TRUE(o.reduce_to_grayscale);
  // Under None sRGB would not survive stripping rules, so the profile stays.
  std::vector<KeptChunk> kept = {iccp(profile(600, kSrgbId, 3))};
  // Default options strip nothing, which makes the survival test false; even a standard profile is
  // then kept and turns grayscale reduction off.
  PngOptions none;
  adjust_color_chunks(kept, none);
  EXPECT_EQ(names(kept), std::vector<std::string>{"iCCP"});
  EXPECT_FALSE(none.reduce_to_grayscale);
}

TEST(AdjustColorChunks, SrgbAloneTurnsGreyOffOnlyWithoutStripping) {
  std::vector<KeptChunk> chunks = {named("sRGB")};
  PngOptions none;
  adjust_color_chunks(chunks, none);
  EXPECT_FALSE(none.reduce_to_grayscale);
  PngOptions safe = with_strip(StripMode::safe());
  // The list can be used again because a lone sRGB chunk is never changed by this call; only the
  // options differ.
  adjust_color_chunks(chunks, safe);
  EXPECT_TRUE(safe.reduce_to_grayscale);
}

TEST(AdjustColorChunks, BrokenProfilesStayAndTurnGreyOff) {
  testing::LogCapture log;
  // This one has a valid name and method byte, so it gets as far as decompression and fails there.
  // The other has no NUL and never reaches it, which is why the failure is logged once for two
  // chunks.
  KeptChunk garbage{chunk_name("iCCP"), {'x', 0, 0, 1, 2, 3, 4}};
  KeptChunk no_nul{chunk_name("iCCP"), {'x', 'y'}};
  for (const KeptChunk& c : {garbage, no_nul}) {
    std::vector<KeptChunk> chunks = {c};
    PngOptions o = with_strip(StripMode::safe());
    adjust_color_chunks(chunks, o);
    EXPECT_EQ(chunks[0], c);
    EXPECT_FALSE(o.reduce_to_grayscale);
  }
  EXPECT_EQ(log.count("Failed to decompress icc: Invalid data found; unable to read PNG file"), 1);
}

TEST(AdjustColorChunks, AnimationTurnsEveryReductionOff) {
  testing::LogCapture log;
  // The standard ID sends the call through the branch that converts the profile and returns early,
  // so the test also proves that the animation rule runs on that path.
  std::vector<KeptChunk> chunks = {named("acTL", Bytes(8, 0)), iccp(profile(600, kSrgbId))};
  PngOptions o = with_strip(StripMode::safe());
  // Set to something other than Unchanged so that the reset can be seen.
  o.interlace = InterlaceChoice::Adam7;
  adjust_color_chunks(chunks, o);
  EXPECT_FALSE(o.reduce_bit_depth || o.reduce_color_type || o.reduce_palette || o.reduce_to_grayscale);
  EXPECT_EQ(o.interlace, InterlaceChoice::Unchanged);
  EXPECT_TRUE(log.has("zinnow::headers", "APNG detected, disabling all reductions"));
}

// The size is fixed at 1x1 because the rules under test compare only depth and colour mode.
ImageHeader header(ColorMode mode, SampleDepth depth = SampleDepth::Eight) {
  return {1, 1, std::move(mode), depth, false};
}

TEST(ChunksAfterModeChange, DropsWhatNoLongerMatches) {
  // Holds every name the two removal steps look for, plus tEXt, which neither may touch.
  const std::vector<KeptChunk> all = {named("bKGD"), named("sBIT"), named("hIST"),
                                      named("iCCP"), named("sRGB"), named("tEXt")};
  struct Case {
    ImageHeader after, before;
    std::vector<std::string> kept;
  };
  // Both palettes hold default entries and differ only in length, so the first case is stale
  // through the palette comparison alone.
  const std::vector<Rgba> four(4), two(2);
  const std::vector<Case> cases = {
      {header(ColorMode::indexed(two)), header(ColorMode::indexed(four)), {"iCCP", "sRGB", "tEXt"}},
      {header(ColorMode::rgb()), header(ColorMode::rgba()), {"iCCP", "sRGB", "tEXt"}},
      {header(ColorMode::grayscale()), header(ColorMode::rgb()), {"tEXt"}},
      {header(ColorMode::rgba()),
       header(ColorMode::rgba()),
       {"bKGD", "sBIT", "hIST", "iCCP", "sRGB", "tEXt"}},
      {header(ColorMode::gray_alpha(), SampleDepth::Eight),
       header(ColorMode::gray_alpha(), SampleDepth::Sixteen),
       {"iCCP", "sRGB", "tEXt"}},
      {header(ColorMode::rgb(std::array<uint16_t, 3>{1, 2, 3})),
       header(ColorMode::rgb()),
       {"iCCP", "sRGB", "tEXt"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<KeptChunk> chunks = all;
    chunks_after_mode_change(chunks, cases[i].after, cases[i].before);
    EXPECT_EQ(names(chunks), cases[i].kept);
  }
}

TEST(ChunksAfterModeChange, LogsEachRemoval) {
  testing::LogCapture log;
  std::vector<KeptChunk> chunks = {named("bKGD"), named("hIST"), named("sRGB")};
  // Indexed to grayscale changes the kind and also crosses from colour to grey, so both removal
  // steps run and nothing is left.
  chunks_after_mode_change(chunks, header(ColorMode::grayscale()), header(ColorMode::indexed({{}})));
  EXPECT_TRUE(chunks.empty());
  EXPECT_TRUE(log.has("zinnow::headers", "Removing bKGD chunk as it no longer matches the image data"));
  EXPECT_TRUE(log.has("zinnow::headers", "Removing hIST chunk as it no longer matches the image data"));
  EXPECT_TRUE(log.has("zinnow::headers", "Removing sRGB chunk as it no longer matches the color type"));
}

TEST(IsStandardSrgbProfile, KnownIdsAndChecksums) {
  EXPECT_TRUE(is_standard_srgb_profile(profile(200, kSrgbId)));
  EXPECT_FALSE(is_standard_srgb_profile(profile(200, Bytes(16, 1))));
  EXPECT_FALSE(is_standard_srgb_profile(Bytes(99, 0)));
  // All-zero ID: recognised only by CRC and length, which this made-up profile lacks.
  EXPECT_FALSE(is_standard_srgb_profile(profile(3144, Bytes(16, 0))));
}

}  // namespace
}  // namespace velmora::png
