/*
 * Converts between JSON values and records by way of a Schema. record_from_value picks the object
 * or the array form, and both pass their items to convert_field; record_to_value goes the other
 * way through field_to_value. The same templates serve owned and borrowed input, with the
 * constness of V deciding which. An owned source may be left partly moved from, even when the read
 * fails.
 */
#pragma once
// The value route of every record with a field table: reading from JSON values (owned or
// borrowed) and building an object value whose keys the value keeps in byte order.

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "core/base/status_macros.h"
#include "core/json/convert.h"
#include "core/json/messages.h"
#include "core/json/value.h"
#include "core/model/fields.h"
#include "core/model/messages.h"

namespace velmora::fields {

// Moves out of an owned value (V = json::Value) or copies from a borrowed one (V = const json::Value).
template <class V, class T>
decltype(auto) take(T& x) {
  // decltype(auto) keeps the reference, so this call itself neither copies nor moves: it yields a
  // const T& or a T&& to x, and that picks the overload of the converter it is passed to.
  if constexpr (std::is_const_v<V>) {
    return static_cast<const T&>(x);
  } else {
    return std::move(x);
  }
}

template <class R, class V>
std::expected<void, std::string> convert_field(V& v, const Field<R>& f, R& out) {
  auto assign = [&](auto result) -> std::expected<void, std::string> {
    VELMORA_TRY(f.template of<typename decltype(result)::value_type>(out), std::move(result));
    return {};
  };
  switch (f.kind) {
    case Kind::kText: return assign(json::string_from_value(take<V>(v)));
    case Kind::kOptionalText: {
      auto& slot = f.template of<std::optional<std::string>>(out);
      // Null is settled before the conversion and clears whatever the member held; any other value
      // has to convert as a string.
      if (v.is_null()) {
        slot.reset();
        return {};
      }
      VELMORA_TRY(slot, json::string_from_value(take<V>(v)));
      return {};
    }
    case Kind::kTextList: return assign(json::string_list_from_value(take<V>(v)));
    case Kind::kFlag: return assign(json::json_value_to_bool(v));
    case Kind::kU8: return assign(json::json_value_to_u8(v));
    case Kind::kU16: return assign(json::json_value_to_u16(v));
    case Kind::kU32: return assign(json::json_value_to_u32(v));
    case Kind::kU64: return assign(json::json_value_to_u64(v));
    case Kind::kCount: return assign(json::json_value_to_count(v));
    case Kind::kI32: return assign(json::json_value_to_int32(v));
    case Kind::kF32: return assign(json::json_value_to_f32(v));
    case Kind::kRuntime: {
      auto& slot = f.template of<std::optional<RuntimeOptions>>(out);
      if (v.is_null()) {
        slot.reset();
        return {};
      }
      // A holder only, assigned by the one branch that is compiled. The choice must be if
      // constexpr: std::move of a const value gives a const json::Value&&, which cannot bind to
      // the json::Value&& parameter of the owned reader.
      std::expected<RuntimeOptions, std::string> o;
      if constexpr (std::is_const_v<V>) {
        o = runtime_options_from_value_ref(v);
      } else {
        o = runtime_options_from_value(std::move(v));
      }
      VELMORA_TRY(slot, std::move(o));
      return {};
    }
    case Kind::kPipeline:
    case Kind::kResultEntry:
    case Kind::kPairs: break;  // records of the text route only
  }
  // Reached by the kinds that break out of the switch. In object form an absent field is not
  // converted, so a schema with such a kind fails here only when the input holds that key.
  return std::unexpected(std::string(kUnsupportedField));
}

// Object form: entries in ascending key order, unknown keys skipped, then the first absent
// required field in field order.
template <class R, class V>
std::expected<void, std::string> object_from_value(V& object, const Schema<R>& s, R& out) {
  // One bit per field index, which limits a schema to 64 fields. The bits serve the check for
  // absent required fields below.
  std::uint64_t seen = 0;
  for (auto& [key, item] : object) {
    auto index = s.find(key);
    if (!index) continue;
    seen |= std::uint64_t{1} << *index;
    VELMORA_RETURN_IF_ERROR(convert_field(item, s.fields[*index], out));
  }
  // Runs after the conversions, so a wrong type in a present field is reported ahead of a missing
  // one.
  for (std::size_t i = 0; i < s.fields.size(); ++i) {
    if (s.fields[i].presence == Presence::kRequired && !(seen & (std::uint64_t{1} << i))) {
      return std::unexpected(json::missing_field(s.fields[i].key));
    }
  }
  return {};
}

// Array form: elements in field order, trailing fields with a default may be left out, and
// surplus elements are refused once all fields are read.
template <class R, class A>
std::expected<void, std::string> array_from_value(A& items, const Schema<R>& s, R& out) {
  const std::size_t n = s.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    // The length reported is the size of the array, whichever field stops the read. If fields 1
    // and 2 have defaults and field 3 does not, an array of one element gives length 1, where the
    // buffered form would give 3.
    if (i >= items.size()) {
      if (s.fields[i].presence != Presence::kDefault) {
        return std::unexpected(json::invalid_length(items.size(), s.length_text));
      }
      continue;
    }
    VELMORA_RETURN_IF_ERROR(convert_field(items[i], s.fields[i], out));
  }
  if (items.size() > n)
    return std::unexpected(json::invalid_length(items.size(), json::kExpectedFewerElements));
  return {};
}

