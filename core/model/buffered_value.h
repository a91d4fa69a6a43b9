#pragma once
// BufferedValue: one JSON value held as read, maps keeping their pairs in order with repeated
// keys, for readers that learn what a value means only after reading it (worker event lines).

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/json/reader.h"

namespace velmora {

struct BufferedValue {
  struct Pair;
  using List = std::vector<BufferedValue>;
  using Map = std::vector<Pair>;
  enum class Kind : std::uint8_t { kNull, kBool, kU64, kI64, kF64, kString, kList, kMap };

  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, List, Map> data;

  Kind kind() const { return static_cast<Kind>(data.index()); }

  friend bool operator==(const BufferedValue& a, const BufferedValue& b);
};

// One member of a map, as read.
struct BufferedValue::Pair {
  std::string key;
  BufferedValue value;

  friend bool operator==(const Pair&, const Pair&) = default;
};

// Reads the value at the reader's position; every array and object takes a nesting level.
bool buffer_json_value(json::JsonReader& r, BufferedValue& out);

// null, boolean `true`, integer `5`, floating point `1.5`, string "x", sequence, map.
std::string found_word(const BufferedValue& value);

}  // namespace velmora
