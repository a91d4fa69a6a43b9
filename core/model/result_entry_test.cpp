/*
 * Checks ResultEntry's JSON forms against exact strings. Reading cases go from JSON text through a
 * buffered value to an entry, and the result is flattened to one string, so a single table can
 * hold both field values and error messages. Writing cases compare the whole text, which pins key
 * order and the form of empty members.
 */
#include "core/model/result_entry.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

// The "scan: " prefix tells a failure to buffer the text from a refusal by the entry reader. No
// case below expects it, so the errors listed all come from the entry reader.
std::string entry_outcome(std::string_view doc) {
  json::JsonReader r(doc, json::Input::kText);
  BufferedValue v;
  if (!buffer_json_value(r, v)) return "scan: " + r.error().text();
  auto e = result_entry_from_buffered(std::move(v));
  if (!e) return e.error();
  std::string s = "path=" + e->path + " size=" + std::to_string(e->size);
  // An absent value prints as "no-output", which keeps it apart from an empty string, printed as
  // "output=" with nothing after it.
  s += e->output ? " output=" + *e->output : " no-output";
  s += e->error ? " error=" + *e->error : " no-error";
  s += " outputs=" + std::to_string(e->outputs.size());
  return s;
}

// Several cases fix which error wins. {} names path and not size, because absent fields are
// reported in table order, and "output":null followed by "output":"x" is a duplicate, because a
// null counts as seen. "Path" is skipped as an unknown key, so path is then missing.
TEST(ResultEntry, Reading) {
  struct Case {
    const char* doc;
    const char* expected;
  } cases[] = {
      {R"({"path":"a","size":0})", "path=a size=0 no-output no-error outputs=0"},
      {R"({"path":"a","size":0,"note":[1,{"x":null}]})", "path=a size=0 no-output no-error outputs=0"},
      {R"({"Path":"a","size":0})", "missing field `path`"},
      {R"({})", "missing field `path`"},
      {R"({"path":"a"})", "missing field `size`"},
      {R"({"path":"a","size":1,"output":null,"output":"x"})", "duplicate field `output`"},
      {R"({"path":"a","path":"a","size":1})", "duplicate field `path`"},
      {R"({"path":"a","size":0,"outputs":null})", "invalid type: null, expected a sequence"},
      {R"({"path":"a","size":0,"outputs":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"path":"a","size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"path":"a","size":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"path":"a","size":"1"})", "invalid type: string \"1\", expected u64"},
      {R"({"path":"a","size":18446744073709551615})",
       "path=a size=18446744073709551615 no-output no-error outputs=0"},
      {R"({"path":"a","size":5,"error":"bad","output":"o"})", "path=a size=5 output=o error=bad outputs=0"},
      {R"({"path":null,"size":0})", "invalid type: null, expected a string"},
      {R"(["a",null,0,null])", "path=a size=0 no-output no-error outputs=0"},
      {R"(["a","o",3,null,["o","p"]])", "path=a size=3 output=o no-error outputs=2"},
      {R"(["a",null,0])", "invalid length 3, expected struct ResultEntry with 5 elements"},
      {R"([])", "invalid length 0, expected struct ResultEntry with 5 elements"},
      {R"([5])", "invalid type: integer `5`, expected a string"},
      {R"(["a",null,0,null,[],1])", "invalid length 6, expected 5 elements in sequence"},
      {R"("a")", "invalid type: string \"a\", expected struct ResultEntry"},
      {R"(7)", "invalid type: integer `7`, expected struct ResultEntry"},
      {R"(true)", "invalid type: boolean `true`, expected struct ResultEntry"},
      {R"(null)", "invalid type: null, expected struct ResultEntry"},
  };
  // The document is added to the message because all cases share this line; EXPECT_EQ lets the
  // remaining cases run after a failure.
  for (const auto& c : cases) EXPECT_EQ(entry_outcome(c.doc), c.expected) << c.doc;
}

TEST(ResultEntry, WritingAllFiveKeys) {
  EXPECT_EQ(result_entry_json(ResultEntry{.path = "a.png"}),
            R"({"path":"a.png","output":null,"size":0,"error":null,"outputs":[]})");
  // The size is 2^64 - 1, the largest u64, which a signed integer or a double could not hold
  // exactly. The quotes in the path must come out escaped.
  ResultEntry done{.path = "in/\"q\".png",
                   .output = "out/q.webp",
                   .size = 18446744073709551615u,
                   .outputs = {"out/q.webp"}};
  EXPECT_EQ(result_entry_json(done),
            R"({"path":"in/\"q\".png","output":"out/q.webp","size":18446744073709551615,"error":null,)"
            R"("outputs":["out/q.webp"]})");
  // Starting from "x" shows that the string overload appends.
  std::string appended = "x";
  write_result_entry(appended, ResultEntry{.path = "p", .error = "e"});
  EXPECT_EQ(appended, R"(x{"path":"p","output":null,"size":0,"error":"e","outputs":[]})");
}

}  // namespace
}  // namespace velmora
