/*
 * Turns an already parsed Value into a field type, or into an error text made of a found word and
 * an expected word. The integer conversions share to_integer, which looks at the kind first and
 * the range second, so a floating-point 80.0 is refused as a type even though it is whole. The
 * string conversions check the kind and then move or copy, depending on whether the caller gives
 * the value away. Nothing here knows a text position, so a caller that wants one has to add it.
 */
#include "core/json/convert.h"

#include <limits>

#include "core/base/status_macros.h"
#include "core/json/messages.h"
#include "core/json/number_text.h"

namespace velmora::json {

namespace {

// An integer value within [min, max]; the messages name `type`.
std::expected<std::int64_t, std::string> to_integer(const Value& v, NumberType type, std::int64_t min,
                                                    std::uint64_t max, std::uint64_t& unsigned_out) {
  // Each kind is checked against one bound. A kU64 value cannot lie below min, because the callers
  // pass 0 or a negative min, and the number reader makes kI64 only for integers from -1 down,
  // which cannot exceed max.
  switch (v.kind()) {
    case Value::Kind::kU64:
      if (v.as_u64() > max) return std::unexpected(invalid_value(found_integer(v.as_u64()), type_word(type)));
      // A value up to 2^64-1 does not fit the signed result, so it leaves through unsigned_out.
      // The 0 returned next carries no information: the caller has to know from the kind which of
      // the two holds the number.
      unsigned_out = v.as_u64();
      return 0;
    case Value::Kind::kI64:
      if (v.as_i64() < min) return std::unexpected(invalid_value(found_integer(v.as_i64()), type_word(type)));
      return v.as_i64();
    default: return std::unexpected(invalid_type(found_word(v), type_word(type)));
  }
}

// The bound passed as max is T's own maximum, so a number stored in u survives the cast unchanged:
// for u8, 255 passes and 256 is an error.
template <class T>
std::expected<T, std::string> to_unsigned(const Value& v, NumberType type) {
  std::uint64_t u = 0;
  VELMORA_RETURN_IF_ERROR(to_integer(v, type, 0, std::numeric_limits<T>::max(), u));
  return static_cast<T>(u);
}

// V is deduced as Value for a moved argument and as const Value& for a borrowed one. That
// constness decides below whether each string is moved or copied. The first element that is not a
// string ends the work and drops the partial list; in the owned case the strings before it have
// already been moved out of the array.
template <class V>
std::expected<std::vector<std::string>, std::string> list_from(V&& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(found_word(v), kExpectedSequence));
  std::vector<std::string> out;
  out.reserve(v.as_array().size());
  for (auto& item : v.as_array()) {
    if (!item.is_string()) return std::unexpected(invalid_type(found_word(item), kExpectedString));
    if constexpr (std::is_const_v<std::remove_reference_t<V>>) {
      out.push_back(item.as_string());
    } else {
      out.push_back(std::move(item.as_string()));
    }
  }
  return out;
}

}  // namespace

// Scalars show their content, while arrays and objects give one fixed word however much they hold.
std::string found_word(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return std::string(kFoundNull);
    case Value::Kind::kBool: return found_bool(v.as_bool());
    case Value::Kind::kU64: return found_integer(v.as_u64());
    case Value::Kind::kI64: return found_integer(v.as_i64());
    case Value::Kind::kF64: return found_float(v.as_f64());
    case Value::Kind::kString: return found_string(v.as_string());
    case Value::Kind::kArray: return std::string(kFoundSequence);
    case Value::Kind::kObject: return std::string(kFoundMap);
  }
  return {};
}

std::expected<std::uint8_t, std::string> json_value_to_u8(const Value& v) {
  return to_unsigned<std::uint8_t>(v, NumberType::kU8);
}
std::expected<std::uint16_t, std::string> json_value_to_u16(const Value& v) {
  return to_unsigned<std::uint16_t>(v, NumberType::kU16);
}
std::expected<std::uint32_t, std::string> json_value_to_u32(const Value& v) {
  return to_unsigned<std::uint32_t>(v, NumberType::kU32);
}
std::expected<std::uint64_t, std::string> json_value_to_u64(const Value& v) {
  return to_unsigned<std::uint64_t>(v, NumberType::kU64);
}
// The range is that of u64; only the type word differs, so its messages say usize.
std::expected<std::uint64_t, std::string> json_value_to_count(const Value& v) {
  return to_unsigned<std::uint64_t>(v, NumberType::kCount);
}

std::expected<std::int32_t, std::string> json_value_to_int32(const Value& v) {
  std::uint64_t u = 0;
  VELMORA_TRY(auto r, to_integer(v, NumberType::kI32, std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max(), u));
  // Both kinds can succeed here, so the kind picks the source: 255 arrives in u, -1 arrives in r.
  return v.kind() == Value::Kind::kU64 ? static_cast<std::int32_t>(u) : static_cast<std::int32_t>(r);
}

// Any 64-bit integer lies within the float range, so a plain cast is defined, though it may round:
// 16777217 becomes 16777216. Doubles can lie outside it and therefore go through narrow_to_f32.
std::expected<float, std::string> json_value_to_f32(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kU64: return static_cast<float>(v.as_u64());
    case Value::Kind::kI64: return static_cast<float>(v.as_i64());
    case Value::Kind::kF64: return narrow_to_f32(v.as_f64());
    default: return std::unexpected(invalid_type(found_word(v), type_word(NumberType::kF32)));
  }
}

std::expected<bool, std::string> json_value_to_bool(const Value& v) {
  if (!v.is_bool()) return std::unexpected(invalid_type(found_word(v), kExpectedBoolean));
  return v.as_bool();
}

std::expected<std::string, std::string> string_from_value(Value&& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(found_word(v), kExpectedString));
  return std::move(v.as_string());
}

std::expected<std::string, std::string> string_from_value(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(found_word(v), kExpectedString));
  return v.as_string();
}

std::expected<std::vector<std::string>, std::string> string_list_from_value(Value&& v) {
  return list_from(std::move(v));
}

std::expected<std::vector<std::string>, std::string> string_list_from_value(const Value& v) {
  return list_from(v);
}

}  // namespace velmora::json
