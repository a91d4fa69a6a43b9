#pragma once
// One call of the page as it reaches the shell over the program's own scheme: its request body
// read into token, kind, command and argument text, and the answer written as the page reads it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::shell {

// The path that the bridge script posts its calls to; never a page asset.
inline constexpr std::string_view kBridgePath = "/.bridge/call";

struct BridgeCall {
  std::string token;
  std::string kind;  // "invoke" or "ready"
  std::string cmd;
  std::string args;  // the arguments as JSON text, "{}" when the page sent none
};

// Reads a request body {"token":…,"kind":…,"cmd":…,"args":"<JSON text>"}; members other than
// strings are refused, missing ones stay empty.
std::expected<BridgeCall, std::string> parse_bridge_call(std::string_view body);

// {"ok":true,"value":<answer>} or {"ok":false,"error":"<text>"}.
std::string bridge_answer_text(const std::expected<std::string, std::string>& answer);

// The text of one member's value of a JSON object exactly as it was written (so an object keeps
// its key order), or nothing when the text is no object or lacks the key.
std::optional<std::string> raw_json_member(std::string_view object_text, std::string_view key);

}  // namespace velmora::shell
