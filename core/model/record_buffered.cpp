/*
 * Turns one buffered value into a string, a string list, a u64 or a bool when the held type
 * matches; otherwise the message tells what was found and what was expected. The list reader runs
 * the string reader on its items and stops at the first bad one.
 */
#include "core/model/record_buffered.h"

#include "core/base/status_macros.h"

namespace velmora::fields {

std::expected<std::string, std::string> string_from_buffered(BufferedValue&& v) {
  if (auto* s = std::get_if<std::string>(&v.data)) return std::move(*s);
  return std::unexpected(json::invalid_type(found_word(v), json::kExpectedString));
}

std::expected<std::vector<std::string>, std::string> string_list_from_buffered(BufferedValue&& v) {
  auto* list = std::get_if<BufferedValue::List>(&v.data);
  if (list == nullptr) return std::unexpected(json::invalid_type(found_word(v), json::kExpectedSequence));
  std::vector<std::string> out;
  out.reserve(list->size());
  for (auto& item : *list) {
    VELMORA_TRY(auto s, string_from_buffered(std::move(item)));
    out.push_back(std::move(s));
  }
  return out;
}

std::expected<std::uint64_t, std::string> u64_from_buffered(BufferedValue&& v) {
  std::string_view word = json::type_word(json::NumberType::kU64);
  if (auto* u = std::get_if<std::uint64_t>(&v.data)) return *u;
  // A signed integer is the right type with a refused value, so -1 gives "invalid value: integer
  // `-1`, expected u64", while 1.5 falls through to "invalid type" below.
  if (auto* i = std::get_if<std::int64_t>(&v.data)) {
    return std::unexpected(json::invalid_value(json::found_integer(*i), word));
  }
  return std::unexpected(json::invalid_type(found_word(v), word));
}

std::expected<bool, std::string> bool_from_buffered(BufferedValue&& v) {
  if (auto* b = std::get_if<bool>(&v.data)) return *b;
  return std::unexpected(json::invalid_type(found_word(v), json::kExpectedBoolean));
}

}  // namespace velmora::fields
