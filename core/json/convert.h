#pragma once
// Conversions of JSON values into field values, refusing other kinds and out-of-range integers
// with the reading messages (which carry no position here).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"

namespace velmora::json {

// The found word of a value: null, boolean `true`, integer `5`, floating point `1.5`,
// string "x", sequence, map.
std::string found_word(const Value& v);

std::expected<std::uint8_t, std::string> json_value_to_u8(const Value& v);
std::expected<std::uint16_t, std::string> json_value_to_u16(const Value& v);
std::expected<std::uint32_t, std::string> json_value_to_u32(const Value& v);
std::expected<std::uint64_t, std::string> json_value_to_u64(const Value& v);
std::expected<std::uint64_t, std::string> json_value_to_count(const Value& v);
std::expected<std::int32_t, std::string> json_value_to_int32(const Value& v);
// Every number, narrowed to the nearest 32-bit float (an infinity beyond the float range).
std::expected<float, std::string> json_value_to_f32(const Value& v);
std::expected<bool, std::string> json_value_to_bool(const Value& v);

// Strings and lists of strings, moved out of an owned value or copied from a borrowed one.
std::expected<std::string, std::string> string_from_value(Value&& v);
std::expected<std::string, std::string> string_from_value(const Value& v);
std::expected<std::vector<std::string>, std::string> string_list_from_value(Value&& v);
std::expected<std::vector<std::string>, std::string> string_list_from_value(const Value& v);

}  // namespace velmora::json
