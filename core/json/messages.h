#pragma once
// The words and composed texts of JSON reading errors: type words, found words and the
// invalid-type, invalid-value, length, missing-field and duplicate-field messages.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::json {

// The numeric field types that messages name by a type word of their own.
enum class NumberType : std::uint8_t { kU8, kU16, kU32, kU64, kCount, kI32, kF32 };

// "u8", "u16", "u32", "u64", "usize" (count), "i32", "f32".
std::string_view type_word(NumberType type);

// Found words: what stood where a value of another kind was expected.
inline constexpr std::string_view kFoundNull = "null";
inline constexpr std::string_view kFoundSequence = "sequence";
inline constexpr std::string_view kFoundMap = "map";

// Expected words: what a reader wanted where something else stood.
inline constexpr std::string_view kExpectedSequence = "a sequence";
inline constexpr std::string_view kExpectedMap = "a map";
inline constexpr std::string_view kExpectedString = "a string";
inline constexpr std::string_view kExpectedFewerElements = "fewer elements in array";

// The end of the input where a value should start.
inline constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";
std::string found_bool(bool b);                // boolean `true`
std::string found_integer(std::uint64_t v);    // integer `300`
std::string found_integer(std::int64_t v);     // integer `-1`
std::string found_float(double v);             // floating point `1.5`
std::string found_string(std::string_view s);  // string "a\tb", quoted and escaped for reading

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);

}  // namespace velmora::json
