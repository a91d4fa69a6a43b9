/*
 * Builds a PngOptions from a preset number by starting with the member defaults and changing only
 * filters, quick_evaluation and deflate_level. The two level helpers take their options by value
 * and return the changed copy, so preset_options can make its own edits and then pass the result
 * through them, and the object passed in stays as it was.
 */
#include "core/png_optimiser/options.h"

#include "core/png_optimiser/internal/log_records.h"

namespace velmora::png {

std::string_view filter_name(FilterStrategy filter) {
  switch (filter) {
    case FilterStrategy::None: return "None";
    case FilterStrategy::Sub: return "Sub";
    case FilterStrategy::Up: return "Up";
    case FilterStrategy::Average: return "Average";
    case FilterStrategy::Paeth: return "Paeth";
    case FilterStrategy::MinSum: return "MinSum";
    case FilterStrategy::Entropy: return "Entropy";
    case FilterStrategy::Bigrams: return "Bigrams";
    case FilterStrategy::BigEnt: return "BigEnt";
    case FilterStrategy::Brute: return "Brute";
  }
  // Reached only when the argument holds a value outside the enumerators, for example after a cast
  // from an integer.
  return "None";
}

PngOptions default_png_options() {
  return PngOptions{};
}

PngOptions level_three_options(PngOptions options) {
  options.quick_evaluation = false;
  // The assignment replaces the set, so Sub and Entropy from the defaults are gone, while levels 5
  // and 6 insert into it. deflate_level is not touched, so level 3 keeps 11 and level 4 keeps the
  // 12 set before the call.
  options.filters =
      FilterSet{FilterStrategy::None, FilterStrategy::Bigrams, FilterStrategy::BigEnt, FilterStrategy::Brute};
  return options;
}

PngOptions level_six_options(PngOptions options) {
  // The set remembers insertion order, so starting from the defaults the result is None, Sub,
  // Entropy, Bigrams, Average, Paeth, Up, MinSum, BigEnt, Brute.
  options.filters.insert(FilterStrategy::Average);
  options.filters.insert(FilterStrategy::Paeth);
  options.quick_evaluation = false;
  for (FilterStrategy f :
       {FilterStrategy::Up, FilterStrategy::MinSum, FilterStrategy::BigEnt, FilterStrategy::Brute})
    options.filters.insert(f);
  options.deflate_level = 12;
  return options;
}

PngOptions preset_options(uint8_t level) {
  PngOptions options = default_png_options();
  switch (level) {
    case 0:
      options.filters = {};
      options.deflate_level = 5;
      break;
    case 1:
      options.filters = {};
      options.deflate_level = 10;
      break;
    case 2: break;
    case 3: options = level_three_options(options); break;
    case 4:
      options.deflate_level = 12;
      options = level_three_options(options);
      break;
    case 5:
      options.quick_evaluation = false;
      for (FilterStrategy f :
           {FilterStrategy::Up, FilterStrategy::MinSum, FilterStrategy::BigEnt, FilterStrategy::Brute})
        options.filters.insert(f);
      options.deflate_level = 12;
      break;
    case 6: options = level_six_options(options); break;
    default:
      log_text(log::Level::Warn, kLogOptions,
               "Level 7 and above don't exist yet and are identical to level 6");
      options = level_six_options(options);
      break;
  }
  return options;
}

}  // namespace velmora::png
