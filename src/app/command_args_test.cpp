/*
 * Checks CommandArgs without a running program: a table of payloads with the exact refusal each
 * must give, then values at the edge of what the readers accept, then the command list. For each
 * row of the table a CommandArgs is built and first_refusal() reads it parameter by parameter, and
 * the text that comes back is compared as a whole.
 */
#include "src/app/command_args.h"

#include <gtest/gtest.h>

#include "src/app/dispatcher.h"

namespace velmora::app {
namespace {

struct Refusal {
  const char* command;
  const char* args;
  const char* expected;  // the whole rejection text
};

// An accepted value becomes empty text, which equals no expected text in the table, so a payload
// that is wrongly accepted fails its row.
template <class T>
std::string refusal_of(const std::expected<T, std::string>& r) {
  return r ? "" : r.error();
}

// Stops at the first refused parameter, so a row with two bad ones shows which is read first:
// {"path":7,"maxEdge":-1} must give the refusal of path. A command without a branch here ends in a
// text that no row expects, so a new row needs its branch too.
std::string first_refusal(const CommandArgs& a, std::string_view command) {
  // Reads as the commands of the table do, in their order.
  if (command == "load_report") return refusal_of(a.integer("id"));
  if (command == "inspect_image") {
    if (auto p = a.text("path"); !p) return p.error();
    return refusal_of(a.u32("maxEdge"));
  }
  if (command == "save_value") {
    if (auto k = a.text("key"); !k) return k.error();
    return refusal_of(a.any("value"));
  }
  if (command == "load_history") return refusal_of(a.optional_integer("offset"));
  if (command == "import_images") return refusal_of(a.text_list("paths"));
  if (command == "set_automation_running") return refusal_of(a.boolean("enabled"));
  if (command == "estimate_image") {
    if (auto p = a.text("path"); !p) return p.error();
    return refusal_of(a.pipeline());
  }
  return "unexpected command";
}

TEST(CommandArgsTest, RefusalTextsNameTheKeyTheCommandAndTheReason) {
  // An empty object and the array [5] expect the same text, because a payload that is not an
  // object simply has no keys. Text that is not JSON at all gets the other reason, about a bytes
  // payload.
  const Refusal cases[] = {
      {"load_report", R"({"id":"5"})",
       "invalid args `id` for command `load_report`: invalid type: string \"5\", expected i64"},
      {"load_report", R"({"id":1.5})",
       "invalid args `id` for command `load_report`: invalid type: floating point `1.5`, expected i64"},
      {"load_report", R"({"id":9223372036854775808})",
       "invalid args `id` for command `load_report`: invalid value: integer `9223372036854775808`, expected "
       "i64"},
      {"load_report", R"({})",
       "invalid args `id` for command `load_report`: command load_report missing required key id"},
      {"load_report", R"([5])",
       "invalid args `id` for command `load_report`: command load_report missing required key id"},
      {"load_report", R"(not json)",
       "invalid args `id` for command `load_report`: command load_report expected a value for key id but the "
       "IPC call used a bytes payload"},
      {"inspect_image", R"({"path":"a","maxEdge":-1})",
       "invalid args `maxEdge` for command `inspect_image`: invalid value: integer `-1`, expected u32"},
      {"inspect_image", R"({"path":"a","maxEdge":4294967296})",
       "invalid args `maxEdge` for command `inspect_image`: invalid value: integer `4294967296`, expected "
       "u32"},
      {"inspect_image", R"({"path":7,"maxEdge":-1})",
       "invalid args `path` for command `inspect_image`: invalid type: integer `7`, expected a string"},
      {"save_value", R"({"key":"k"})",
       "invalid args `value` for command `save_value`: command save_value missing required key value"},
      {"load_history", R"({"offset":"1"})",
       "invalid args `offset` for command `load_history`: invalid type: string \"1\", expected i64"},
      {"import_images", R"({"paths":["a",1]})",
       "invalid args `paths` for command `import_images`: invalid type: integer `1`, expected a string"},
      {"set_automation_running", R"({"enabled":"true"})",
       "invalid args `enabled` for command `set_automation_running`: invalid type: string \"true\", expected "
       "a "
       "boolean"},
      {"estimate_image", R"({"path":"a","pipeline":{}})",
       "invalid args `pipeline` for command `estimate_image`: missing field `format`"},
  };
  for (const auto& c : cases) {
    CommandArgs args(c.command, c.args);
    EXPECT_EQ(first_refusal(args, c.command), c.expected) << c.command << " " << c.args;
  }
}

TEST(CommandArgsTest, AcceptedValuesAtTheirBounds) {
  // 4294967295 is the largest u32; the table above refuses the next number. A failed read makes
  // value() throw, which fails the test as well.
  CommandArgs a("inspect_image", R"({"maxEdge":4294967295,"zero":0,"offset":null,"value":null,"id":-3})");
  EXPECT_EQ(a.u32("maxEdge").value(), 4294967295u);
  EXPECT_EQ(a.u32("zero").value(), 0u);
  EXPECT_EQ(a.optional_integer("offset").value(), std::nullopt);
  EXPECT_EQ(a.optional_integer("absent").value(), std::nullopt);
  EXPECT_EQ(a.optional_text("absent").value(), std::nullopt);
  EXPECT_TRUE(a.any("value").value().is_null()) << "null is a value";
  EXPECT_EQ(a.integer("id").value(), -3);
}

TEST(CommandArgsTest, NamesAreMatchedExactly) {
  // Adding or removing a command changes this count, so the number has to be kept in step with the
  // list.
  EXPECT_EQ(command_names().size(), 36u);
  EXPECT_EQ(command_not_found("Load_value"), "Command Load_value not found");
}

}  // namespace
}  // namespace velmora::app
