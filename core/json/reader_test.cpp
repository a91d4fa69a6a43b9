/*
 * Checks the exact values, error messages and error positions that JSON reading yields, by running
 * small documents and comparing results as text or as a Value. Most tests go through parse_value,
 * with value_error and string_of folding success and failure into one string so that tables of
 * cases can be compared by equality. Skipping is tested apart, by driving a JsonReader through
 * read_json_document and skip_json_value, since it accepts and reports some things differently.
 * The tests share no state, and each document gets its own reading call.
 */
#include "core/json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/json/parse.h"

namespace velmora::json {
namespace {

// The error text of reading `doc` as one value, or "ok".
std::string value_error(std::string_view doc, Input input = Input::kText) {
  // The error is read only when no value came back. A success becomes "ok", so a single string
  // comparison covers accepted and rejected documents alike.
  auto v = parse_value(doc, input);
  return v ? "ok" : v.error();
}

std::string string_of(std::string_view doc, Input input = Input::kText) {
  auto v = parse_value(doc, input);
  // A failed read comes back as text instead of being dereferenced, so the comparison in the test
  // fails and shows the message.
  if (!v) return "error: " + v.error();
  return v->as_string();
}

TEST(Reader, SyntaxErrorsAndTheirPositions) {
  struct Case {
    std::string doc;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"True", "expected value at line 1 column 1"},
      {"true x", "trailing characters at line 1 column 6"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[\n\"a\"\n,\n ]", "trailing comma at line 4 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.doc), c.error) << c.doc;
}

// Integers keep 64-bit kinds as long as they fit and turn into doubles one step beyond:
// 18446744073709551615 stays unsigned, while the next number up is a double. "-0" is a double too,
// because an integer has no negative zero. Magnitudes too small for a double become a signed zero,
// whereas those too large are errors.
TEST(Reader, NumberKinds) {
  struct Case {
    const char* doc;
    Value expected;
  } cases[] = {
      {"0", Value(0u)},
      {"18446744073709551615", Value(std::uint64_t{18446744073709551615u})},
      {"18446744073709551616", Value(1.8446744073709552e19)},
      {"-9223372036854775808", Value(std::int64_t{-9223372036854775807 - 1})},
      {"-9223372036854775809", Value(-9.223372036854775809e18)},
      {"-1", Value(-1)},
      {"-0", Value(-0.0)},
      {"1.0", Value(1.0)},
      {"1e2", Value(100.0)},
      {"1E-2", Value(0.01)},
      {"1e-400", Value(0.0)},
      {"-1e-400", Value(-0.0)},
      {"0.000000000000000000000000000001e-380", Value(0.0)},
  };
  for (const auto& c : cases) {
    auto v = parse_value(c.doc);
    // Stops the test on a failed read, because the next line dereferences v.
    ASSERT_TRUE(v) << c.doc << ": " << v.error();
    EXPECT_EQ(*v, c.expected) << c.doc;
  }
  // The exponent itself exceeds 64 bits here and in the next line, so accumulating it must not
  // wrap round: the sign alone decides between out of range and zero.
  EXPECT_EQ(value_error("1e99999999999999999999999"), "number out of range at line 1 column 25");
  EXPECT_EQ(value_error("0.0001e-99999999999999999999"), "ok");
  // The digits alone exceed a 64-bit integer, yet the negative exponent brings the value back into
  // range, so digits and exponent have to be judged together.
  EXPECT_EQ(value_error("100000000000000000000000000000e-29"), "ok");
}

TEST(Reader, StringEscapes) {
  EXPECT_EQ(string_of(R"("a\"b\\c\/d\b\f\n\r\t")"), "a\"b\\c/d\b\f\n\r\t");
  // Covers the one-, two- and three-byte UTF-8 lengths, with hex digits in either case.
  EXPECT_EQ(string_of(R"("\u0041\u00e9\u20AC")"), "A\xC3\xA9\xE2\x82\xAC");
  // The expected string is built by length, since a "\0" literal would compare as empty.
  EXPECT_EQ(string_of(R"("\u0000")"), std::string(1, '\0'));
  // A surrogate pair joins into one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which
  // takes four bytes in UTF-8.
  EXPECT_EQ(string_of(R"("\uD83D\uDE00")"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(string_of("\"caf\xC3\xA9\""), "caf\xC3\xA9");
}

TEST(Reader, StringErrorsAndTheirPositions) {
  struct Case {
    // Holds its length, because one document contains a zero byte that would cut a C string short.
    std::string doc;
    const char* error;
  } cases[] = {
      {"\"a", "EOF while parsing a string at line 1 column 2"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\uD800\\", "EOF while parsing a string at line 1 column 8"},
      {"\"\\uD800\\uDC", "EOF while parsing a string at line 1 column 11"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {std::string("\"a\0b\"", 5),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.doc), c.error) << c.doc;
}

TEST(Reader, ByteInputChecksUtf8AtTheClosingQuote) {
  struct Case {
    std::string doc;
    const char* error;
  } cases[] = {
      {"\"p\xFFg\"", "invalid unicode code point at line 1 column 3"},
      {"\"ab\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},        // overlong
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},      // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // above U+10FFFF
      {"\"ok\xE2\x82\"", "invalid unicode code point at line 1 column 4"},        // cut short
      // With escapes the closing quote's column goes back by the bytes after the valid start:
      // the quote of "\u00e9<FF>\n" stands at column 11 and two decoded bytes follow the valid
      // start (FF and the line feed), so the column is 9.
      {"\"\\u00e9\xFF\\n\"", "invalid unicode code point at line 1 column 9"},
      {"\"\xFF\\u00e9\\u00e9\\u00e9\"", "invalid unicode code point at line 1 column 14"},
      {"\n\"\xFF\\u0041\"", "invalid unicode code point at line 2 column 7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_error(c.doc, Input::kBytes), c.error) << c.doc;
    // Text input skips the check, so the same malformed bytes pass; validity is up to the caller.
    EXPECT_EQ(value_error(c.doc, Input::kText), "ok") << c.doc;
  }
  EXPECT_EQ(value_error("\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", Input::kBytes), "ok");
}

// With a limit of 128, 127 levels pass and the 128th opening bracket is refused before it is
// taken, so the error points at that bracket.
TEST(Reader, NestingLimitCountsEveryLevel) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(value_error(ok), "ok");
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(value_error(deep), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  // Each level is five bytes long, so the 128th brace stands at 127 * 5 + 1 = 636. The objects are
  // never closed, which shows that the limit is reported before the end of input is reached.
  EXPECT_EQ(value_error(objects), "recursion limit exceeded at line 1 column 636");
}

// Skipping is what record readers do with the value of a key they do not know.
std::string skip_error(std::string_view doc) {
  // Byte input is chosen on purpose: it is the kind whose strings are checked when read, so
  // accepting FF shows that skipping leaves that check out.
  JsonReader r(doc, Input::kBytes);
  bool ok = read_json_document(r, [](JsonReader& rr) { return skip_json_value(rr); });
  return ok ? "ok" : r.error().text();
}

// Skipped values still have to be well formed, but some messages differ from those of parse_value:
// "[1,]" gives "expected value" here and "trailing comma" there, both at column 4.
TEST(Reader, SkippingChecksTheGrammarButNotDepthOrUtf8) {
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_EQ(skip_error(deep), "ok");
  std::string deep_objects;
  for (int i = 0; i < 10000; ++i) deep_objects += "{\"k\":";
  // The innermost value holds an out-of-range number, a lone surrogate and an invalid byte. Each
  // would fail when read as a value, but skipping converts and decodes nothing.
  deep_objects += "[1e400, -0, \"\\uDC00\", \"\xFF\"]" + std::string(10000, '}');
  EXPECT_EQ(skip_error(deep_objects), "ok");
  struct Case {
    const char* doc;
    const char* error;
  } cases[] = {
      {"[1,]", "expected value at line 1 column 4"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[[[", "EOF while parsing a list at line 1 column 3"},
      {"{\"a\":{", "EOF while parsing an object at line 1 column 6"},
      {"[\"a", "EOF while parsing a string at line 1 column 3"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[\"\\q\"]", "invalid escape at line 1 column 4"},
      {"[\"\\u12x4\"]", "invalid escape at line 1 column 8"},
      {"[\"a\tb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[1] x", "trailing characters at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(skip_error(c.doc), c.error) << c.doc;
}

// The last value of a repeated key wins, so b is 3 and appears once. The text lists a before b
// although b came first in the input.
TEST(Reader, RepeatedKeysOfAValueReplaceEarlierOnes) {
  auto v = parse_value(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_text(*v), R"({"a":2,"b":3})");
}

}  // namespace
}  // namespace velmora::json
