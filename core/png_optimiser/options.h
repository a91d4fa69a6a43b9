#pragma once
// PngOptions: what the PNG optimiser may change and how hard it tries, and the presets 0 to 6.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/png_optimiser/internal/ordered_set.h"
#include "core/png_optimiser/internal/png/chunk_name.h"

namespace velmora::png {

// Which ancillary chunks reading drops (IHDR, PLTE, tRNS and IDAT are never dropped).
struct StripMode {
  enum class Kind : uint8_t { None = 0, Strip = 1, Safe = 2, Keep = 3, All = 4 };
  Kind kind = Kind::None;
  InsertionOrderedSet<ChunkName> names;  // the payload of Strip and Keep

  static StripMode none() { return {}; }
  static StripMode safe() { return {Kind::Safe, {}}; }
  static StripMode all() { return {Kind::All, {}}; }
  static StripMode strip(InsertionOrderedSet<ChunkName> names) { return {Kind::Strip, std::move(names)}; }
  static StripMode keep(InsertionOrderedSet<ChunkName> names) { return {Kind::Keep, std::move(names)}; }

  bool operator==(const StripMode&) const = default;
};

// The numeric order is a tie-break between equal candidates.
enum class FilterStrategy : uint8_t {
  None = 0,
  Sub = 1,
  Up = 2,
  Average = 3,
  Paeth = 4,
  MinSum = 5,
  Entropy = 6,
  Bigrams = 7,
  BigEnt = 8,
  Brute = 9,
};

std::string_view filter_name(FilterStrategy filter);

enum class InterlaceChoice : uint8_t { NonInterlaced = 0, Adam7 = 1, Unchanged = 2 };

struct Timeout {
  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;
  bool operator==(const Timeout&) const = default;
};

using FilterSet = InsertionOrderedSet<FilterStrategy>;

struct PngOptions {
  StripMode strip;
  FilterSet filters{FilterStrategy::None, FilterStrategy::Sub, FilterStrategy::Entropy,
                    FilterStrategy::Bigrams};
  std::optional<Timeout> timeout;
  bool accept_bad_crc = false;
  bool force = false;
  bool alpha_cleanup = false;
  bool reduce_bit_depth = true;
  bool reduce_color_type = true;
  bool reduce_palette = true;
  bool reduce_to_grayscale = true;
  bool recompress_idat = true;
  bool scale_16_to_8 = false;
  bool quick_evaluation = true;
  InterlaceChoice interlace = InterlaceChoice::NonInterlaced;
  uint8_t deflate_level = 11;

  bool operator==(const PngOptions&) const = default;
};

PngOptions default_png_options();

// Levels 7 and above are level 6, after a warning record.
PngOptions preset_options(uint8_t level);

// The shared step of levels 3 and 4.
PngOptions level_three_options(PngOptions options);
// The shared step of levels 6 and above.
PngOptions level_six_options(PngOptions options);

}  // namespace velmora::png
