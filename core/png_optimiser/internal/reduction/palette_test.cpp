/*
 * Pins down the palette reductions on tiny hand-made images whose renumbered samples can be
 * checked by eye. Each reduction takes an image and returns a new one, or null when it would
 * change nothing or does not apply, so both outcomes are asserted. The adjacency helpers are
 * tested alone on small inputs, then through the two full sorts built on them. Where a new palette
 * comes back, the samples are usually checked along with it, because reordering entries without
 * renumbering pixels would change the picture.
 */
#include "core/png_optimiser/internal/reduction/palette.h"

#include <gtest/gtest.h>

namespace velmora::png {
namespace {

using Bytes = std::vector<uint8_t>;

const Rgba A{10, 20, 30, 255}, B{40, 50, 60, 255}, C{70, 80, 90, 255}, D{1, 2, 3, 255};

// Samples are stored one byte per pixel and are not checked against the palette size, so tests can
// pass indices that lie past its end.
UnfilteredImage indexed(std::vector<Rgba> palette, uint32_t w, uint32_t h, Bytes samples,
                        bool interlaced = false) {
  return {{w, h, ColorMode::indexed(std::move(palette)), SampleDepth::Eight, interlaced}, std::move(samples)};
}

TEST(CompactPalette, MergesEqualEntriesAndDropsUnusedOnes) {
  // Entry 1 is unused and entry 2 repeats entry 0, so both pixels end up on index 0.
  auto merged = compact_palette(indexed({A, B, A}, 2, 1, {0, 2}), false);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->header.color_mode.palette, std::vector<Rgba>{A});
  EXPECT_EQ(merged->samples, (Bytes{0, 0}));
  // Only the unused tail is cut here, so the samples keep their values.
  auto tail = compact_palette(indexed({A, B, C, D}, 2, 1, {1, 0}), false);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->header.color_mode.palette, (std::vector<Rgba>{A, B}));
  EXPECT_EQ(tail->samples, (Bytes{1, 0}));
  // All four entries are used and distinct. Null shows that compaction alone does not reorder
  // entries by first use, though the pixels run backwards.
  EXPECT_FALSE(compact_palette(indexed({A, B, C, D}, 4, 1, {3, 2, 1, 0}), false));
}

TEST(CompactPalette, IndicesPastThePaletteGetOpaqueBlackAndCleanupMergesClearEntries) {
  // Index 5 has no entry among the three. B and C are unused, A stays at 0, and the added black
  // takes position 1, which turns {5, 0} into {1, 0}.
  auto beyond = compact_palette(indexed({A, B, C}, 2, 1, {5, 0}), false);
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->header.color_mode.palette, (std::vector<Rgba>{A, {0, 0, 0, 255}}));
  EXPECT_EQ(beyond->samples, (Bytes{1, 0}));
  // Both entries are fully transparent but differ in colour, so they merge only when cleanup may
  // discard the hidden colour.
  const std::vector<Rgba> clear = {{1, 2, 3, 0}, {4, 5, 6, 0}};
  auto cleaned = compact_palette(indexed(clear, 2, 1, {0, 1}), true);
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(cleaned->header.color_mode.palette, (std::vector<Rgba>{{0, 0, 0, 0}}));
  EXPECT_FALSE(compact_palette(indexed(clear, 2, 1, {0, 1}), false));
}

