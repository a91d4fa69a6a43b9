/*
 * Reads JSON text in place, one value or one container step per call, and keeps the first error
 * with the line and column it refers to. The value readers skip white space, look at the next
 * byte, and hand strings to scan_string and numbers to scan_number, which serve both decoding and
 * skipping. Progress lives in the reader's index, so calls must follow the order of the text: a
 * key, its colon, its value, then the next key or the end. After a false or kFailed result,
 * reading must stop.
 */
#include "core/json/reader.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "core/json/number_text.h"
#include "core/json/utf8.h"

namespace velmora::json {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte that ends a plain run inside a string: a quote, a backslash or a control byte.
bool string_stop(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

// True when one of eight bytes is a quote, a backslash or below 0x20.
bool has_stop8(std::uint64_t w) {
  // Subtracting 1 from each byte sets the high bit of a zero byte, and XOR with a repeated
  // character turns matches into zeros. The control test works alike: 0x1F - 0x20 gives 0xFF, a
  // hit, while 0x41 - 0x20 gives 0x21. Bytes from 0x80 up are masked out by ~w, so UTF-8 text does
  // not stop the scan. A borrow into the next byte starts only at a real hit, so the yes or no is
  // exact even if the position is not.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::uint64_t below = (w - kOnes * 0x20) & ~w & kHigh;
  return (below | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}

// Index of the first stop byte at or after i, or the input size.
std::size_t find_stop(std::string_view in, std::size_t i) {
  const std::size_t n = in.size();
  while (i + 8 <= n) {
    std::uint64_t w;
    // memcpy allows a load from any alignment. Byte order does not matter, because the word only
    // tells whether a stop is present and the byte loop below finds where.
    std::memcpy(&w, in.data() + i, 8);
    if (has_stop8(w)) break;
    i += 8;
  }
  while (i < n && !string_stop(static_cast<unsigned char>(in[i]))) ++i;
  return i;
}

// kSkip still checks the escapes and finds the closing quote, but stores no text and does not
// validate UTF-8.
enum class StringMode { kDecode, kSkip };

// Reads four hexadecimal digits after "\u"; the reader stands after the "u".
bool read_hex4(JsonReader& r, std::uint32_t& out) {
  std::string_view in = r.input();
  std::size_t i = r.index();
  // Fewer than four bytes left counts as the end of input, whatever those bytes are.
  if (in.size() - i < 4) {
    r.set_index(in.size());
    return r.fail_eof(kEofWhileParsingString);
  }
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int h = hex_value(in[i + k]);
    // The position is the end of the group of four, not the bad digit itself.
    if (h < 0) return r.fail_at(kInvalidEscape, i + 4);
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  r.set_index(i + 4);
  out = v;
  return true;
}

// Resolves the escape after a backslash (the reader stands after it) into `out`.
bool read_escape(JsonReader& r, std::string* out) {
  // A null `out` means the string is being skipped: the escape is checked and consumed, but
  // nothing is stored.
  if (r.at_end()) return r.fail_eof(kEofWhileParsingString);
  char e = r.peek();
  r.advance();
  char c;
  switch (e) {
    case '"': c = '"'; break;
    case '\\': c = '\\'; break;
    case '/': c = '/'; break;
    case 'b': c = '\b'; break;
    case 'f': c = '\f'; break;
    case 'n': c = '\n'; break;
    case 'r': c = '\r'; break;
    case 't': c = '\t'; break;
    case 'u': {
      std::uint32_t unit;
      if (!read_hex4(r, unit)) return false;
      if (out == nullptr) return true;  // skipped strings do not pair surrogates
      // A low surrogate may only come second, so one that stands first is refused.
      if (unit >= 0xDC00 && unit <= 0xDFFF) return r.fail_here(kLoneLeadingSurrogate);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (r.at_end()) return r.fail_eof(kEofWhileParsingString);
        if (r.peek() != '\\') return r.fail_at_next(kUnexpectedEndOfHexEscape);
        r.advance();
        if (r.at_end()) return r.fail_eof(kEofWhileParsingString);
        if (r.peek() != 'u') return r.fail_at_next(kUnexpectedEndOfHexEscape);
        r.advance();
        std::uint32_t low;
        if (!read_hex4(r, low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return r.fail_here(kLoneLeadingSurrogate);
        unit = 0x10000 + (unit - 0xD800) * 0x400 + (low - 0xDC00);
      }
      append_utf8(*out, unit);
      return true;
    }
    default: return r.fail_here(kInvalidEscape);
  }
  if (out != nullptr) out->push_back(c);
  return true;
}

// The body of a string after its opening quote, up to and including the closing quote.
bool scan_string(JsonReader& r, StringMode mode, std::string& scratch, std::string_view& out) {
  // `run` marks the start of the plain text not yet copied. Without an escape nothing is copied
  // and the result is a view of the input; from the first escape on, the text is gathered in
  // scratch and the result is a view of that. The caller must keep the input and scratch alive and
  // unchanged while it uses the view.
  std::string_view in = r.input();
  std::size_t start = r.index();
  std::size_t run = start;
  bool escaped = false;
  for (;;) {
    std::size_t j = find_stop(in, run);
    if (j >= in.size()) {
      r.set_index(in.size());
      return r.fail_eof(kEofWhileParsingString);
    }
    char b = in[j];
    if (b == '"') {
      r.set_index(j + 1);
      if (mode == StringMode::kSkip) return true;
      if (escaped) {
        scratch.append(in.data() + run, j - run);
        out = scratch;
      } else {
        out = in.substr(start, j - start);
      }
      break;
    }
    if (static_cast<unsigned char>(b) < 0x20) {
      // Control bytes must be written as escapes, so a raw line break or tab in a string is an
      // error.
      return r.fail_at(kControlCharacterInString, j + 1);
    }
    // A backslash.
    if (mode == StringMode::kDecode) {
      if (!escaped) {
        // assign, not append, because scratch may still hold an earlier string.
        scratch.assign(in.data() + start, j - start);
        escaped = true;
      } else {
        scratch.append(in.data() + run, j - run);
      }
    }
    r.set_index(j + 1);
    if (!read_escape(r, mode == StringMode::kDecode ? &scratch : nullptr)) return false;
    // Scanning resumes behind the whole escape, so the escaped quote in \" is not taken for the
    // end of the string.
    run = r.index();
  }
  // Only byte input is checked for UTF-8, and only once the string is complete. The index is
  // behind the closing quote, so the column is moved back by the bytes from the first bad one to
  // the end: in a string of `a` and one bad byte at the start of a line, 4 - 1 gives column 3.
  if (r.kind() == Input::kBytes) {
    std::size_t valid = utf8_valid_prefix(out);
    if (valid != out.size()) return r.fail_at_column(kInvalidCodePoint, r.index(), out.size() - valid);
  }
  return true;
}

// The number at the reader (a minus or a digit); `out` null checks the grammar only.
bool scan_number(JsonReader& r, Number* out) {
  // The caller guarantees a minus or a digit here, so in[i] needs no end check at first. The
  // grammar is walked first, collecting an exact integer on the way; the float conversion runs
  // only when that integer cannot represent the number.
  std::string_view in = r.input();
  const std::size_t n = in.size();
  std::size_t start = r.index();
  std::size_t i = start;
  auto eof = [&] {
    r.set_index(n);
    return r.fail_eof(kEofWhileParsingValue);
  };
  bool negative = in[i] == '-';
  if (negative) {
    ++i;
    if (i == n) return eof();
    if (!is_digit(in[i])) return r.fail_at(kInvalidNumber, i + 1);
  }
  std::size_t int_start = i;
  std::uint64_t acc = 0;
  bool overflow = false;
  // A zero must stand alone before a point or an exponent, so 01 is refused at its second digit.
  if (in[i] == '0') {
    ++i;
    if (i < n && is_digit(in[i])) return r.fail_at(kInvalidNumber, i + 1);
  } else {
    while (i < n && is_digit(in[i])) {
      std::uint64_t d = static_cast<std::uint64_t>(in[i] - '0');
      // Tests whether acc * 10 + d would pass the maximum without computing it. With acc at
      // 1844674407370955161, a 5 still fits and a 6 does not. After an overflow the loop goes on
      // only to find the end of the digits.
      if (acc > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
      } else if (!overflow) {
        acc = acc * 10 + d;
      }
      ++i;
    }
  }
  std::size_t int_end = i;
  bool is_float = false;
  std::size_t frac_start = i, frac_end = i;
  if (i < n && in[i] == '.') {
    is_float = true;
    ++i;
    if (i == n) return eof();
    if (!is_digit(in[i])) return r.fail_at(kInvalidNumber, i + 1);
    frac_start = i;
    while (i < n && is_digit(in[i])) ++i;
    frac_end = i;
  }
  std::int64_t exponent = 0;
  if (i < n && (in[i] == 'e' || in[i] == 'E')) {
    is_float = true;
    ++i;
    bool exp_negative = false;
    if (i < n && (in[i] == '+' || in[i] == '-')) {
      exp_negative = in[i] == '-';
      ++i;
    }
    if (i == n) return eof();
    if (!is_digit(in[i])) return r.fail_at(kInvalidNumber, i + 1);
    while (i < n && is_digit(in[i])) {
      // The exponent stops growing once it reaches 10^9, so a long run of digits cannot overflow
      // it. It is used only to judge the size of numbers that from_chars cannot hold.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (in[i] - '0');
      ++i;
    }
    if (exp_negative) exponent = -exponent;
  }
  r.set_index(i);
  if (out == nullptr) return true;
  if (!is_float && !overflow) {
    if (!negative) {
      out->kind = Number::Kind::kU64;
      out->u = acc;
      return true;
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    // -0 has magnitude 0 and falls through to the float branch, where its sign survives. Integers
    // beyond 64 bits get there too and become the nearest double.
    if (acc >= 1 && acc <= kMinMagnitude) {
      out->kind = Number::Kind::kI64;
      // 2^63 has no positive std::int64_t to negate, so the minimum is named directly.
      out->i =
          acc == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(acc);
      return true;
    }
  }
  double d = 0;
  auto res = std::from_chars(in.data() + start, in.data() + i, d);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow like overflow: a value below one that cannot be held is zero.
    std::int64_t e10 = 0;
    // Finds the decimal exponent of the first digit that is not 0. In 123e400 it is 2 + 400 = 402,
    // which is too large; in 0.001e-400 it is -3 - 400 = -403, which is too small. An exponent of
    // 0 or more means overflow, a negative one means underflow.
    bool zero = true;
    for (std::size_t p = int_start; p < int_end; ++p) {
      if (in[p] != '0') {
        e10 = static_cast<std::int64_t>(int_end - p) - 1 + exponent;
        zero = false;
        break;
      }
    }
    if (zero) {
      for (std::size_t p = frac_start; p < frac_end; ++p) {
        if (in[p] != '0') {
          e10 = -static_cast<std::int64_t>(p - frac_start + 1) + exponent;
          zero = false;
          break;
        }
      }
    }
    if (!zero && e10 >= 0) return r.fail_here(kNumberOutOfRange);
    // Underflow and an all-zero number such as 0e999 give a zero that keeps the sign.
    d = negative ? -0.0 : 0.0;
  }
  out->kind = Number::Kind::kF64;
  out->f = d;
  return true;
}

bool skip_string_at_quote(JsonReader& r) {
  // The reader must stand on the opening quote, which is stepped over unchecked.
  r.advance();
  std::string scratch;
  std::string_view unused;
  return scan_string(r, StringMode::kSkip, scratch, unused);
}

// A key of a skipped object and its colon; the reader stands before the key.
bool skip_key_and_colon(JsonReader& r) {
  if (!r.skip_ws()) return r.fail_eof(kEofWhileParsingValue);
  if (r.peek() != '"') return r.fail_at_next(kKeyMustBeString);
  if (!skip_string_at_quote(r)) return false;
  return expect_json_colon(r);
}

// The unsigned integer at the reader within [min, max], with the messages of `type`.
bool read_integer(JsonReader& r, NumberType type, std::int64_t min, std::uint64_t max, Number& n) {
  // Something that is no number goes to fail_invalid_type, which reads it for the message. A
  // number is read completely before its range is checked, so a grammar error in it comes before a
  // range error and the position is its end.
  if (!r.skip_ws()) return r.fail_eof(kEofWhileParsingValue);
  char c = r.peek();
  if (c != '-' && !is_digit(c)) return fail_invalid_type(r, type_word(type));
  if (!read_json_number(r, n)) return false;
  switch (n.kind) {
    // One bound per kind is enough, because scan_number gives kI64 only to negative integers and
    // kU64 to the others.
    case Number::Kind::kU64:
      if (n.u <= max) return true;
      return r.fail_here(invalid_value(found_integer(n.u), type_word(type)));
    case Number::Kind::kI64:
      if (n.i >= min) return true;
      return r.fail_here(invalid_value(found_integer(n.i), type_word(type)));
    case Number::Kind::kF64: return r.fail_here(invalid_type(found_float(n.f), type_word(type)));
  }
  return false;
}

template <class T>
bool read_unsigned(JsonReader& r, NumberType type, T& out) {
  Number n;
  // With a min of 0 each kI64 is refused, so success means n.u is set and fits T. -0 is refused
  // too, as the floating point `-0.0`.
  if (!read_integer(r, type, 0, std::numeric_limits<T>::max(), n)) return false;
  out = static_cast<T>(n.u);
  return true;
}

}  // namespace

bool JsonReader::fail_at(std::string_view message, std::size_t n) {
  if (error_) return false;
  std::size_t line = 1, line_start = 0;
  const char* p = input_.data();
  const char* end = p + n;
  while (const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
    ++line;
    p = static_cast<const char*>(lf) + 1;
    line_start = static_cast<std::size_t>(p - input_.data());
  }
  error_ = JsonReadError{std::string(message), line, n - line_start};
  return false;
}

bool JsonReader::fail_at_column(std::string_view message, std::size_t n, std::size_t column_reduction) {
  if (error_) return false;
  fail_at(message, n);
  // The column stops at 0 because the subtraction is unsigned and would wrap.
  error_->column = error_->column > column_reduction ? error_->column - column_reduction : 0;
  return false;
}

bool JsonReader::fail(std::string_view message) {
  if (!error_) error_ = JsonReadError{std::string(message), 0, 0};
  return false;
}

void JsonReader::position_error() {
  if (error_ && error_->line == 0) {
    // The message is moved out before the reset, which destroys it, and the reset is needed
    // because fail_at leaves an existing error untouched.
    std::string message = std::move(error_->message);
    error_.reset();
    fail_at(message, index_);
  }
}

bool JsonReader::enter_level() {
  // depth_ counts the levels left and refuses at 1, so a count of 4 would allow three nested
  // levels. Each success needs a matching leave_level.
  if (depth_ == 1) return fail_at_next(kRecursionLimitExceeded);
  --depth_;
  return true;
}

// The closing brace is seen but not consumed; end_json_object takes it. `first` tells whether a
// comma has to come before the key. The key is a view that may point into scratch, so it lasts
// only until scratch is used again.
Step next_json_key(JsonReader& r, bool first, std::string& scratch, std::string_view& key) {
  if (!r.skip_ws()) return r.fail_eof(kEofWhileParsingObject), Step::kFailed;
  char c = r.peek();
  if (c == '}') return Step::kEnd;
  if (!first) {
    if (c != ',') return r.fail_at_next(kExpectedCommaOrBrace), Step::kFailed;
    r.advance();
    if (!r.skip_ws()) return r.fail_eof(kEofWhileParsingValue), Step::kFailed;
    c = r.peek();
    // A brace right after a comma gets its own message here, before the test for a quote would
    // report it as a bad key.
    if (c == '}') return r.fail_at_next(kTrailingComma), Step::kFailed;
  }
  if (c != '"') return r.fail_at_next(kKeyMustBeString), Step::kFailed;
  r.advance();
  if (!scan_string(r, StringMode::kDecode, scratch, key)) return Step::kFailed;
  return Step::kItem;
}

bool expect_json_colon(JsonReader& r) {
  if (!r.skip_ws()) return r.fail_eof(kEofWhileParsingObject);
  if (r.peek() != ':') return r.fail_at_next(kExpectedColon);
  r.advance();
  return true;
}

bool skip_json_value(JsonReader& r) {
  // Nesting is tracked in this list instead of by recursion, so deep input does not use up the
  // call stack, and enter_level is not called.
  std::vector<bool> open;  // true for an object, false for an array
  for (;;) {
    // A value is due.
    if (!r.skip_ws()) return r.fail_eof(kEofWhileParsingValue);
    char c = r.peek();
    switch (c) {
      case 'n':
        if (!read_json_literal(r, "null")) return false;
        break;
      case 't':
        if (!read_json_literal(r, "true")) return false;
        break;
      case 'f':
        if (!read_json_literal(r, "false")) return false;
        break;
      case '"':
        if (!skip_string_at_quote(r)) return false;
        break;
      case '[':
        r.advance();
        if (!r.skip_ws()) return r.fail_eof(kEofWhileParsingList);
        // An empty container ends at once as a finished value. Otherwise it is recorded as open,
        // and `continue` goes back to read its first value.
        if (r.peek() == ']') {
          r.advance();
          break;
        }
        open.push_back(false);
        continue;
      case '{':
        r.advance();
        if (!r.skip_ws()) return r.fail_eof(kEofWhileParsingObject);
        if (r.peek() == '}') {
          r.advance();
          break;
        }
        open.push_back(true);
        // For an object the key and colon are consumed before going back, so the outer loop can
        // expect a plain value in both kinds of container.
        if (!skip_key_and_colon(r)) return false;
        continue;
      default:
        if (c != '-' && !is_digit(c)) return r.fail_at_next(kExpectedValue);
        if (!scan_number(r, nullptr)) return false;
    }
    // A value has ended: close what it ends, up to the next value that is due.
    for (;;) {
      // In {"a":[1]}, after the 1 the bracket closes the array, the brace closes the object, and
      // the empty list ends the skip. A comma leaves this loop for the next value.
      if (open.empty()) return true;
      bool object = open.back();
      if (!r.skip_ws()) return r.fail_eof(object ? kEofWhileParsingObject : kEofWhileParsingList);
      c = r.peek();
      if (c == ',') {
        r.advance();
        if (object && !skip_key_and_colon(r)) return false;
        break;
      }
      if (c != (object ? '}' : ']'))
        return r.fail_at_next(object ? kExpectedCommaOrBrace : kExpectedCommaOrBracket);
      r.advance();
      open.pop_back();
    }
  }
}

bool end_json_object(JsonReader& r) {
  if (!r.skip_ws()) return r.fail_eof(kEofWhileParsingObject);
  char c = r.peek();
  if (c == '}') {
    r.advance();
    return true;
  }
  // Also met when a caller stops before the last member: a comma where the end was due is reported
  // as trailing.
  return r.fail_at_next(c == ',' ? kTrailingComma : kTrailingCharacters);
}

// Like next_json_key, it leaves the closing bracket for end_json_array. On kItem the reader stands
// at the first byte of the element, behind any comma and white space.
Step next_json_element(JsonReader& r, bool first) {
  if (!r.skip_ws()) return r.fail_eof(kEofWhileParsingList), Step::kFailed;
  char c = r.peek();
  if (c == ']') return Step::kEnd;
  if (!first) {
    if (c != ',') return r.fail_at_next(kExpectedCommaOrBracket), Step::kFailed;
    r.advance();
    if (!r.skip_ws()) return r.fail_eof(kEofWhileParsingValue), Step::kFailed;
    if (r.peek() == ']') return r.fail_at_next(kTrailingComma), Step::kFailed;
  }
  return Step::kItem;
}

bool end_json_array(JsonReader& r) {
  if (!r.skip_ws()) return r.fail_eof(kEofWhileParsingList);
  char c = r.peek();
  if (c == ']') {
    r.advance();
    return true;
  }
  // A caller may stop before the array ends, so a comma here can mean either further elements or a
  // comma just before the bracket. Looking one byte past it tells the two apart.
  if (c == ',') {
    r.advance();
    if (!r.skip_ws()) return r.fail_eof(kTrailingCharacters);
    if (r.peek() == ']') return r.fail_at_next(kTrailingComma);
  }
  return r.fail_at_next(kTrailingCharacters);
}

bool read_json_literal(JsonReader& r, std::string_view literal) {
  // The caller has already matched the first letter, so checking starts at the second. What
  // follows the literal is not examined: for nullx this returns true and leaves the reader at the
  // x.
  r.advance();
  for (std::size_t k = 1; k < literal.size(); ++k) {
    if (r.at_end()) return r.fail_eof(kEofWhileParsingValue);
    if (r.peek() != literal[k]) return r.fail_at_next(kExpectedIdent);
    r.advance();
  }
  return true;
}

bool read_json_number(JsonReader& r, Number& out) {
  return scan_number(r, &out);
}

// Returns false on every path. A scalar is read to its end so that the message can quote it and
// the position falls behind it; if the scalar itself is malformed, that grammar error is reported
// instead. Arrays and objects are named without being read.
bool fail_invalid_type(JsonReader& r, std::string_view expected) {
  if (!r.skip_ws()) return r.fail_eof(kEofWhileParsingValue);
  char c = r.peek();
  switch (c) {
    case 'n':
      if (!read_json_literal(r, "null")) return false;
      return r.fail_here(invalid_type(kFoundNull, expected));
    case 't':
      if (!read_json_literal(r, "true")) return false;
      return r.fail_here(invalid_type(found_bool(true), expected));
    case 'f':
      if (!read_json_literal(r, "false")) return false;
      return r.fail_here(invalid_type(found_bool(false), expected));
    case '"': {
      r.advance();
      std::string scratch;
      std::string_view s;
      if (!scan_string(r, StringMode::kDecode, scratch, s)) return false;
      return r.fail_here(invalid_type(found_string(s), expected));
    }
    case '[': return r.fail_here(invalid_type(kFoundSequence, expected));
    case '{': return r.fail_here(invalid_type(kFoundMap, expected));
    default: break;
  }
  if (c != '-' && !is_digit(c)) return r.fail_at_next(kExpectedValue);
  Number n;
  if (!read_json_number(r, n)) return false;
  switch (n.kind) {
    case Number::Kind::kU64: return r.fail_here(invalid_type(found_integer(n.u), expected));
    case Number::Kind::kI64: return r.fail_here(invalid_type(found_integer(n.i), expected));
    case Number::Kind::kF64: return r.fail_here(invalid_type(found_float(n.f), expected));
  }
  return false;
}

bool read_json_bool(JsonReader& r, bool& out) {
  if (!r.skip_ws()) return r.fail_eof(kEofWhileParsingValue);
  char c = r.peek();
  if (c == 't') {
    out = true;
    return read_json_literal(r, "true");
  }
  if (c == 'f') {
    out = false;
    return read_json_literal(r, "false");
  }
  return fail_invalid_type(r, kExpectedBoolean);
}

bool read_json_u8(JsonReader& r, std::uint8_t& out) {
  return read_unsigned(r, NumberType::kU8, out);
}
bool read_json_u16(JsonReader& r, std::uint16_t& out) {
  return read_unsigned(r, NumberType::kU16, out);
}
bool read_json_u32(JsonReader& r, std::uint32_t& out) {
  return read_unsigned(r, NumberType::kU32, out);
}
bool read_json_u64(JsonReader& r, std::uint64_t& out) {
  return read_unsigned(r, NumberType::kU64, out);
}
bool read_json_count(JsonReader& r, std::uint64_t& out) {
  return read_unsigned(r, NumberType::kCount, out);
}

// Non-negative numbers arrive in n.u and negative ones in n.i, so the kind chooses the member to
// cast; read_integer has already ensured that either fits.
bool read_json_int32(JsonReader& r, std::int32_t& out) {
  Number n;
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  if (!read_integer(r, NumberType::kI32, std::numeric_limits<std::int32_t>::min(), kMax, n)) return false;
  out = n.kind == Number::Kind::kU64 ? static_cast<std::int32_t>(n.u) : static_cast<std::int32_t>(n.i);
  return true;
}

// Integers are accepted as floats and may round; doubles beyond the float range become infinity
// through narrow_to_f32 and are no error.
bool read_json_float32(JsonReader& r, float& out) {
  if (!r.skip_ws()) return r.fail_eof(kEofWhileParsingValue);
  char c = r.peek();
  if (c != '-' && !is_digit(c)) return fail_invalid_type(r, type_word(NumberType::kF32));
  Number n;
  if (!read_json_number(r, n)) return false;
  switch (n.kind) {
    case Number::Kind::kU64: out = static_cast<float>(n.u); break;
    case Number::Kind::kI64: out = static_cast<float>(n.i); break;
    case Number::Kind::kF64: out = narrow_to_f32(n.f); break;
  }
  return true;
}

// Copies nothing unless the string has an escape. Both the input and scratch must outlive the
// view.
bool read_json_string_view(JsonReader& r, std::string& scratch, std::string_view& out) {
  if (!r.skip_ws()) return r.fail_eof(kEofWhileParsingValue);
  if (r.peek() != '"') return fail_invalid_type(r, kExpectedString);
  r.advance();
  return scan_string(r, StringMode::kDecode, scratch, out);
}

bool read_json_string_token(JsonReader& r, std::string& out) {
  std::string_view view;
  if (!read_json_string_view(r, out, view)) return false;
  // `out` also served as scratch. If the string had escapes, the text is already in it and the
  // view points there; otherwise the view points into the input and is copied now.
  if (view.data() != out.data()) out.assign(view);
  return true;
}

bool read_json_string_list(JsonReader& r, std::vector<std::string>& out) {
  if (!r.skip_ws()) return r.fail_eof(kEofWhileParsingValue);
  if (r.peek() != '[') return fail_invalid_type(r, kExpectedSequence);
  if (!r.enter_level()) return false;
  r.advance();
  // Cleared only once an array has begun, so a value of another kind leaves the old list alone. A
  // failure inside the array leaves the elements read so far.
  out.clear();
  if (!for_each_json_element(r, [&] { return read_json_string_token(r, out.emplace_back()); })) return false;
  if (!end_json_array(r)) return false;
  r.leave_level();
  return true;
}

bool read_json_optional(JsonReader& r, bool& is_null) {
  // At the end of input this reports no null and still succeeds, leaving the missing value to the
  // read that follows. A leading n commits to null, so any other word starting with it fails.
  is_null = r.skip_ws() && r.peek() == 'n';
  return !is_null || read_json_literal(r, "null");
}

}  // namespace velmora::json