// V is deduced from the argument: a json::Value lvalue takes the moving route, a const one the
// borrowing route. Fields absent from the input keep what R's own member initializers gave them.
template <class R, class V>
std::expected<R, std::string> record_from_value(V& v, const Schema<R>& s) {
  R out;
  std::expected<void, std::string> ok;
  if (v.is_object()) {
    ok = object_from_value(v.as_object(), s, out);
  } else if (v.is_array()) {
    ok = array_from_value(v.as_array(), s, out);
  } else {
    return std::unexpected(json::invalid_type(json::found_word(v), s.name));
  }
  VELMORA_RETURN_IF_ERROR(std::move(ok));
  return out;
}

// For callers that hold the bare array. There is no type to check, so the "invalid type" message
// naming the record cannot arise at this level.
template <class R, class A>
std::expected<R, std::string> record_from_array(A& items, const Schema<R>& s) {
  R out;
  VELMORA_RETURN_IF_ERROR(array_from_value(items, s, out));
  return out;
}

template <class R>
json::Value field_to_value(const Field<R>& f, const R& rec) {
  switch (f.kind) {
    case Kind::kText: return json::Value(f.template of<std::string>(rec));
    case Kind::kOptionalText: {
      const auto& v = f.template of<std::optional<std::string>>(rec);
      // An empty optional becomes a default-constructed value, so its key stays in the object
      // instead of being dropped.
      return v ? json::Value(*v) : json::Value();
    }
    case Kind::kTextList: {
      json::Array items;
      for (const std::string& s : f.template of<std::vector<std::string>>(rec)) items.emplace_back(s);
      return json::Value(std::move(items));
    }
    case Kind::kFlag: return json::Value(f.template of<bool>(rec));
    case Kind::kU8: return json::Value(f.template of<std::uint8_t>(rec));
    case Kind::kU16: return json::Value(f.template of<std::uint16_t>(rec));
    case Kind::kU32: return json::Value(f.template of<std::uint32_t>(rec));
    case Kind::kU64:
    case Kind::kCount: return json::Value(f.template of<std::uint64_t>(rec));
    case Kind::kI32: return json::Value(f.template of<std::int32_t>(rec));
    // Widening a float to double is exact, so 0.1f is stored as about 0.10000000149, not as 0.1.
    case Kind::kF32: return json::Value(static_cast<double>(f.template of<float>(rec)));
    case Kind::kRuntime: {
      const auto& v = f.template of<std::optional<RuntimeOptions>>(rec);
      return v ? runtime_options_to_value(*v) : json::Value();
    }
    case Kind::kPipeline: return pipeline_to_value(f.template of<Pipeline>(rec));
    case Kind::kResultEntry:
    case Kind::kPairs: break;  // records of the text route only
  }
  return json::Value();
}

// One member per field, gathered in field order. Object::from_members takes the finished list, so
// the byte order of the keys is not made here and the table need not be sorted.
template <class R>
json::Value record_to_value(const Schema<R>& s, const R& rec) {
  std::vector<json::Object::Member> members;
  members.reserve(s.fields.size());
  for (const Field<R>& f : s.fields) members.emplace_back(std::string(f.key), field_to_value(f, rec));
  return json::Value(json::Object::from_members(std::move(members)));
}

}  // namespace velmora::fields
