#pragma once
// Field descriptors: one table per record says its keys, kinds, presence and members, and the
// generic readers and writers (record_text.h, record_value.h, record_buffered.h) follow it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/model/pipeline.h"
#include "core/model/result_entry.h"
#include "core/model/runtime_options.h"

namespace velmora::fields {

enum class Kind : std::uint8_t {
  kText,
  kOptionalText,
  kTextList,
  kFlag,
  kU8,
  kU16,
  kU32,
  kU64,
  kCount,
  kI32,
  kF32,
  kRuntime,      // std::optional<RuntimeOptions>; null means none
  kPipeline,     // a nested Pipeline
  kResultEntry,  // a nested ResultEntry
  kPairs,        // a list of (text, text) pairs, each written as a two-element array
};

enum class Presence : std::uint8_t {
  kRequired,  // must be given in either form
  kDefault,   // absent from either form: the record's default
  kOptional,  // absent from an object: no value; the array form must still hold it
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

template <class R>
using Member = std::variant<std::string R::*, std::optional<std::string> R::*, std::vector<std::string> R::*,
                            bool R::*, std::uint8_t R::*, std::uint16_t R::*, std::uint32_t R::*,
                            std::uint64_t R::*, std::int32_t R::*, float R::*,
                            std::optional<RuntimeOptions> R::*, Pipeline R::*, ResultEntry R::*, Pairs R::*>;

template <class R>
struct Field {
  std::string_view key;
  Kind kind;
  Presence presence;
  Member<R> member;

  template <class T>
  T& of(R& record) const {
    return record.*std::get<T R::*>(member);
  }
  template <class T>
  const T& of(const R& record) const {
    return record.*std::get<T R::*>(member);
  }
};

using KeyIndex = std::pair<std::string_view, std::uint8_t>;

template <class R>
struct Schema {
  std::string_view name;          // "struct Pipeline", the expected word of a wrong kind
  std::string_view length_text;   // "struct Pipeline with 46 elements", for a short array
  std::string_view surplus_text;  // "5 elements in sequence", for a long buffered list
  std::span<const Field<R>> fields;
  std::span<const KeyIndex> sorted_keys;

  std::optional<std::size_t> find(std::string_view key) const {
    auto it = std::lower_bound(sorted_keys.begin(), sorted_keys.end(), key,
                               [](const KeyIndex& k, std::string_view v) { return k.first < v; });
    if (it == sorted_keys.end() || it->first != key) return std::nullopt;
    return it->second;
  }
};

// The keys of a field table in ascending byte order, with their field indices.
template <class R, std::size_t N>
constexpr std::array<KeyIndex, N> sorted_keys(const std::array<Field<R>, N>& table) {
  std::array<KeyIndex, N> keys{};
  for (std::size_t i = 0; i < N; ++i) keys[i] = {table[i].key, static_cast<std::uint8_t>(i)};
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Field makers, one per kind.
template <class R>
constexpr Field<R> text(std::string_view key, std::string R::*m, Presence p = Presence::kDefault) {
  return {key, Kind::kText, p, m};
}
template <class R>
constexpr Field<R> optional_text(std::string_view key, std::optional<std::string> R::*m, Presence p) {
  return {key, Kind::kOptionalText, p, m};
}
template <class R>
constexpr Field<R> text_list(std::string_view key, std::vector<std::string> R::*m,
                             Presence p = Presence::kDefault) {
  return {key, Kind::kTextList, p, m};
}
template <class R>
constexpr Field<R> flag(std::string_view key, bool R::*m, Presence p = Presence::kDefault) {
  return {key, Kind::kFlag, p, m};
}
template <class R>
constexpr Field<R> u8(std::string_view key, std::uint8_t R::*m, Presence p = Presence::kDefault) {
  return {key, Kind::kU8, p, m};
}
template <class R>
constexpr Field<R> u16(std::string_view key, std::uint16_t R::*m, Presence p = Presence::kDefault) {
  return {key, Kind::kU16, p, m};
}
template <class R>
constexpr Field<R> u32(std::string_view key, std::uint32_t R::*m, Presence p = Presence::kDefault) {
  return {key, Kind::kU32, p, m};
}
template <class R>
constexpr Field<R> u64(std::string_view key, std::uint64_t R::*m, Presence p = Presence::kDefault) {
  return {key, Kind::kU64, p, m};
}
template <class R>
constexpr Field<R> count(std::string_view key, std::uint64_t R::*m, Presence p = Presence::kDefault) {
  return {key, Kind::kCount, p, m};
}
template <class R>
constexpr Field<R> i32(std::string_view key, std::int32_t R::*m, Presence p = Presence::kDefault) {
  return {key, Kind::kI32, p, m};
}
template <class R>
constexpr Field<R> f32(std::string_view key, float R::*m, Presence p = Presence::kDefault) {
  return {key, Kind::kF32, p, m};
}
template <class R>
constexpr Field<R> runtime(std::string_view key, std::optional<RuntimeOptions> R::*m) {
  return {key, Kind::kRuntime, Presence::kDefault, m};
}
template <class R>
constexpr Field<R> pipeline(std::string_view key, Pipeline R::*m, Presence p) {
  return {key, Kind::kPipeline, p, m};
}
template <class R>
constexpr Field<R> result_entry(std::string_view key, ResultEntry R::*m, Presence p) {
  return {key, Kind::kResultEntry, p, m};
}
template <class R>
constexpr Field<R> pairs(std::string_view key, Pairs R::*m, Presence p) {
  return {key, Kind::kPairs, p, m};
}

}  // namespace velmora::fields
