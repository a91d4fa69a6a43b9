/*
 * Pins down the bridge's text formats with literal JSON: which request bodies are accepted, how
 * answers are written, and that a member's value is cut out byte for byte.
 */
#include "src/shell/bridge_call.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::shell {
namespace {

TEST(BridgeCallTest, ReadsTheCallsOfTheBridgeScriptAndRefusesOtherBodies) {
  auto call = parse_bridge_call(
      R"({"token":"t-1","kind":"invoke","cmd":"echo","args":"{\"b\":[1,\"\u017c\"],\"a\":null}"})");
  ASSERT_TRUE(call.has_value()) << call.error();
  EXPECT_EQ(call->token, "t-1");
  EXPECT_EQ(call->kind, "invoke");
  EXPECT_EQ(call->cmd, "echo");
  EXPECT_EQ(call->args, "{\"b\":[1,\"ż\"],\"a\":null}");

  auto ready = parse_bridge_call(R"({"token":"t-1","kind":"ready"})");
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->kind, "ready");
  EXPECT_EQ(ready->cmd, "");
  EXPECT_EQ(ready->args, "{}");

  // In order: no complete JSON, valid JSON that is no object, members that are not strings, and
  // text left over after a complete object.
  for (const char* body :
       {"", "{", "[]", "\"x\"", R"({"token":7})", R"({"token":"t","args":{}})", R"({"token":"t"} x)"}) {
    EXPECT_FALSE(parse_bridge_call(body).has_value()) << body;
  }
}

TEST(BridgeCallTest, AnswersAreTheTextThePageParses) {
  EXPECT_EQ(bridge_answer_text(std::string(R"({"z":1,"a":2})")), R"({"ok":true,"value":{"z":1,"a":2}})");
  // The input holds a real newline; in the raw string expected here, \n is a backslash and an n.
  EXPECT_EQ(bridge_answer_text(std::unexpected(std::string("Zadanie \"już\" działa\n"))),
            R"({"ok":false,"error":"Zadanie \"już\" działa\n"})");
}

TEST(BridgeCallTest, RawMemberKeepsTheValueAsWritten) {
  struct Case {
    const char* text;
    const char* key;
    std::optional<std::string> want;
  };
  // The first case has a blank inside its array, which shows that the value is copied and not
  // written anew.
  const Case cases[] = {
      {R"({"event":"e","payload":{"z":1,"a":[2, {"y":3,"b":4}]}})", "payload",
       R"({"z":1,"a":[2, {"y":3,"b":4}]})"},
      {R"( { "payload" : "x\"y" , "other": 1 } )", "payload", R"("x\"y")"},
      {R"({"pay\u006coad":null})", "payload", "null"},  // an escaped key is still the key
      {R"({"event":"e"})", "payload", std::nullopt},
      {R"({"payload":1,"payload":2})", "payload", "2"},  // the last one, as a parser keeps it
      {R"([{"payload":1}])", "payload", std::nullopt},
      {R"({"a":{"payload":1}})", "payload", std::nullopt},  // only the top level counts
      {R"({"payload":[1,)", "payload", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_json_member(c.text, c.key), c.want) << c.text;
}

}  // namespace
}  // namespace velmora::shell
