/*
 * Reads one JSON value of unknown shape into a tree and names the kind of a stored value for
 * messages. The first byte selects the branch, and arrays and objects recurse through the same
 * function for their contents. On failure the output may be partly set, so callers should use it
 * only after a true result.
 */
#include "core/model/buffered_value.h"

#include "core/json/convert.h"
#include "core/json/messages.h"

namespace velmora {

// Maps compare as ordered lists of pairs, so the same members in another order are unequal.
bool operator==(const BufferedValue& a, const BufferedValue& b) {
  return a.data == b.data;
}

bool buffer_json_value(json::JsonReader& r, BufferedValue& out) {
  if (!r.skip_ws()) return r.fail_eof(json::kEofWhileParsingValue);
  char c = r.peek();
  switch (c) {
    case 'n': out.data = std::monostate{}; return json::read_json_literal(r, "null");
    case 't': out.data = true; return json::read_json_literal(r, "true");
    case 'f': out.data = false; return json::read_json_literal(r, "false");
    case '"': {
      std::string s;
      if (!json::read_json_string_token(r, s)) return false;
      out.data = std::move(s);
      return true;
    }
    case '[': {
      // The level is taken before descending, so a refusal stops the recursion here; it is given
      // back once the closing bracket has been read.
      if (!r.enter_level()) return false;
      r.advance();
      BufferedValue::List items;
      if (!json::for_each_json_element(r, [&] { return buffer_json_value(r, items.emplace_back()); }))
        return false;
      if (!json::end_json_array(r)) return false;
      r.leave_level();
      out.data = std::move(items);
      return true;
    }
    case '{': {
      if (!r.enter_level()) return false;
      r.advance();
      BufferedValue::Map pairs;
      bool ok = json::for_each_json_key(r, [&](std::string_view key) {
        // The key is copied into the pair, and repeated keys each get their own entry. The
        // reference stays valid while the value is read, because the recursion does not touch this
        // vector.
        auto& pair = pairs.emplace_back(BufferedValue::Pair{std::string(key), {}});
        return json::expect_json_colon(r) && buffer_json_value(r, pair.value);
      });
      if (!ok || !json::end_json_object(r)) return false;
      r.leave_level();
      out.data = std::move(pairs);
      return true;
    }
    default: break;
  }
  if (c != '-' && (c < '0' || c > '9')) return r.fail_at_next(json::kExpectedValue);
  json::Number n;
  if (!json::read_json_number(r, n)) return false;
  // The number's kind is carried over unchanged, so messages can later tell an integer from a
  // floating-point value.
  switch (n.kind) {
    case json::Number::Kind::kU64: out.data = n.u; break;
    case json::Number::Kind::kI64: out.data = n.i; break;
    case json::Number::Kind::kF64: out.data = n.f; break;
  }
  return true;
}

std::string found_word(const BufferedValue& value) {
  // The kind is the variant's index, so the enumerators must stay in the order of the
  // alternatives.
  switch (value.kind()) {
    case BufferedValue::Kind::kNull: return std::string(json::kFoundNull);
    case BufferedValue::Kind::kBool: return json::found_bool(std::get<bool>(value.data));
    case BufferedValue::Kind::kU64: return json::found_integer(std::get<std::uint64_t>(value.data));
    case BufferedValue::Kind::kI64: return json::found_integer(std::get<std::int64_t>(value.data));
    case BufferedValue::Kind::kF64: return json::found_float(std::get<double>(value.data));
    case BufferedValue::Kind::kString: return json::found_string(std::get<std::string>(value.data));
    case BufferedValue::Kind::kList: return std::string(json::kFoundSequence);
    case BufferedValue::Kind::kMap: return std::string(json::kFoundMap);
  }
  return {};
}

}  // namespace velmora
