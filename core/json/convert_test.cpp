/*
 * Checks the conversions on values that mostly come from parsed JSON text, so the parser's choice
 * between integer and float kinds is tested along with the ranges. One helper parses, another
 * flattens a result into a single string, and so a table cell can hold either a success or an
 * exact error. Messages are compared whole, which makes a change of wording fail here too.
 */
#include "core/json/convert.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/json/parse.h"

namespace velmora::json {
namespace {

// A document that does not parse records a failure and yields a null Value, so the test goes on
// without dereferencing an empty result.
Value parse(std::string_view doc) {
  auto v = parse_value(doc);
  EXPECT_TRUE(v) << doc;
  return v ? *v : Value();
}

// The "ok " prefix keeps a number apart from an error text. For a std::uint8_t, std::to_string
// takes the int overload, so 255 prints as digits and not as a character.
template <class F>
std::string outcome(F convert, std::string_view doc) {
  auto r = convert(parse(doc));
  if (!r) return r.error();
  return "ok " + std::to_string(*r);
}

// The rows sit on the edges: 255 and 256 around the u8 maximum, 4294967296 one above the u32
// maximum, -2147483649 one below the i32 minimum. The row 80.0 expects "invalid type" and not
// "invalid value", because its point alone makes it a float.
TEST(Convert, IntegersByRangeAndKind) {
  struct Case {
    const char* doc;
    std::string u8, u32, i32, count;
  } cases[] = {
      {"255", "ok 255", "ok 255", "ok 255", "ok 255"},
      {"256", "invalid value: integer `256`, expected u8", "ok 256", "ok 256", "ok 256"},
      {"-1", "invalid value: integer `-1`, expected u8", "invalid value: integer `-1`, expected u32", "ok -1",
       "invalid value: integer `-1`, expected usize"},
      {"4294967296", "invalid value: integer `4294967296`, expected u8",
       "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected i32", "ok 4294967296"},
      {"-2147483649", "invalid value: integer `-2147483649`, expected u8",
       "invalid value: integer `-2147483649`, expected u32",
       "invalid value: integer `-2147483649`, expected i32",
       "invalid value: integer `-2147483649`, expected usize"},
      {"80.0", "invalid type: floating point `80.0`, expected u8",
       "invalid type: floating point `80.0`, expected u32",
       "invalid type: floating point `80.0`, expected i32",
       "invalid type: floating point `80.0`, expected usize"},
      {"null", "invalid type: null, expected u8", "invalid type: null, expected u32",
       "invalid type: null, expected i32", "invalid type: null, expected usize"},
      {"\"1\"", "invalid type: string \"1\", expected u8", "invalid type: string \"1\", expected u32",
       "invalid type: string \"1\", expected i32", "invalid type: string \"1\", expected usize"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(json_value_to_u8, c.doc), c.u8) << c.doc;
    EXPECT_EQ(outcome(json_value_to_u32, c.doc), c.u32) << c.doc;
    EXPECT_EQ(outcome(json_value_to_int32, c.doc), c.i32) << c.doc;
    EXPECT_EQ(outcome(json_value_to_count, c.doc), c.count) << c.doc;
  }
  EXPECT_EQ(outcome(json_value_to_u16, "70000"), "invalid value: integer `70000`, expected u16");
  // The largest u64 shows that the upper bound is inclusive and that the digits do not pass
  // through a double, which could not hold them.
  EXPECT_EQ(outcome(json_value_to_u64, "18446744073709551615"), "ok 18446744073709551615");
  EXPECT_EQ(outcome(json_value_to_u64, "true"), "invalid type: boolean `true`, expected u64");
}

// 1e39 is a finite double beyond the float range, hence the infinity. Negative zero compares equal
// to zero, so only signbit can show that its sign survived.
TEST(Convert, FloatsTakeEveryNumber) {
  EXPECT_EQ(*json_value_to_f32(Value(10)), 10.0f);
  EXPECT_EQ(*json_value_to_f32(Value(-3)), -3.0f);
  EXPECT_EQ(*json_value_to_f32(Value(0.15000000596046448)), 0.15f);
  EXPECT_EQ(*json_value_to_f32(Value(1e39)), INFINITY);
  EXPECT_TRUE(std::signbit(*json_value_to_f32(Value(-0.0))));
  EXPECT_EQ(json_value_to_f32(Value()).error(), "invalid type: null, expected f32");
  EXPECT_EQ(json_value_to_f32(Value("1")).error(), "invalid type: string \"1\", expected f32");
}

// 1e2 is found as `100.0` because the exponent makes it a float, which the message then lays out
// positionally. In the string row the space, the é and the apostrophe stay as they are, while the
// rest of the special characters turn into escapes.
TEST(Convert, FoundWordsOfEveryKind) {
  struct Case {
    const char* doc;
    const char* word;
  } cases[] = {
      {"null", "null"},
      {"false", "boolean `false`"},
      {"-7", "integer `-7`"},
      {"1e2", "floating point `100.0`"},
      {"[1]", "sequence"},
      {"{}", "map"},
      {R"("a\"b\\c\n\r\t\u0000\u0001\u007f\u00ad\u2028 é'")",
       "string \"a\\\"b\\\\c\\n\\r\\t\\0\\u{1}\\u{7f}\\u{ad}\\u{2028} \xC3\xA9'\""},
  };
  for (const auto& c : cases) EXPECT_EQ(found_word(parse(c.doc)), c.word) << c.doc;
}

// The mixed list has two bad elements, 1 and null, and the message must name the first.
TEST(Convert, StringListsRefuseTheFirstElementThatIsNoString) {
  EXPECT_EQ(string_list_from_value(parse("{}")).error(), "invalid type: map, expected a sequence");
  EXPECT_EQ(string_list_from_value(parse("null")).error(), "invalid type: null, expected a sequence");
  EXPECT_EQ(string_list_from_value(parse(R"(["crop",1,null])")).error(),
            "invalid type: integer `1`, expected a string");
  // The repeated "a" shows that a moved list keeps its order and its duplicates.
  Value owned = parse(R"(["a","b","a"])");
  auto list = string_list_from_value(std::move(owned));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "b", "a"}));
}

}  // namespace
}  // namespace velmora::json
