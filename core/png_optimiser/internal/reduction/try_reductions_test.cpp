/*
 * Runs the reduction driver on small synthetic images and checks its two outputs: the returned
 * baseline and the candidates handed to the evaluator. Submissions are not returned by the driver,
 * so they are recovered from captured log records, which means the capture has to exist before the
 * evaluator does any work. Image sizes are chosen to fall on either side of the driver's byte
 * thresholds, since these decide whether a reduction replaces the baseline or is only tried.
 */
#include "core/png_optimiser/internal/reduction/try_reductions.h"

#include <gtest/gtest.h>

#include "core/png_optimiser/testing/log_capture.h"

namespace velmora::png {
namespace {

using Bytes = std::vector<uint8_t>;

// The descriptions of the submitted images, in submission order, read from the trial records.
std::vector<std::string> submissions(const testing::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& r : log.records()) {
    if (r.target != "zinnow::evaluate") continue;
    // The description follows "-bit " in a padded column of 23 characters, exactly the length of
    // "Indexed (battiato sort)". Shorter names have their padding trimmed below.
    const std::size_t start = r.message.find("-bit ") + 5;
    std::string description = r.message.substr(start, 23);
    while (!description.empty() && description.back() == ' ') description.pop_back();
    out.push_back(description);
  }
  return out;
}

struct Outcome {
  SharedImage result;
  std::vector<std::string> submitted;
};

// The log is declared before the evaluator so that it captures every trial, and it is read only
// after the driver has returned.
Outcome run(const SharedImage& image, const PngOptions& options,
            SharedDeadline deadline = make_deadline(std::nullopt)) {
  testing::LogCapture log;
  auto ev = new_evaluator(deadline, {FilterStrategy::None}, 1, false, true);
  SharedImage result = try_reductions(image, options, deadline, *ev);
  return {result, submissions(log)};
}

PngOptions nothing_allowed() {
  PngOptions o;
  o.reduce_bit_depth = o.reduce_color_type = o.reduce_palette = false;
  o.interlace = InterlaceChoice::Unchanged;
  return o;
}

// Colours repeat in a cycle; with four, c is 0, 60, 120 and 180. Since c and 255 - c can never be
// equal, no pixel is grey and the grayscale reduction cannot apply.
SharedImage rgb_image(uint32_t w, uint32_t h, int colours) {
  Bytes s;
  for (uint32_t i = 0; i < w * h; ++i) {
    const uint8_t c = static_cast<uint8_t>(i % colours * 60);
    s.insert(s.end(), {c, static_cast<uint8_t>(255 - c), 9});
  }
  return make_image({w, h, ColorMode::rgb(), SampleDepth::Eight, false}, s);
}

TEST(TryReductions, NothingAllowedReturnsTheInputItself) {
  const SharedImage image = rgb_image(8, 8, 3);
  const Outcome r = run(image, nothing_allowed());
  // Compares pointers: the same object must come back, not an equal copy.
  EXPECT_EQ(r.result, image);
  EXPECT_TRUE(r.submitted.empty());
}

TEST(TryReductions, PassedDeadlineOnlyChangesInterlacing) {
  testing::LogCapture log;
  const SharedImage image = make_image({3, 3, ColorMode::rgb(), SampleDepth::Eight, true}, Bytes(27, 5));
  // A zero timeout has already passed. The interlacing step runs before the first deadline check,
  // so it still happens, while every later step is skipped.
  const SharedDeadline deadline = make_deadline(Timeout{0, 0});
  auto ev = new_evaluator(deadline, {FilterStrategy::None}, 1, false, true);
  const SharedImage result = try_reductions(image, PngOptions{}, deadline, *ev);
  EXPECT_FALSE(result->header.interlaced);
  EXPECT_EQ(result->header.color_mode, ColorMode::rgb());  // grey, yet not reduced
  // With nothing submitted, the baseline is not sent for a trial either.
  EXPECT_EQ(ev->next_sequence.load(), 0u);
  EXPECT_EQ(log.count("Timed out after 0 second(s)"), 1);
}

TEST(TryReductions, CompactedPaletteBecomesTheBaselineWithoutATrial) {
  // Already in luma order, entry 2 unused; one pixel wide, so no edge entry.
  const std::vector<Rgba> palette = {
      {255, 255, 255, 255}, {128, 128, 128, 255}, {0, 0, 0, 255}, {7, 7, 7, 255}, {1, 1, 1, 255}};
  const SharedImage image =
      make_image({1, 6, ColorMode::indexed(palette), SampleDepth::Eight, false}, {0, 1, 0, 1, 1, 0});
  // Keeps bit packing from adding a further submission for the two remaining entries.
  PngOptions o;
  o.reduce_bit_depth = false;
  const Outcome r = run(image, o);
  // Dropping the unused tail leaves the samples identical, which is the condition for the
  // compacted image to replace the baseline directly.
  EXPECT_EQ(r.result->header.color_mode.palette, (std::vector<Rgba>{palette[0], palette[1]}));
  EXPECT_EQ(r.result->samples, image->samples);
  // A small image is tried as the grey samples its palette stands for, beside that baseline.
  EXPECT_EQ(r.submitted, (std::vector<std::string>{"Grayscale", "Indexed (2 colors)"}));
}

TEST(TryReductions, LargeFewColourImageBecomesIndexedBaseline) {
  // RGB takes 60000 bytes and indexed 20000. The saving of 40000 exceeds the required 20001, so
  // the indexed image becomes the baseline without a trial of its own.
  const Outcome r = run(rgb_image(200, 100, 4), PngOptions{});
  EXPECT_EQ(r.result->header.color_mode.kind, ColorKind::Indexed);
  EXPECT_EQ(r.result->header.color_mode.palette.size(), 4u);
  // Its 2-bit packing is the only other submission; the baseline goes last under its mode name.
  EXPECT_EQ(r.submitted, (std::vector<std::string>{"Indexed (4 colors)", "Indexed (4 colors)"}));
}

TEST(TryReductions, SmallFewColourImageIsOnlyACandidate) {
  // Only 200 bytes are saved here (300 against 100), so the sorted image and its packed form are
  // trials and RGB stays the baseline.
  const Outcome r = run(rgb_image(10, 10, 4), PngOptions{});
  EXPECT_EQ(r.result->header.color_mode.kind, ColorKind::RGB);
  EXPECT_EQ(r.submitted, (std::vector<std::string>{"Indexed (luma sort)", "Indexed (4 colors)", "RGB"}));
}

// Even pixels are fully transparent and odd ones opaque, with varying colours under both, so alpha
// can only be dropped by way of a transparent colour.
SharedImage half_clear_rgba(uint32_t w, uint32_t h) {
  Bytes s;
  for (uint32_t i = 0; i < w * h; ++i) {
    const uint8_t a = i % 2 ? 255 : 0;
    s.insert(s.end(),
             {static_cast<uint8_t>(i * 7), static_cast<uint8_t>(i * 13), static_cast<uint8_t>(i), a});
  }
  return make_image({w, h, ColorMode::rgba(), SampleDepth::Eight, false}, s);
}

TEST(TryReductions, AlphaFreeImageWithTransparentColourNeedsToSave1001Bytes) {
  PngOptions o;
  o.alpha_cleanup = true;
  const Outcome small = run(half_clear_rgba(20, 20), o);  // saves 400 bytes: a candidate only
  EXPECT_EQ(small.result->header.color_mode.kind, ColorKind::RGBA);
  ASSERT_FALSE(small.submitted.empty());
  EXPECT_EQ(small.submitted.front(), "RGB");
  // RGBA takes 6400 bytes and RGB 4800. An indexed form could not displace this baseline, as it
  // would have to save 20001 bytes more.
  const Outcome large = run(half_clear_rgba(40, 40), o);  // saves 1600 bytes: the new baseline
  EXPECT_EQ(large.result->header.color_mode.kind, ColorKind::RGB);
  EXPECT_TRUE(large.result->header.color_mode.transparent_color.has_value());
}

TEST(TryReductions, AdjacencySortsOnlyOutsideCheapMode) {
  Bytes s;
  // Runs of three equal pixels, shifted by one entry every three rows, use all six entries and
  // give them uneven neighbour counts.
  for (int i = 0; i < 30 * 30; ++i) s.push_back(static_cast<uint8_t>((i / 3 + i / 90) % 6));
  std::vector<Rgba> palette;
  for (int i = 0; i < 6; ++i)
    palette.push_back({static_cast<uint8_t>(i * 40), static_cast<uint8_t>(200 - i * 30), 5, 255});
  const SharedImage image = make_image({30, 30, ColorMode::indexed(palette), SampleDepth::Eight, false}, s);
  // Either sort is accepted, because the driver skips an order whose palette was already tried.
  auto has_sort = [](const Outcome& r) {
    for (const auto& d : r.submitted) {
      if (d == "Indexed (battiato sort)" || d == "Indexed (mzeng sort)") return true;
    }
    return false;
  };
  EXPECT_FALSE(has_sort(run(image, PngOptions{})));
  PngOptions thorough;
  // Level 12 is the first that turns cheap mode off, even with quick evaluation on.
  thorough.deflate_level = 12;
  EXPECT_TRUE(has_sort(run(image, thorough)));
}

}  // namespace
}  // namespace velmora::png
