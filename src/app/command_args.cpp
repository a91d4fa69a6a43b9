/*
 * Decodes the JSON arguments of one command and turns a parameter that cannot be read into a
 * rejection text. The constructor parses the payload once; the typed readers then fetch a member
 * through member() or required(), convert it, and wrap the converter's reason with refusal(). No
 * reader changes the object, so a caller that stops at its first refusal decides by its own
 * reading order which bad parameter is reported.
 */
#include "src/app/command_args.h"

#include <limits>

#include "core/base/status_macros.h"
#include "core/json/convert.h"
#include "core/json/messages.h"
#include "core/json/parse.h"
#include "src/app/messages.h"

namespace velmora::app {

namespace {
constexpr std::string_view kI64 = "i64";
}

// A payload that does not parse raises nothing here: it only sets bytes_, and the first read of a
// key turns that into a refusal naming the key.
CommandArgs::CommandArgs(std::string_view command, std::string_view args_json) : command_(command) {
  auto parsed = json::parse_value(args_json);
  if (parsed) {
    value_ = std::move(*parsed);
  } else {
    bytes_ = true;
  }
}

std::string CommandArgs::refusal(std::string_view key, std::string_view reason) const {
  return invalid_args(key, command_, reason);
}

// Absence is a success holding a null pointer, so the optional readers can accept what required()
// refuses. The pointer leads into value_ and must not outlive this object.
std::expected<const json::Value*, std::string> CommandArgs::member(std::string_view key) const {
  if (bytes_) {
    return std::unexpected(refusal(key, bytes_payload_for_key(command_, key)));
  }
  return value_.find(key);
}

std::expected<const json::Value*, std::string> CommandArgs::required(std::string_view key) const {
  auto m = member(key);
  if (!m) return m;
  if (*m == nullptr) {
    return std::unexpected(refusal(key, missing_required_key(command_, key)));
  }
  return m;
}

std::expected<std::string, std::string> CommandArgs::text(std::string_view key) const {
  VELMORA_TRY(auto m, required(key));
  auto s = json::string_from_value(*m);
  if (!s) return std::unexpected(refusal(key, s.error()));
  return s;
}

std::expected<std::optional<std::string>, std::string> CommandArgs::optional_text(
    std::string_view key) const {
  VELMORA_TRY(auto m, member(key));
  // Absent and null both mean "no value", while a member of the wrong type is still refused.
  if (m == nullptr || m->is_null()) return std::optional<std::string>();
  auto s = json::string_from_value(*m);
  if (!s) return std::unexpected(refusal(key, s.error()));
  return std::optional<std::string>(std::move(*s));
}

std::expected<std::vector<std::string>, std::string> CommandArgs::text_list(std::string_view key) const {
  VELMORA_TRY(auto m, required(key));
  auto list = json::string_list_from_value(*m);
  if (!list) return std::unexpected(refusal(key, list.error()));
  return list;
}

namespace {

std::expected<std::int64_t, std::string> to_i64(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kI64: return v.as_i64();
    case json::Value::Kind::kU64:
      // 9223372036854775807 still fits; 9223372036854775808 would turn negative in the cast below,
      // so it is refused as a bad value. A number such as 1.5 reaches the default case and is
      // refused by type, never rounded.
      if (v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(json::invalid_value(json::found_integer(v.as_u64()), kI64));
      }
      return static_cast<std::int64_t>(v.as_u64());
    default: return std::unexpected(json::invalid_type(json::found_word(v), kI64));
  }
}

}  // namespace

std::expected<std::int64_t, std::string> CommandArgs::integer(std::string_view key) const {
  VELMORA_TRY(auto m, required(key));
  auto n = to_i64(*m);
  if (!n) return std::unexpected(refusal(key, n.error()));
  return n;
}

std::expected<std::optional<std::int64_t>, std::string> CommandArgs::optional_integer(
    std::string_view key) const {
  VELMORA_TRY(auto m, member(key));
  if (m == nullptr || m->is_null()) return std::optional<std::int64_t>();
  auto n = to_i64(*m);
  if (!n) return std::unexpected(refusal(key, n.error()));
  return std::optional<std::int64_t>(*n);
}

std::expected<std::uint32_t, std::string> CommandArgs::u32(std::string_view key) const {
  VELMORA_TRY(auto m, required(key));
  auto n = json::json_value_to_u32(*m);
  if (!n) return std::unexpected(refusal(key, n.error()));
  return n;
}

std::expected<bool, std::string> CommandArgs::boolean(std::string_view key) const {
  VELMORA_TRY(auto m, required(key));
  auto b = json::json_value_to_bool(*m);
  if (!b) return std::unexpected(refusal(key, b.error()));
  return b;
}

std::expected<json::Value, std::string> CommandArgs::any(std::string_view key) const {
  // Only absence is refused: an explicit null passes and is returned as a value.
  VELMORA_TRY(auto m, required(key));
  return *m;
}

std::expected<Pipeline, std::string> CommandArgs::pipeline() const {
  // member() is called just for its error, which it has whenever bytes_ is set. Otherwise the
  // whole argument object is handed on, not the one member.
  if (bytes_) return std::unexpected(member("pipeline").error());
  return pipeline_argument(value_, command_);
}

}  // namespace velmora::app
