/*
 * Translates between the page's JSON and the shell's strings. A successful answer is joined in
 * unescaped because it already is JSON text, while an error is plain text and gets quoted.
 * raw_json_member scans rather than parses, since it returns a slice of the source.
 */
#include "src/shell/bridge_call.h"

#include "core/json/parse.h"
#include "core/json/reader.h"
#include "src/shell/js_text.h"

namespace velmora::shell {

std::expected<BridgeCall, std::string> parse_bridge_call(std::string_view body) {
  auto root = json::parse_value(body);
  if (!root) return std::unexpected("unreadable call: " + root.error());
  if (!root->is_object()) return std::unexpected(std::string("unreadable call: not an object"));
  BridgeCall call;
  const std::pair<std::string_view, std::string*> fields[] = {
      {"token", &call.token}, {"kind", &call.kind}, {"cmd", &call.cmd}, {"args", &call.args}};
  for (const auto& [name, out] : fields) {
    const json::Value* v = root->find(name);
    if (v == nullptr) continue;
    if (!v->is_string()) return std::unexpected("unreadable call: " + std::string(name) + " is no string");
    *out = v->as_string();
  }
  // An absent args and an explicit "" both become "{}"; other text passes through unparsed.
  if (call.args.empty()) call.args = "{}";
  return call;
}

std::string bridge_answer_text(const std::expected<std::string, std::string>& answer) {
  return answer ? "{\"ok\":true,\"value\":" + *answer + "}"
                : "{\"ok\":false,\"error\":" + js_string_literal(answer.error()) + "}";
}

std::optional<std::string> raw_json_member(std::string_view object_text, std::string_view key) {
  json::JsonReader r(object_text, json::Input::kText);
  if (!r.skip_ws() || r.peek() != '{') return std::nullopt;
  r.advance();
  std::optional<std::string> found;
  bool ok = json::for_each_json_key(r, [&](std::string_view k) {
    const bool wanted = k == key;
    if (!json::expect_json_colon(r) || !r.skip_ws()) return false;
    const std::size_t start = r.index();
    if (!json::skip_json_value(r)) return false;
    // A match does not end the scan: a later duplicate overwrites it, and malformed text further
    // on still makes the result nothing. For {"payload":1,"payload":2} found is "1", then "2".
    if (wanted) found = std::string(object_text.substr(start, r.index() - start));
    return true;
  });
  if (!ok) return std::nullopt;
  return found;
}

}  // namespace velmora::shell
