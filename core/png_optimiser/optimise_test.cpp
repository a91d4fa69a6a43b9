/*
 * Checks the optimiser from outside: input files come from the corpus, from generated pixels or
 * from single chunks, go through optimize_png_bytes or has_chunks_to_strip, and the results are
 * compared with what went in. check_optimised gives an empty string when an output passes the
 * general checks, so tests compare it with "" and add their own claims on format, size or chunks.
 * Tests of log records create a LogCapture before the call they observe. A zero timeout serves to
 * get a run without trials.
 */
#include "core/png_optimiser/optimise.h"

#include <gtest/gtest.h>

#include "core/png_optimiser/internal/png/reader.h"
#include "core/png_optimiser/testing/corpus.h"
#include "core/png_optimiser/testing/invariants.h"
#include "core/png_optimiser/testing/log_capture.h"
#include "core/png_optimiser/testing/png_fixtures.h"

namespace velmora::png {
namespace {

using testing::Bytes;
using testing::ChunkWriter;

struct Variant {
  const char* name;
  PngOptions options;
};

// Covers safe and full stripping, alpha cleanup, and requested or unchanged interlacing on top of
// presets 2 and 4, plus presets 0 and 2 as they come. Preset 0 leads to the choice of a filter by
// depth.
std::vector<Variant> variants() {
  PngOptions safe = preset_options(2);
  safe.strip = StripMode::safe();
  safe.timeout = Timeout{15, 0};
  PngOptions cleanup = preset_options(2);
  cleanup.alpha_cleanup = true;
  cleanup.interlace = InterlaceChoice::Adam7;
  PngOptions keep_interlace = preset_options(4);
  keep_interlace.interlace = InterlaceChoice::Unchanged;
  keep_interlace.strip = StripMode::all();
  return {{"preset 2", preset_options(2)},
          {"engine", safe},
          {"preset 0", preset_options(0)},
          {"cleanup adam7", cleanup},
          {"preset 4", keep_interlace}};
}

TEST(OptimizePngBytes, CorpusKeepsEveryPromise) {
  const auto corpus = testing::make_corpus();
  // Guards against a corpus that comes back nearly empty, which would let the loops pass without
  // testing anything.
  ASSERT_GT(corpus.size(), 120u);
  for (const Variant& v : variants()) {
    for (const auto& file : corpus) {
      ASSERT_FALSE(file.bytes.empty()) << file.name;
      auto out = optimize_png_bytes(file.bytes, v.options);
      ASSERT_TRUE(out.has_value()) << v.name << " " << file.name << ": " << out.error().display_text();
      EXPECT_EQ(testing::check_optimised(file.bytes, *out, v.options), "") << v.name << " " << file.name;
      // Uncompressed image data always leaves room.
      if (file.name == "split-idat" || file.name == "apng-stored") {
        EXPECT_LT(out->size(), file.bytes.size() / 2);
      }
    }
  }
}

// IHDR depth and colour type of a file.
std::pair<int, int> format_of(const Bytes& file) {
  // The signature takes 8 bytes, the chunk length and type 4 each, and width and height 4 each, so
  // the depth is at 8 + 8 + 8 = 24 and the colour type at 25.
  return {file[24], file[25]};
}

// Builds three images of noise, each with one property that permits a certain reduction, and reads
// the outcome from the depth and colour type of the output.
TEST(OptimizePngBytes, ReductionsThatAlwaysApply) {
  uint32_t s = 5;
  // A linear congruential generator with a fixed seed, so the images are the same on each run. The
  // uint32_t arithmetic wraps; from seed 5 the first new state is 1222621274, and its bits 16 to
  // 23 give 223.
  auto next = [&] { return static_cast<uint8_t>((s = s * 1103515245 + 12345) >> 16); };
  // RawImage takes the colour type before the depth, while testing::ihdr takes the depth first.
  testing::RawImage wide{48, 32, 0, 16, {}, {}, {}};
  testing::RawImage grey_rgb{48, 32, 2, 8, {}, {}, {}};
  testing::RawImage few{96, 64, 6, 8, {}, {}, {}};
  for (uint32_t y = 0; y < 32; ++y) {
    Bytes w, g;
    for (uint32_t x = 0; x < 48; ++x) {
      const uint8_t v = next(), u = next();
      // Both bytes of the 16-bit sample are equal, so it is v * 257 and scales to 8 bits without
      // loss: 223 is stored as 57311.
      w.insert(w.end(), {v, v});
      g.insert(g.end(), {u, u, u});
    }
    wide.rows.push_back(w);
    grey_rgb.rows.push_back(g);
  }
  for (uint32_t y = 0; y < 64; ++y) {
    Bytes f;
    for (uint32_t x = 0; x < 96; ++x) {
      // c has 200 possible values and fixes the other channels, so there are at most 200 colours,
      // under the palette limit of 256. For example, 199 gives {199, 99, 7, 255}.
      const uint8_t c = static_cast<uint8_t>(next() % 200);
      f.insert(f.end(), {c, static_cast<uint8_t>(c / 2), 7, 255});
    }
    few.rows.push_back(f);
  }
  const std::vector<std::pair<testing::RawImage, std::pair<int, int>>> cases = {
      {wide, {8, 0}},      // 16 bits with equal bytes become 8
      {grey_rgb, {8, 0}},  // equal channels become grey
      {few, {8, 3}},       // at most 256 opaque colours become a palette
  };
  for (const auto& [image, format] : cases) {
    const Bytes input = testing::encode_with_libpng(image, false);
    auto out = optimize_png_bytes(input, preset_options(2));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(format_of(*out), format);
    EXPECT_EQ(testing::check_optimised(input, *out, preset_options(2)), "");
  }
}

TEST(OptimizePngBytes, ATransparentValueBeyondTheDepthKeepsTheImageUnreduced) {
  // Two colours, one of them the low bits of the transparent value: a palette (or any other
  // reduction) would have to decide whether that colour is transparent, and decoders disagree.
  struct Case {
    const char* name;
    int color_type;
    int depth;  // of the pixel values; the file is 8-bit
    Bytes trns;
    bool reducible;  // the value fits the depth, so the usual reductions apply
  };
  // tRNS stores each sample in two bytes. 0x0112 does not fit 8 bits, yet its low byte 0x12 equals
  // the dark shade drawn below; 0x01FF has the low byte of the light level 0xFF, and the RGB value
  // with red 0x0100 has the low bytes of the dark colour.
  const std::vector<Case> cases = {
      {"grey, shade 0x0112", 0, 8, {0x01, 0x12}, false},
      {"rgb, red 0x0100", 2, 8, {0x01, 0x00, 0x00, 0x20, 0x00, 0x30}, false},
      {"black and white grey, shade 0x01FF", 0, 1, {0x01, 0xFF}, false},
      {"grey, shade 0x0012", 0, 8, {0x00, 0x12}, true},
      {"rgb, colour in range", 2, 8, {0x00, 0x00, 0x00, 0x20, 0x00, 0x30}, true},
  };
  for (const Case& c : cases) {
    testing::RawImage image{64, 64, c.color_type, 8, {}, {}, {}};
    for (uint32_t y = 0; y < 64; ++y) {
      Bytes row;
      for (uint32_t x = 0; x < 64; ++x) {
        // Makes squares of 8 by 8 pixels: x = 0, y = 0 gives 0 and is dark, x = 8, y = 0 gives 1
        // and is light.
        const bool dark = (x / 8 + y / 8) % 2 == 0;
        if (c.depth == 1) {
          row.push_back(dark ? 0x00 : 0xFF);  // 1-bit levels stored in 8 bits
        } else if (c.color_type == 0) {
          row.push_back(dark ? 0x12 : 0x80);
        } else {
          row.insert(row.end(), {0x00, static_cast<uint8_t>(dark ? 0x20 : 0x90), 0x30});
        }
      }
      image.rows.push_back(row);
    }
    // libpng refuses to write such a tRNS, so the file is put together chunk by chunk.
    const Bytes input = ChunkWriter()
                            .add("IHDR", testing::ihdr(64, 64, 8, c.color_type))
                            .add("tRNS", c.trns)
                            .add("IDAT", testing::zlib_deflate(testing::unfiltered_stream(image.rows)))
                            .add("IEND", {})
                            .bytes();
    auto out = optimize_png_bytes(input, preset_options(2));
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_EQ(testing::check_optimised(input, *out, preset_options(2)), "") << c.name;
    // With a value in range the format has to change; otherwise both the format and the exact tRNS
    // bytes must survive.
    if (c.reducible) {
      EXPECT_NE(format_of(*out), format_of(input)) << c.name;
      continue;
    }
    EXPECT_EQ(format_of(*out), format_of(input)) << c.name;
    auto chunks = testing::list_chunks(*out);
    ASSERT_TRUE(chunks.has_value()) << c.name;
    bool kept = false;
    for (const auto& chunk : *chunks) kept = kept || (chunk.name == "tRNS" && chunk.data == c.trns);
    EXPECT_TRUE(kept) << c.name;
  }
}

TEST(OptimizePngBytes, OutputIsTheSameForEveryThreadCount) {
  // Large enough for the trials to go to threads: noise, a gradient and a few-colour image that
  // also sends palette candidates to the reduction trials.
  std::vector<Bytes> inputs;
  // 320 x 240 pixels of 4 bytes are 307200 sample bytes, above the 262144 at which optimize_png
  // starts a pool.
  for (int kind : {0, 1, 2}) {
    inputs.push_back(
        testing::encode_with_libpng(testing::make_pattern(320, 240, 6, 8, kind, 7), false, {}, 1));
  }
  PngOptions thorough = preset_options(5);
  thorough.filters.erase(FilterStrategy::Brute);
  for (const auto& options : {preset_options(2), thorough}) {
    for (const Bytes& input : inputs) {
      // With 1 the trials run without a pool, with 4 they go through TrialPool, where tasks may
      // finish in any order.
      auto one = optimize_png_bytes(input, options, 1);
      auto four = optimize_png_bytes(input, options, 4);
      ASSERT_TRUE(one && four);
      EXPECT_EQ(*one, *four);
      // Shows that the trials found something; two runs that both returned the input would be
      // equal without proving anything about the pool.
      EXPECT_LT(one->size(), input.size());
    }
  }
}

TEST(OptimizePngBytes, ASecondRunFindsNothingAndReturnsItsInput) {
  const auto corpus = testing::make_corpus();
  for (std::size_t i = 0; i < corpus.size(); i += 9) {
    auto first = optimize_png_bytes(corpus[i].bytes, preset_options(2));
    ASSERT_TRUE(first.has_value());
    // Created after the first run, so the counts below belong to the second alone.
    testing::LogCapture log;
    auto second = optimize_png_bytes(*first, preset_options(2));
    ASSERT_TRUE(second.has_value());
    // Holds because optimize_png_bytes hands back its input when the second output is not shorter.
    EXPECT_EQ(*second, *first) << corpus[i].name;
    EXPECT_EQ(log.count("Image already optimized"), 1) << corpus[i].name;
    EXPECT_TRUE(log.has("zinnow", "Processing from memory"));
  }
}

// A 2x1 image with two palette colours; its one row is filter byte 0 followed by the indices 0 and
// 1.
Bytes palette_before_text() {
  // Written in an order our writer changes (PLTE after tEXt), so re-serialising keeps the length.
  return ChunkWriter()
      .add("IHDR", testing::ihdr(2, 1, 8, 3))
      .add("PLTE", {1, 2, 3, 4, 5, 6})
      .add("tEXt", {'a', 0, 'b'})
      .add("IDAT", testing::zlib_deflate({0, 0, 1}))
      .add("IEND", {})
      .bytes();
}

TEST(OptimizePngBytes, EqualLengthIsNotSmallerUnlessForced) {
  const Bytes input = palette_before_text();
  PngOptions o = preset_options(2);
  o.timeout = Timeout{0, 0};  // no trials: the output is the input re-serialised
  auto plain = optimize_png_bytes(input, o);
  ASSERT_TRUE(plain.has_value());
  // Equal length does not count as smaller, so the input comes back and not the rewritten file.
  EXPECT_EQ(*plain, input);
  o.force = true;
  auto forced = optimize_png_bytes(input, o);
  ASSERT_TRUE(forced.has_value());
  // With force the rewritten file is returned: the same length, but with PLTE and tEXt in the
  // other order, so the bytes differ.
  EXPECT_EQ(forced->size(), input.size());
  EXPECT_NE(*forced, input);
  EXPECT_EQ(testing::check_optimised(input, *forced, o), "");
}

TEST(OptimizePngBytes, ZeroTimeoutRunsNoTrialButStillStrips) {
  const Bytes input = testing::encode_with_libpng(testing::make_pattern(30, 20, 2, 8, 0, 3), false,
                                                  {{"tEXt", {'k', 0, 'v'}}}, 0);
  PngOptions o = preset_options(2);
  o.timeout = Timeout{0, 0};
  o.strip = StripMode::safe();
  testing::LogCapture log;
  auto out = optimize_png_bytes(input, o);
  ASSERT_TRUE(out.has_value());
  // A chunk adds 12 bytes of length, type and CRC to its data, so a tEXt with 3 data bytes takes
  // 15.
  EXPECT_EQ(out->size(), input.size() - 15);  // the tEXt chunk, nothing else
  EXPECT_EQ(log.count("Timed out after 0 second(s)"), 1);
  auto in_png = read_png_chunks(input, {});
  auto out_png = read_png_chunks(*out, {});
  // No trial produced a candidate, so the image data passes through unchanged and the record
  // reports a decrease of 0.
  EXPECT_EQ(in_png->idat_stream, out_png->idat_stream);
  const std::string idat = std::to_string(in_png->idat_stream.size());
  EXPECT_TRUE(log.has("zinnow", "    IDAT size = " + idat + " bytes (0 bytes decrease)"));
}

TEST(OptimizePngBytes, ReadingErrorsAreReturned) {
  const Bytes text = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g', '!'};
  auto r = optimize_png_bytes(text, preset_options(2));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display_text(), "Invalid header detected; Not a PNG file");
}

TEST(OptimizePngBytes, LogsTheSizesOfTheResult) {
  const Bytes input = testing::encode_with_libpng(testing::make_pattern(40, 40, 2, 8, 1, 3), false, {}, 0);
  testing::LogCapture log;
  auto out = optimize_png_bytes(input, preset_options(2));
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(log.has("zinnow", "    40x40 pixels, PNG format"));
  EXPECT_TRUE(log.has("zinnow", "    8-bit RGB, non-interlaced"));
  EXPECT_TRUE(log.has("zinnow", "    File size = " + std::to_string(input.size()) + " bytes"));
  EXPECT_TRUE(log.has("zinnow", "Found better result:"));
  const uint64_t saved = input.size() - out->size();
  char percent[32];
  std::snprintf(percent, sizeof percent, "%.2f", static_cast<double>(saved) / input.size() * 100);
  EXPECT_TRUE(log.has("zinnow", "    file size = " + std::to_string(out->size()) + " bytes (" +
                                    std::to_string(saved) + " bytes = " + percent + "% decrease)"));
}

// Records of the trials: the filter names they tried.
std::vector<std::string> tried_filters(const testing::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& r : log.records()) {
    if (r.target != "zinnow::evaluate") continue;
    // Skips "-bit " (5 characters) and 24 more to reach the filter column, then takes its 8
    // characters so that the padding can be trimmed: "Bigrams " becomes "Bigrams". The offsets
    // follow the layout of the evaluator's records and must change with it.
    std::string filter = r.message.substr(r.message.find("-bit ") + 5 + 24, 8);
    while (!filter.empty() && filter.back() == ' ') filter.pop_back();
    out.push_back(r.message.substr(6, r.message.find("-bit") - 6) + " " + filter);
  }
  return out;
}

