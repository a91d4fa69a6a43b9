#pragma once
// UTF-8 checks and decoding of single characters.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmora::json {

// Length of the longest well-formed UTF-8 beginning of `s` (no overlong forms, no surrogates,
// nothing above U+10FFFF); equals s.size() when the whole text is well-formed.
std::size_t utf8_valid_prefix(std::string_view s);

// Whether the whole of `s` is well-formed UTF-8.
inline bool is_valid_utf8(std::string_view s) {
  return utf8_valid_prefix(s) == s.size();
}

// Decodes the character at the start of `s` into `cp` and returns its length in bytes, or 0
// when `s` is empty or does not start with a well-formed character.
std::size_t decode_utf8(std::string_view s, std::uint32_t& cp);

// Appends the UTF-8 form of a code point (below 0x110000, no surrogate).
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace velmora::json
