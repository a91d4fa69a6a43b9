/*
 * Reads and writes a list of string pairs as nested JSON arrays, and trims the end of a line
 * before it is parsed.
 */
#include "core/model/record_text.h"

#include "core/json/messages.h"
#include "core/model/messages.h"

namespace velmora::fields {

bool read_pairs_text(json::JsonReader& r, Pairs& out) {
  out.clear();
  // The pair is appended before its strings are read, so after a failure out may end in a
  // half-filled pair.
  auto read_pair = [&] {
    auto& pair = out.emplace_back();
    return json::read_json_array(r, kExpectedPair, [&] {
      for (int i = 0; i < 2; ++i) {
        json::Step item = json::next_json_element(r, i == 0);
        if (item == json::Step::kFailed) return false;
        // The index equals the number of elements already read: ["a"] ends at i = 1 and is
        // reported as length 1.
        if (item == json::Step::kEnd)
          return r.fail(json::invalid_length(static_cast<std::size_t>(i), kExpectedPair));
        if (!json::read_json_string_token(r, i == 0 ? pair.first : pair.second)) return false;
      }
      return true;
    });
  };
  return json::read_json_array(r, json::kExpectedSequence,
                               [&] { return json::for_each_json_element(r, read_pair); });
}

void write_pairs_text(json::JsonWriter& w, const Pairs& pairs) {
  w.raw('[');
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) w.raw(',');
    first = false;
    w.raw('[');
    w.string(name);
    w.raw(',');
    w.string(value);
    w.raw(']');
  }
  w.raw(']');
}

std::string_view strip_line_end(std::string_view line) {
  // The order matters: "a\r\n" becomes "a", but "a\n\r" loses only its "\r".
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace velmora::fields
