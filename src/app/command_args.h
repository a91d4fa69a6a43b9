#pragma once
// CommandArgs: the argument object of one page command and the readers of its parameters. A
// refusal is the whole rejection text, "invalid args `{key}` for command `{name}`: {reason}".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "core/model/pipeline.h"

namespace velmora::app {

class CommandArgs {
 public:
  // `args_json` is the call's payload; one that is not a JSON document counts as a bytes payload,
  // one that is not an object has no keys.
  CommandArgs(std::string_view command, std::string_view args_json);

  std::string_view command() const { return command_; }
  const json::Value& value() const { return value_; }

  std::expected<std::string, std::string> text(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  std::expected<std::vector<std::string>, std::string> text_list(std::string_view key) const;
  std::expected<std::int64_t, std::string> integer(std::string_view key) const;
  std::expected<std::optional<std::int64_t>, std::string> optional_integer(std::string_view key) const;
  std::expected<std::uint32_t, std::string> u32(std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;
  std::expected<json::Value, std::string> any(std::string_view key) const;
  std::expected<Pipeline, std::string> pipeline() const;
  // The member for a reader of its own; a refusal when it is absent.
  std::expected<const json::Value*, std::string> required(std::string_view key) const;

  // The rejection text for `key` with `reason`.
  std::string refusal(std::string_view key, std::string_view reason) const;

 private:
  // The member, nothing when absent, or the refusal for a bytes payload.
  std::expected<const json::Value*, std::string> member(std::string_view key) const;

  std::string command_;
  json::Value value_;
  bool bytes_ = false;
};

}  // namespace velmora::app
