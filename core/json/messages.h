#pragma once
// The words and texts of JSON reading errors: type, found and expected words, the grammar errors
// and the invalid-type, invalid-value, length, missing-field and duplicate-field messages.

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
inline constexpr std::string_view kExpectedBoolean = "a boolean";
inline constexpr std::string_view kExpectedFewerElements = "fewer elements in array";

// Grammar errors of the text, each given the position where reading stopped.
inline constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";
inline constexpr std::string_view kEofWhileParsingString = "EOF while parsing a string";
inline constexpr std::string_view kEofWhileParsingList = "EOF while parsing a list";
inline constexpr std::string_view kEofWhileParsingObject = "EOF while parsing an object";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedCommaOrBrace = "expected `,` or `}`";
inline constexpr std::string_view kExpectedCommaOrBracket = "expected `,` or `]`";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";

// Strings and numbers.
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kControlCharacterInString =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";

// Composed texts: a found word or a type word with what was expected.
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
