#pragma once
// JsonReader: the state of one reading call over JSON text or bytes, and the primitives that
// record readers are built from (keys, separators, scalars, strings, skipped values).
//
// Every primitive skips white space first and returns false once it has failed; the error then
// sits in the reader, which is not used again. Text input is taken as valid UTF-8; byte input
// has its strings checked for UTF-8 at the closing quote.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/messages.h"
#include "core/json/read_error.h"

namespace velmora::json {

enum class Input : std::uint8_t { kText, kBytes };

// A number as read: an unsigned or negative 64-bit integer, or else a double.
struct Number {
  enum class Kind : std::uint8_t { kU64, kI64, kF64 };
  Kind kind = Kind::kU64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

class JsonReader {
 public:
  static constexpr std::uint8_t kDepthLimit = 128;

  JsonReader(std::string_view input, Input kind) : input_(input), kind_(kind) {}

  std::string_view input() const { return input_; }
  Input kind() const { return kind_; }
  std::size_t index() const { return index_; }
  bool at_end() const { return index_ >= input_.size(); }
  // The next byte; requires !at_end().
  char peek() const { return input_[index_]; }
  void advance(std::size_t n = 1) { index_ += n; }
  void set_index(std::size_t i) { index_ = i; }

  // Skips space, tab, line feed and carriage return; false at the end of the input.
  bool skip_ws() {
    while (index_ < input_.size()) {
      char c = input_[index_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return true;
      ++index_;
    }
    return false;
  }

  // Failing. `n` is the number of input bytes up to the end of the error's reference point.
  bool fail_at(std::string_view message, std::size_t n);
  bool fail_at_next(std::string_view message) { return fail_at(message, index_ + 1); }
  bool fail_here(std::string_view message) { return fail_at(message, index_); }
  bool fail_eof(std::string_view message) { return fail_at(message, input_.size()); }
  // An error without a position yet; the enclosing record gives it one.
  bool fail(std::string_view message);
  // Gives an error without a position the position of the reader.
  void position_error();
  // Places the error at a column (line of byte count n); used for UTF-8 faults.
  bool fail_at_column(std::string_view message, std::size_t n, std::size_t column_reduction);

  bool failed() const { return error_.has_value(); }
  bool error_positioned() const { return error_ && error_->line != 0; }
  const JsonReadError& error() const { return *error_; }
  JsonReadError take_error() { return std::move(*error_); }

  // Nesting at "{" or "[" (not yet taken): false with "recursion limit exceeded" at the 128th level.
  bool enter_level();
  void leave_level() { ++depth_; }

 private:
  std::string_view input_;
  Input kind_;
  std::size_t index_ = 0;
  std::uint8_t depth_ = kDepthLimit;
  std::optional<JsonReadError> error_;
};

// Outcome of stepping through an object or array.
enum class Step : std::uint8_t { kFailed, kEnd, kItem };

// In an object: the next key (escapes resolved; a view into the input or into `scratch`), or
// kEnd at the closing brace, which stays unread. `first` is true for the first key.
Step next_json_key(JsonReader& r, bool first, std::string& scratch, std::string_view& key);
bool expect_json_colon(JsonReader& r);
// Checks one value of any kind and size for the grammar and drops it; depth is not counted.
bool skip_json_value(JsonReader& r);
bool end_json_object(JsonReader& r);

// In an array: kItem when an element follows (the comma before it taken), kEnd at the closing
// bracket, which stays unread.
Step next_json_element(JsonReader& r, bool first);
bool end_json_array(JsonReader& r);

bool read_json_bool(JsonReader& r, bool& out);
bool read_json_u8(JsonReader& r, std::uint8_t& out);
bool read_json_u16(JsonReader& r, std::uint16_t& out);
bool read_json_u32(JsonReader& r, std::uint32_t& out);
bool read_json_u64(JsonReader& r, std::uint64_t& out);
bool read_json_count(JsonReader& r, std::uint64_t& out);
bool read_json_int32(JsonReader& r, std::int32_t& out);
bool read_json_float32(JsonReader& r, float& out);
bool read_json_string_token(JsonReader& r, std::string& out);
// A string as a view into the input when it holds no escape, else into `scratch`.
bool read_json_string_view(JsonReader& r, std::string& scratch, std::string_view& out);
bool read_json_string_list(JsonReader& r, std::vector<std::string>& out);

// Calls member(key) for every key of an object whose "{" has been taken, up to its closing brace,
// which stays unread; `member` reads the colon and the value and returns false on failure. The
// key's view lasts until the next key.
template <class Member>
bool for_each_json_key(JsonReader& r, Member&& member) {
  std::string scratch;
  for (bool first = true;; first = false) {
    std::string_view key;
    Step step = next_json_key(r, first, scratch, key);
    if (step != Step::kItem) return step == Step::kEnd;
    if (!member(key)) return false;
  }
}

// Calls element() for every element of an array whose "[" has been taken, up to its closing
// bracket, which stays unread.
template <class Element>
bool for_each_json_element(JsonReader& r, Element&& element) {
  for (bool first = true;; first = false) {
    Step step = next_json_element(r, first);
    if (step != Step::kItem) return step == Step::kEnd;
    if (!element()) return false;
  }
}

// The literal null when it stands next (is_null set); anything else is left for the value's reader.
bool read_json_optional(JsonReader& r, bool& is_null);

// Any number at a minus or digit, with its grammar, kind and range errors.
bool read_json_number(JsonReader& r, Number& out);
// Reads the literal whose first letter stands next ("true", "false" or "null").
bool read_json_literal(JsonReader& r, std::string_view literal);
// Fails with the invalid-type message for the value that stands next and the expected word.
bool fail_invalid_type(JsonReader& r, std::string_view expected);

// The document frame: reads one record with `read`, then allows only white space. `read` is a
// callable taking the JsonReader& and returning bool.
template <class Read>
bool read_json_document(JsonReader& r, Read&& read) {
  bool ok = read(r);
  if (ok && r.skip_ws()) ok = r.fail_at_next(kTrailingCharacters);
  if (!ok) r.position_error();
  return ok;
}

// One record in its object form ("{") or its array form ("["); each form is a callable that
// reads the members after the opening bracket. The closing brace or bracket is taken here.
template <class ObjectForm, class ArrayForm>
bool read_json_record(JsonReader& r, std::string_view expected, ObjectForm&& object_form,
                      ArrayForm&& array_form) {
  if (!r.skip_ws()) return r.fail_eof(kEofWhileParsingValue);
  char c = r.peek();
  if (c != '{' && c != '[') return fail_invalid_type(r, expected);
  if (!r.enter_level()) return false;
  r.advance();
  bool object = c == '{';
  bool ok = object ? object_form() : array_form();
  if (ok) {
    ok = object ? end_json_object(r) : end_json_array(r);
  } else if (!r.error_positioned()) {
    if (r.skip_ws() && r.peek() == (object ? '}' : ']')) r.advance();
    r.position_error();
  }
  r.leave_level();
  return ok;
}

// A value that only the array form may take (a tuple, a list): "[" enters a level, `form` reads
// the elements, and the closing bracket is taken as in read_json_record.
template <class ArrayForm>
bool read_json_array(JsonReader& r, std::string_view expected, ArrayForm&& form) {
  if (!r.skip_ws()) return r.fail_eof(kEofWhileParsingValue);
  if (r.peek() != '[') return fail_invalid_type(r, expected);
  if (!r.enter_level()) return false;
  r.advance();
  bool ok = form();
  if (ok) {
    ok = end_json_array(r);
  } else if (!r.error_positioned()) {
    if (r.skip_ws() && r.peek() == ']') r.advance();
    r.position_error();
  }
  r.leave_level();
  return ok;
}

}  // namespace velmora::json