TEST(OptimizePngBytes, PresetZeroPicksOneFilterByDepth) {
  PngOptions o = preset_options(0);
  // The filter is chosen by the depth of the working image, so bit-depth reduction is off to keep
  // 1 and 8 bits as given.
  o.reduce_bit_depth = false;
  const Bytes one_bit = testing::encode_with_libpng(testing::make_pattern(40, 30, 0, 1, 0, 4), false, {}, 0);
  const Bytes eight_bit =
      testing::encode_with_libpng(testing::make_pattern(40, 30, 2, 8, 0, 4), false, {}, 0);
  {
    testing::LogCapture log;
    ASSERT_TRUE(optimize_png_bytes(one_bit, o).has_value());
    EXPECT_EQ(tried_filters(log), std::vector<std::string>{"1 None"});
    // Only the branch of run_trials that evaluates at the full level writes this record; with no
    // filters requested it has picked None for a depth below 8.
    EXPECT_TRUE(log.has("zinnow", "Trying 1 filters with zc = 5"));
  }
  {
    testing::LogCapture log;
    ASSERT_TRUE(optimize_png_bytes(eight_bit, o).has_value());
    EXPECT_EQ(tried_filters(log), std::vector<std::string>{"8 Bigrams"});
  }
}

TEST(OptimizePngBytes, ApngFramesChangeOnlyWhenTheDefaultImageImprovedAndTheyShrink) {
  const Bytes stored = testing::make_apng(3, 0, true);
  testing::LogCapture log;
  auto out = optimize_png_bytes(stored, preset_options(2));
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(log.has("zinnow::headers", "APNG detected, disabling all reductions"));
  auto before = read_png_chunks(stored, {});
  auto after = read_png_chunks(*out, {});
  ASSERT_EQ(after->animation_frames.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_LT(after->animation_frames[i].data.size(), before->animation_frames[i].data.size());
    // The record pads the index to two characters, so frame 0 reads "#0 : ".
    const std::string number = std::to_string(i) + " ";
    const std::string text =
        "Recompressed fdAT #" + number + ": " + std::to_string(after->animation_frames[i].data.size()) +
        " (" +
        std::to_string(before->animation_frames[i].data.size() - after->animation_frames[i].data.size()) +
        " bytes decrease)";
    EXPECT_TRUE(log.has("zinnow", text)) << text;
  }

  // Without a better default image even stored frames stay byte for byte.
  PngOptions o = preset_options(2);
  // With no time for trials there is no candidate, and run_optimizer calls recompress_frames only
  // after accepting one.
  o.timeout = Timeout{0, 0};
  auto untouched = optimize_png_bytes(stored, o);
  auto untouched_png = read_png_chunks(*untouched, {});
  EXPECT_EQ(untouched_png->animation_frames, before->animation_frames);
}

