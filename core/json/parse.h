#pragma once
// Parsing JSON text into a Value, and printing a Value as compact text.

#include <expected>
#include <string>
#include <string_view>

#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/json/writer.h"

namespace velmora::json {

// Reads one whole document into a value; the error text carries its position suffix. Every
// nesting level counts against the depth limit; a repeated key replaces the earlier value.
std::expected<Value, std::string> parse_value(std::string_view text, Input input = Input::kText);

// Reads the one value at the reader's position.
bool read_json_value(JsonReader& r, Value& out);

// Compact text: members in ascending byte order of their keys, floats in their 64-bit form.
void write_value(JsonWriter& w, const Value& v);
std::string to_text(const Value& v);

}  // namespace velmora::json
