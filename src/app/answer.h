#pragma once
// Answer: what a command body gives the page — the compact JSON text of its result, or the
// error text of its rejection.

#include <expected>
#include <string>

#include "core/json/parse.h"
#include "core/json/value.h"

namespace velmora::app {

using Answer = std::expected<std::string, std::string>;

inline Answer null_answer() {
  return std::string("null");
}

inline Answer value_answer(const json::Value& value) {
  return json::to_text(value);
}

inline Answer to_answer(const std::expected<json::Value, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return json::to_text(*result);
}

inline Answer to_answer(const std::expected<void, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return null_answer();
}

}  // namespace velmora::app
