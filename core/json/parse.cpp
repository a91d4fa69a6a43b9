/*
 * Builds a Value tree from JSON text by recursive descent over a JsonReader, and prints such a
 * tree by the same kind of recursion over a JsonWriter. The next byte selects the branch, and each
 * array element or object member is read by a recursive call into its own slot. Errors stay in the
 * reader; parse_value turns them into text at the end.
 */
#include "core/json/parse.h"

namespace velmora::json {

// Use out only after a true result: literals are assigned before their letters are checked, so a
// failed read may already have changed it.
bool read_json_value(JsonReader& r, Value& out) {
  if (!r.skip_ws()) return r.fail_eof(kEofWhileParsingValue);
  char c = r.peek();
  switch (c) {
    case 'n': out = Value(); return read_json_literal(r, "null");
    case 't': out = Value(true); return read_json_literal(r, "true");
    case 'f': out = Value(false); return read_json_literal(r, "false");
    case '"': {
      std::string s;
      if (!read_json_string_token(r, s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case '[': {
      // The level is left again only on success. After a failure the reader holds an error and
      // reading ends, so the count is not restored.
      if (!r.enter_level()) return false;
      r.advance();
      Array items;
      // The recursive call fills the slot just added. Its reference stays valid because items does
      // not grow until that call returns.
      if (!for_each_json_element(r, [&] { return read_json_value(r, items.emplace_back()); })) return false;
      if (!end_json_array(r)) return false;
      r.leave_level();
      out = Value(std::move(items));
      return true;
    }
    case '{': {
      if (!r.enter_level()) return false;
      r.advance();
      std::vector<Object::Member> members;
      bool ok = for_each_json_key(r, [&](std::string_view key) {
        // The key is copied before the value is read, since its view may point into a scratch
        // buffer that the next key overwrites.
        auto& m = members.emplace_back(std::string(key), Value());
        return expect_json_colon(r) && read_json_value(r, m.second);
      });
      if (!ok || !end_json_object(r)) return false;
      r.leave_level();
      out = Value(Object::from_members(std::move(members)));
      return true;
    }
    default: break;
  }
  // What remains must be a number, which scan_number expects to start with a minus or a digit.
  if (c != '-' && (c < '0' || c > '9')) return r.fail_at_next(kExpectedValue);
  Number n;
  if (!read_json_number(r, n)) return false;
  switch (n.kind) {
    case Number::Kind::kU64: out = Value(n.u); break;
    case Number::Kind::kI64: out = Value(n.i); break;
    case Number::Kind::kF64: out = Value(n.f); break;
  }
  return true;
}

std::expected<Value, std::string> parse_value(std::string_view text, Input input) {
  JsonReader r(text, input);
  Value v;
  if (!read_json_document(r, [&](JsonReader& rr) { return read_json_value(rr, v); })) {
    return std::unexpected(r.error().text());
  }
  return v;
}

void write_value(JsonWriter& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: w.null(); break;
    case Value::Kind::kBool: w.boolean(v.as_bool()); break;
    case Value::Kind::kU64: w.u64(v.as_u64()); break;
    case Value::Kind::kI64: w.i64(v.as_i64()); break;
    case Value::Kind::kF64: w.f64(v.as_f64()); break;
    case Value::Kind::kString: w.string(v.as_string()); break;
    case Value::Kind::kArray: {
      w.raw('[');
      bool first = true;
      for (const Value& item : v.as_array()) {
        if (!first) w.raw(',');
        first = false;
        write_value(w, item);
      }
      w.raw(']');
      break;
    }
    case Value::Kind::kObject: {
      w.raw('{');
      bool first = true;
      for (const auto& [key, item] : v.as_object()) {
        // The writer is told whether this is the first member, so the separating comma is left to
        // it, unlike in the array branch.
        w.key(key, first);
        first = false;
        write_value(w, item);
      }
      w.raw('}');
      break;
    }
  }
}

std::string to_text(const Value& v) {
  std::string out;
  JsonWriter w(out);
  write_value(w, v);
  return out;
}

}  // namespace velmora::json