TEST(OptimizePngBytes, InterlacingThatDoesNotPayIsReported) {
  PngOptions o = preset_options(2);
  o.interlace = InterlaceChoice::Adam7;
  const Bytes input = testing::encode_with_libpng(testing::make_pattern(64, 64, 2, 8, 1, 2), false, {}, 0);
  testing::LogCapture log;
  auto out = optimize_png_bytes(input, o);
  ASSERT_TRUE(out.has_value());
  auto png = read_png_chunks(*out, {});
  const bool warned = log.has(
      "zinnow",
      "Interlacing was not enabled as it would result in a larger file. To override this, use `--force`.");
  // Whether Adam7 pays depends on the pattern and the compressor, so either result passes as long
  // as the warning matches the header.
  EXPECT_EQ(warned, !png->image->header.interlaced);
}

TEST(HasChunksToStrip, OnlyAncillaryChunksThatTheModeDropsCount) {
  const Bytes header = testing::ihdr(2, 1, 8, 3);
  const Bytes idat = testing::zlib_deflate({0, 0, 1});
  const Bytes palette = {1, 2, 3, 4, 5, 6};
  // The palette and its transparency are image data, not metadata.
  const Bytes bare = ChunkWriter()
                         .add("IHDR", header)
                         .add("PLTE", palette)
                         .add("tRNS", {0})
                         .add("IDAT", idat)
                         .add("IEND", {})
                         .bytes();
  // sRGB and pHYs separate the two modes: safe keeps both, while all finds something to drop.
  const Bytes colour_kept = ChunkWriter()
                                .add("IHDR", header)
                                .add("sRGB", {0})
                                .add("pHYs", {0, 0, 0, 1, 0, 0, 0, 1, 0})
                                .add("PLTE", palette)
                                .add("IDAT", idat)
                                .add("IEND", {})
                                .bytes();
  // Text after IDAT checks that the walk goes on past the image data.
  const Bytes text_last = ChunkWriter()
                              .add("IHDR", header)
                              .add("PLTE", palette)
                              .add("IDAT", idat)
                              .add("tEXt", {'k', 0, 'v'})
                              .add("IEND", {})
                              .bytes();
  // The walk ends at a chunk it cannot read, so metadata behind it is not seen.
  const Bytes text_behind_bad_crc = ChunkWriter()
                                        .add("IHDR", header)
                                        .add_bad_crc("PLTE", palette)
                                        .add("tEXt", {'k', 0, 'v'})
                                        .add("IDAT", idat)
                                        .add("IEND", {})
                                        .bytes();
  // Cuts two bytes off the CRC of PLTE. The text before it is intact and found first, so the
  // answer is still true.
  const Bytes text_then_truncated = [&] {
    Bytes b = ChunkWriter().add("IHDR", header).add("tEXt", {'k', 0, 'v'}).add("PLTE", palette).bytes();
    b.resize(b.size() - 2);
    return b;
  }();
  struct Case {
    const char* name;
    const Bytes& file;
    StripMode strip;
    bool expected;
  };
  const Case cases[] = {
      {"bare, safe", bare, StripMode::safe(), false},
      {"bare, all", bare, StripMode::all(), false},
      {"colour chunks, safe", colour_kept, StripMode::safe(), false},
      {"colour chunks, all", colour_kept, StripMode::all(), true},
      {"text after IDAT, safe", text_last, StripMode::safe(), true},
      {"text, none", text_last, StripMode::none(), false},
      {"text behind a bad CRC, safe", text_behind_bad_crc, StripMode::safe(), false},
      {"text before a truncated chunk, safe", text_then_truncated, StripMode::safe(), true},
  };
  for (const Case& c : cases) EXPECT_EQ(has_chunks_to_strip(c.file, c.strip), c.expected) << c.name;
}

}  // namespace
}  // namespace velmora::png