TEST(SortPaletteLuma, TransparentFirstThenBrighterFirstWithStableTies) {
  const Rgba black{0, 0, 0, 255}, white{255, 255, 255, 255}, clear{9, 9, 9, 0};
  // A one-pixel-wide image has no line edges, so no entry is pulled to the front.
  auto r = sort_palette_luma(indexed({black, white, clear}, 1, 3, {0, 1, 2}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.color_mode.palette, (std::vector<Rgba>{clear, white, black}));
  EXPECT_EQ(r->samples, (Bytes{2, 1, 0}));
  // The input is already in sorted order, so there is nothing to return.
  EXPECT_FALSE(sort_palette_luma(indexed({clear, white, black}, 1, 3, {0, 1, 2})));
  // Equal keys keep their palette order.
  const Rgba same_a{0, 0, 0, 255}, same_b{0, 0, 0, 255};
  EXPECT_FALSE(sort_palette_luma(indexed({white, same_a, same_b}, 1, 3, {0, 1, 2})));
}

TEST(SortPaletteLuma, AUniqueMostFrequentEdgeEntryGoesFirst) {
  const Rgba black{0, 0, 0, 255}, white{255, 255, 255, 255};
  // Every line starts and ends with black: it stays first although white is brighter.
  EXPECT_FALSE(sort_palette_luma(indexed({black, white}, 3, 2, {0, 1, 0, 0, 1, 0})));
  // The same picture with the palette swapped: black is now entry 1 and fills all four line ends,
  // so it moves ahead of the brighter white.
  auto r = sort_palette_luma(indexed({white, black}, 3, 2, {1, 0, 1, 1, 0, 1}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.color_mode.palette, (std::vector<Rgba>{black, white}));
  EXPECT_EQ(r->samples, (Bytes{0, 1, 0, 0, 1, 0}));
}

TEST(PaletteAdjacency, CountsNeighboursAcrossLineEndsAndFromAbove) {
  // 2x2: 0 1 / 2 0. Pairs: 0-1 (left), 1-2 (end of line to next start), 2-0 (left),
  // 0-2 (above), 1-0 (above).
  const auto counts = palette_adjacency(3, indexed({A, B, C}, 2, 2, {0, 1, 2, 0}));
  EXPECT_EQ(counts.at(0, 1), 2u);
  EXPECT_EQ(counts.at(1, 0), 2u);
  EXPECT_EQ(counts.at(0, 2), 2u);
  EXPECT_EQ(counts.at(1, 2), 1u);
  EXPECT_EQ(counts.at(0, 0), 0u);
  // A value at or past n counts nothing and is not remembered as the previous pixel.
  const auto skipped = palette_adjacency(2, indexed({A, B}, 3, 1, {0, 7, 1}));
  // Skipping the 7 leaves 0 as the previous pixel, so the following 1 is counted as its neighbour.
  EXPECT_EQ(skipped.at(0, 1), 1u);
}

TEST(WeightedPairs, HeaviestFirstAndStableForEqualWeights) {
  // With all counts zero, the three pairs are still listed, in the order (0,1), (0,2), (1,2).
  AdjacencyCounts counts{3, std::vector<uint32_t>(9, 0)};
  EXPECT_EQ(weighted_pairs(counts).front().j, 0);
  EXPECT_EQ(weighted_pairs(counts).front().i, 1);
  // Both mirrored cells are set to keep the table symmetric. Pair (1,2) then moves from last to
  // first, and the two zero pairs keep their order.
  counts.cells[2 * 3 + 1] = counts.cells[1 * 3 + 2] = 5;
  const auto pairs = weighted_pairs(counts);
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ((std::pair<int, int>{pairs[0].j, pairs[0].i}), (std::pair<int, int>{1, 2}));
  EXPECT_EQ((std::pair<int, int>{pairs[1].j, pairs[1].i}), (std::pair<int, int>{0, 1}));
  EXPECT_EQ((std::pair<int, int>{pairs[2].j, pairs[2].i}), (std::pair<int, int>{0, 2}));
}

TEST(StartAtPopularEntry, RotatesOrReversesSoThePopularEntryLeads) {
  const Bytes data = {3, 3, 3, 1, 2, 0, 4, 4};
  // Entry 3 covers 3 of 8 pixels, 37.5%. It sits near the front, so a rotation by one place is
  // enough and the old first entry wraps to the end.
  EXPECT_EQ(start_at_popular_entry(data, {0, 3, 1, 2, 4}), (std::vector<uint16_t>{3, 1, 2, 4, 0}));
  // Here entry 3 sits nearer the back. The result equals the order reversed to 4 3 2 1 0 and then
  // rotated by one.
  EXPECT_EQ(start_at_popular_entry(data, {0, 1, 2, 3, 4}), (std::vector<uint16_t>{3, 2, 1, 0, 4}));
  // Below 15% of the pixels nothing moves.
  Bytes spread(100);
  // Ten values appear ten times each, so every entry covers 10% of the pixels.
  for (std::size_t i = 0; i < spread.size(); ++i) spread[i] = static_cast<uint8_t>(i % 10);
  EXPECT_EQ(start_at_popular_entry(spread, {1, 2, 0, 3, 4, 5, 6, 7, 8, 9}),
            (std::vector<uint16_t>{1, 2, 0, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(ApplyPaletteOrder, RenumbersPixelsAndRefusesTheIdentity) {
  // Old entries 2, 0, 1 take positions 0, 1, 2, so pixels need the inverse mapping: 0 becomes 1, 1
  // becomes 2 and 2 becomes 0.
  auto r = apply_palette_order(indexed({A, B, C}, 3, 1, {0, 1, 2}), std::vector<uint16_t>{2, 0, 1});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.color_mode.palette, (std::vector<Rgba>{C, A, B}));
  EXPECT_EQ(r->samples, (Bytes{1, 2, 0}));
  EXPECT_FALSE(apply_palette_order(indexed({A, B, C}, 3, 1, {0, 1, 2}), std::vector<uint16_t>{0, 1, 2}));
  // An empty order is refused like the identity.
  EXPECT_FALSE(apply_palette_order(indexed({A, B, C}, 3, 1, {0, 1, 2}), std::vector<uint16_t>{}));
}

// A banded image in which entry 7 covers most pixels; colours of neighbouring bands touch.
UnfilteredImage banded() {
  std::vector<Rgba> palette;
  // Red rises in steps of 20 from 0 to 160, so all entries differ and comparing colours is enough
  // to tell them apart.
  for (int i = 0; i < 9; ++i) palette.push_back({static_cast<uint8_t>(i * 20), 0, 0, 255});
  Bytes samples;
  for (int y = 0; y < 8; ++y) {
    // The left half of every row is entry 7, at least 64 of 128 pixels and far above the 15%
    // limit. The right half shifts by one per row and brings in all nine entries.
    for (int x = 0; x < 16; ++x) samples.push_back(static_cast<uint8_t>(x < 8 ? 7 : (x + y) % 9));
  }
  return indexed(palette, 16, 8, samples);
}

TEST(AdjacencySorts, StartWithThePopularEntryAndKeepEveryColour) {
  for (auto sort : {sort_palette_battiato, sort_palette_mzeng}) {
    const UnfilteredImage image = banded();
    auto r = sort(image);
    ASSERT_TRUE(r);
    const auto& palette = r->header.color_mode.palette;
    ASSERT_EQ(palette.size(), 9u);
    EXPECT_EQ(palette[0], image.header.color_mode.palette[7]);
    // Same pixels through the new palette.
    for (std::size_t k = 0; k < image.samples.size(); ++k) {
      // The new numbering is free to differ as long as each pixel still resolves to its old
      // colour.
      ASSERT_EQ(palette[r->samples[k]], image.header.color_mode.palette[image.samples[k]]);
    }
  }
}

TEST(AdjacencySorts, RefuseInterlacedImagesAndTwoEntryPalettes) {
  for (auto sort : {sort_palette_battiato, sort_palette_mzeng}) {
    // Three entries would be enough, so the interlace flag alone causes the refusal here; the next
    // case has too few entries instead.
    EXPECT_FALSE(sort(indexed({A, B, C}, 2, 2, {0, 1, 2, 0}, true)));
    EXPECT_FALSE(sort(indexed({A, B}, 2, 2, {0, 1, 1, 0})));
  }
}

TEST(SortPaletteBattiato, ChainsFollowTheHeaviestPairs) {
  // Rows 0 1 2 3: the chain is 0 1 2 3; entry 3 (the last of the equally popular ones) leads,
  // which reverses it.
  auto straight = sort_palette_battiato(indexed({A, B, C, D}, 4, 3, {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}));
  ASSERT_TRUE(straight);
  EXPECT_EQ(straight->header.color_mode.palette, (std::vector<Rgba>{D, C, B, A}));
  // Rows 0 2 1 3: chain 0 2 1 3, reversed to 3 1 2 0; neighbours get neighbouring indices.
  auto scrambled = sort_palette_battiato(indexed({A, B, C, D}, 4, 3, {0, 2, 1, 3, 0, 2, 1, 3, 0, 2, 1, 3}));
  ASSERT_TRUE(scrambled);
  EXPECT_EQ(scrambled->header.color_mode.palette, (std::vector<Rgba>{D, B, C, A}));
  // Old entries 0, 2, 1, 3 now sit at 3, 2, 1, 0, so the first row becomes an even descending run.
  EXPECT_EQ(Bytes(scrambled->samples.begin(), scrambled->samples.begin() + 4), (Bytes{3, 2, 1, 0}));
}

}  // namespace
}  // namespace velmora::png
