/*
 * Pins down the presets, the filter set and the filter names. The level test compares filters as
 * ordered vectors, so reordering the insertions in a preset fails it even when the members stay
 * the same. Fields outside the table are checked by comparing whole PngOptions values against the
 * defaults.
 */
#include "core/png_optimiser/options.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/png_optimiser/testing/log_capture.h"

namespace velmora::png {
namespace {

using F = FilterStrategy;

// One expected result of preset_options; filters is listed in insertion order.
struct PresetRow {
  uint8_t level;
  std::vector<F> filters;
  bool quick;
  uint8_t deflate_level;
};

TEST(PresetOptions, EachLevelSetsFiltersQuickEvaluationAndDeflateLevel) {
  const std::vector<PresetRow> table = {
      {0, {}, true, 5},
      {1, {}, true, 10},
      {2, {F::None, F::Sub, F::Entropy, F::Bigrams}, true, 11},
      {3, {F::None, F::Bigrams, F::BigEnt, F::Brute}, false, 11},
      {4, {F::None, F::Bigrams, F::BigEnt, F::Brute}, false, 12},
      {5, {F::None, F::Sub, F::Entropy, F::Bigrams, F::Up, F::MinSum, F::BigEnt, F::Brute}, false, 12},
      {6,
       {F::None, F::Sub, F::Entropy, F::Bigrams, F::Average, F::Paeth, F::Up, F::MinSum, F::BigEnt, F::Brute},
       false,
       12},
  };
  for (const PresetRow& row : table) {
    // The cast makes the trace show a number, since a uint8_t would be streamed as a character.
    SCOPED_TRACE(static_cast<int>(row.level));
    const PngOptions o = preset_options(row.level);
    EXPECT_EQ(o.filters.items(), row.filters);
    EXPECT_EQ(o.quick_evaluation, row.quick);
    EXPECT_EQ(o.deflate_level, row.deflate_level);
    // Nothing else moves away from the defaults.
    PngOptions expected = default_png_options();
    // Taking these three fields from the result leaves the final comparison to fail only when some
    // other field differs from its default.
    expected.filters = o.filters;
    expected.quick_evaluation = o.quick_evaluation;
    expected.deflate_level = o.deflate_level;
    EXPECT_EQ(o, expected);
  }
}

TEST(PresetOptions, DefaultsAreLevelTwoWithoutTimeout) {
  const PngOptions d = default_png_options();
  EXPECT_EQ(d, preset_options(2));
  EXPECT_FALSE(d.timeout.has_value());
  EXPECT_EQ(d.strip.kind, StripMode::Kind::None);
  EXPECT_EQ(d.interlace, InterlaceChoice::NonInterlaced);
  EXPECT_TRUE(d.reduce_bit_depth && d.reduce_color_type && d.reduce_palette && d.reduce_to_grayscale &&
              d.recompress_idat);
  EXPECT_FALSE(d.force || d.alpha_cleanup || d.scale_16_to_8 || d.accept_bad_crc);
}

TEST(PresetOptions, LevelsAboveSixEqualSixAndWarnOnce) {
  testing::LogCapture log;
  const PngOptions six = preset_options(6);
  // Level 6 itself must be silent; the warning belongs to the levels above it.
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(preset_options(200), six);
  EXPECT_EQ(preset_options(7), six);
  // Two calls above level 6, with 200 and 7, give one record each.
  ASSERT_EQ(log.records().size(), 2u);
  EXPECT_EQ(log.records()[0].level, log::Level::Warn);
  EXPECT_TRUE(log.has("zinnow::options", "Level 7 and above don't exist yet and are identical to level 6"));
}

TEST(FilterSet, KeepsInsertionOrderAndIgnoresRepeats) {
  FilterSet set{F::Bigrams, F::None};
  // A repeat is refused with false and does not move the element, so Bigrams stays in front of
  // None.
  EXPECT_FALSE(set.insert(F::Bigrams));
  EXPECT_TRUE(set.insert(F::Sub));
  EXPECT_EQ(set.items(), (std::vector<F>{F::Bigrams, F::None, F::Sub}));
  EXPECT_TRUE(set.erase(F::None));
  // Erasing from the middle closes the gap and keeps the others in order.
  EXPECT_EQ(set.items(), (std::vector<F>{F::Bigrams, F::Sub}));
}

TEST(FilterName, NamesAreTheStrategyNames) {
  const std::vector<std::pair<F, const char*>> names = {
      {F::None, "None"},     {F::Sub, "Sub"},       {F::Up, "Up"},           {F::Average, "Average"},
      {F::Paeth, "Paeth"},   {F::MinSum, "MinSum"}, {F::Entropy, "Entropy"}, {F::Bigrams, "Bigrams"},
      {F::BigEnt, "BigEnt"}, {F::Brute, "Brute"},
  };
  for (const auto& [f, name] : names) EXPECT_EQ(filter_name(f), name);
}

}  // namespace
}  // namespace velmora::png
