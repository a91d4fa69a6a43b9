/*
 * Checks that the processing document of a job is read and written exactly, down to the wording
 * and column of each expected error. One route goes from JSON text straight to the structure, the
 * other through a parsed JSON value. The tests hold both to the same members and defaults, and pin
 * where they differ: positions in errors, key order and float digits. Small builders make the
 * documents from one list of required members or one list of array values, so several expected
 * columns depend on the exact length of those lists. The later tests write a structure, read it
 * back by each route and compare structure and text. The tests share no mutable state and may run
 * in any order.
 */
#include "core/model/pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/json/parse.h"

namespace velmora {
namespace {

// The eight required members without braces, so that more members can be appended. The text is 114
// bytes long, 116 with braces, and columns such as 118 for the "x" after a closing brace and a
// space follow from that; changing a value here moves them.
constexpr std::string_view kRequired =
    R"("format":"png","quality":80,"maxWidth":1920,"maxHeight":1080,"resize":true,"crop":false,"output":"out","workers":2)";

// Takes further members without a leading comma. The comma is added when there is something to
// append, because a comma before the closing brace would itself be an error.
std::string with_required(std::string_view extra) {
  std::string doc = "{";
  doc.append(kRequired);
  if (!extra.empty()) doc.append(",").append(extra);
  return doc + "}";
}

// Folds success and failure into one string, so a table row can be checked with a single
// comparison and an unexpected success shows up as "ok" in the failure message.
std::string bytes_outcome(std::string_view doc) {
  auto p = read_pipeline_bytes(doc);
  return p ? "ok" : p.error();
}

// For documents that must be accepted. A refusal is reported with the document and the reason, and
// a default Pipeline is returned so that the calling test goes on to its other checks.
Pipeline read_ok(std::string_view doc) {
  auto p = read_pipeline_bytes(doc);
  EXPECT_TRUE(p) << doc << ": " << (p ? "" : p.error());
  return p ? *p : Pipeline{};
}

// The writer puts its text into the string it was given, so out has to outlive w and is declared
// first.
std::string text_of(const Pipeline& p) {
  std::string out;
  json::JsonWriter w(out);
  write_pipeline_text(w, p);
  return out;
}

// The 46 values of a pipeline in field order, for the array form.
std::vector<std::string> array_values() {
  // The position in this list is the field index. The first eight values equal those of kRequired,
  // which lets the two forms be compared. Index 13 (one operation), 14 (rotation 90) and 15
  // (brightness -5) differ from the defaults, so a test can tell a value that was read from one
  // that was filled in.
  return {R"("png")",      "80",    "1920",  "1080",  "true",  "false",       R"("out")", "2",
          "false",         "false", "true",  "false", "false", R"(["crop"])", "90",       "-5",
          "0.0",           "0.0",   R"("")", "0.5",   R"("")", R"("")",       "0",        "[]",
          "1.0",           "1.0",   "0.15",  "false", R"("")", "1.0",         "1.0",      "0.1",
          "0.5",           "1.0",   "0.5",   "0.5",   "false", "false",       "false",    R"("contain")",
          R"("lanczos3")", "1.0",   "0.0",   "0.0",   "1",     "null"};
}

// Builds an array from the first n values. Unlike with_required, extra is pasted in unchanged
// before the closing bracket and must bring its own comma, which also makes a bare trailing comma
// possible.
std::string array_of(std::size_t n, std::string_view extra = "") {
  auto values = array_values();
  std::string doc = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) doc += ",";
    // Past the 46 known values a plain 0 is used, so array_of(47) is well-formed JSON with one
    // element too many.
    doc += i < values.size() ? values[i] : std::string("0");
  }
  doc.append(extra);
  return doc + "]";
}

TEST(PipelineText, ErrorsAndPositions) {
  // Number rows depend on how the token is classed. A fraction or exponent makes it floating
  // point, so 1.0 and 1e2 are refused for an integer field although their values are whole. The
  // same happens to -0, and to 18446744073709551616, which is one above the largest 64-bit
  // unsigned integer.
  struct Case {
    std::string doc;
    // The array rows cover both ends of the length. Fewer than 8 elements is an invalid length
    // reported at the closing bracket. After all 46, another value gives "trailing characters" and
    // a bare comma "trailing comma", both at column 218, the byte after that comma.
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"5", "invalid type: integer `5`, expected struct Pipeline at line 1 column 1"},
      {"null", "invalid type: null, expected struct Pipeline at line 1 column 4"},
      {"\"png\"", "invalid type: string \"png\", expected struct Pipeline at line 1 column 5"},
      {"{}", "missing field `format` at line 1 column 2"},
      {with_required("") + " x", "trailing characters at line 1 column 118"},
      {with_required("") + " {}", "trailing characters at line 1 column 118"},
      {R"({"quality":255})", "missing field `format` at line 1 column 15"},
      {R"({"quality":"high"})", "invalid type: string \"high\", expected u8 at line 1 column 17"},
      {R"({"quality":256})", "invalid value: integer `256`, expected u8 at line 1 column 14"},
      {R"({"quality":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 13"},
      {R"({"quality":82.5})", "invalid type: floating point `82.5`, expected u8 at line 1 column 15"},
      {R"({"quality":1.0})", "invalid type: floating point `1.0`, expected u8 at line 1 column 14"},
      {R"({"quality":1e2})", "invalid type: floating point `100.0`, expected u8 at line 1 column 14"},
      {R"({"brightness":-0})", "invalid type: floating point `-0.0`, expected i32 at line 1 column 16"},
      {R"({"brightness":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 24"},
      {R"({"targetBytes":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 35"},
      {R"({"targetBytes":1e20})", "invalid type: floating point `1e+20`, expected u64 at line 1 column 19"},
      {R"({"workers":-3})", "invalid value: integer `-3`, expected usize at line 1 column 13"},
      {R"({"rotation":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 17"},
      {R"({"maxWidth":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
      {R"({"contrast":1e400})", "number out of range at line 1 column 17"},
      {R"({"contrast":"5"})", "invalid type: string \"5\", expected f32 at line 1 column 15"},
      {R"({"contrast":null})", "invalid type: null, expected f32 at line 1 column 16"},
      {R"({"quality":01})", "invalid number at line 1 column 13"},
      {R"({"quality":+1})", "expected value at line 1 column 12"},
      {R"({"resize":True})", "expected value at line 1 column 11"},
      {R"({"resize":tru})", "expected ident at line 1 column 14"},
      {R"({"resize":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 16"},
      {R"({"overwrite":null})", "invalid type: null, expected a boolean at line 1 column 17"},
      {R"({"quality":{}})", "invalid type: map, expected u8 at line 1 column 11"},
      {R"({"quality":[1]})", "invalid type: sequence, expected u8 at line 1 column 11"},
      {R"({"format":null})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"operationOrder":"crop"})",
       "invalid type: string \"crop\", expected a sequence at line 1 column 24"},
      {R"({"operationOrder":["crop",null]})", "invalid type: null, expected a string at line 1 column 30"},
      {R"({"format":"png",})", "trailing comma at line 1 column 17"},
      {R"({"format" "png"})", "expected `:` at line 1 column 11"},
      {R"({format:1})", "key must be a string at line 1 column 2"},
      {R"({"format":"png" "quality":1})", "expected `,` or `}` at line 1 column 17"},
      {R"({"format":"png")", "EOF while parsing an object at line 1 column 15"},
      {R"({"format":"png","format":"jpeg"})", "duplicate field `format` at line 1 column 24"},
      {R"({"format":"png","format" :"jpeg"})", "duplicate field `format` at line 1 column 25"},
      {R"({"format":"png","format":5})", "duplicate field `format` at line 1 column 24"},
      {R"({"\u0066ormat":"png","format":"png"})", "duplicate field `format` at line 1 column 29"},
      {R"({"runtime":null,"runtime":null})", "duplicate field `runtime` at line 1 column 25"},
      {"{\"format\":\"p\tg\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {"{\"format\":\"p\ng\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"format":"\x"})", "invalid escape at line 1 column 13"},
      {R"({"format":"\uD800"})", "unexpected end of hex escape at line 1 column 18"},
      {R"({"format":"\uDC00"})", "lone leading surrogate in hex escape at line 1 column 17"},
      {"{\"format\":\"p\xFFg\"}", "invalid unicode code point at line 1 column 13"},
      {"{\n  \"quality\": 300\n}", "invalid value: integer `300`, expected u8 at line 2 column 16"},
      {R"({"runtime":nul})", "expected ident at line 1 column 15"},
      {R"({"runtime":5})", "invalid type: integer `5`, expected struct RuntimeOptions at line 1 column 12"},
      {R"({"extra":[1,]})", "expected value at line 1 column 13"},
      {"[]", "invalid length 0, expected struct Pipeline with 46 elements at line 1 column 2"},
      {R"(["png",80])", "invalid length 2, expected struct Pipeline with 46 elements at line 1 column 10"},
      {array_of(7), "invalid length 7, expected struct Pipeline with 46 elements at line 1 column 37"},
      {array_of(8, ",null"), "invalid type: null, expected a boolean at line 1 column 43"},
      {array_of(46, ",1"), "trailing characters at line 1 column 218"},
      {array_of(46, ","), "trailing comma at line 1 column 218"},
      {"[\"png\",80", "EOF while parsing a list at line 1 column 9"},
  };
  // The document is printed on failure, because the rows have no other label.
  for (const auto& c : cases) EXPECT_EQ(bytes_outcome(c.doc), c.error) << c.doc;
}

TEST(PipelineText, RequiredMembersOnlyGiveEveryDefault) {
  Pipeline p = read_ok(with_required(""));
  EXPECT_EQ(p.format, "png");
  EXPECT_EQ(p.quality, 80);
  EXPECT_EQ(p.maxWidth, 1920u);
  EXPECT_EQ(p.maxHeight, 1080u);
  EXPECT_TRUE(p.resize);
  EXPECT_FALSE(p.crop);
  EXPECT_EQ(p.output, "out");
  EXPECT_EQ(p.workers, 2u);
  EXPECT_TRUE(p.convert);
  // Joined with "or", so one member that is wrongly true fails the line; the message does not tell
  // which one.
  EXPECT_FALSE(p.overwrite || p.deleteOriginal || p.losslessOptimize || p.stripMetadata || p.aiMarker ||
               p.flipHorizontal || p.flipVertical || p.allowUpscale);
  EXPECT_EQ(p.sharpenThreshold, 1);
  EXPECT_EQ(p.watermarkOpacity, 0.5f);
  // The expected value needs the f suffix: 0.15 has no exact binary form, and the double 0.15
  // would not compare equal to the stored float.
  EXPECT_EQ(p.watermarkScale, 0.15f);
  EXPECT_EQ(p.aiScale, 0.1f);
  EXPECT_EQ(p.aiOpacity, 0.5f);
  EXPECT_EQ(p.cropX, 0.5f);
  EXPECT_EQ(p.cropY, 0.5f);
  EXPECT_EQ(p.watermarkX, 1.0f);
  EXPECT_EQ(p.aiY, 1.0f);
  EXPECT_EQ(p.cropRatio, 1.0f);
  EXPECT_EQ(p.gamma, 1.0f);
  // Negative zero compares equal to zero, so an equality check would miss a wrong sign that the
  // writer would then show as -0.0.
  EXPECT_FALSE(std::signbit(p.contrast) || std::signbit(p.saturation) || std::signbit(p.exposure));
  EXPECT_EQ(p.operationOrder,
            (std::vector<std::string>{"crop", "resize", "rotate", "color", "sharpen", "watermark"}));
  EXPECT_EQ(p.resizeFit, "contain");
  EXPECT_EQ(p.interpolation, "lanczos3");
  EXPECT_TRUE(p.outputFormats.empty());
  EXPECT_EQ(p.rotation, 0);
  EXPECT_EQ(p.targetBytes, 0u);
  EXPECT_EQ(p.watermarkPath, "");
  EXPECT_FALSE(p.runtime.has_value());
  // Compares the whole structure, which also covers members without a line of their own above.
  // Members not named here take their initialisers; crop is left out because its required value,
  // false, is the same as its initialiser. Designated initialisers must follow declaration order.
  Pipeline built{.format = "png",
                 .quality = 80,
                 .maxWidth = 1920,
                 .maxHeight = 1080,
                 .resize = true,
                 .output = "out",
                 .workers = 2};
  EXPECT_EQ(p, built);
}

TEST(PipelineText, KeysAreExactOrderFreeAndUnknownOnesAreSkipped) {
  Pipeline base = read_ok(with_required(""));
  // Reversed member order, unknown members of every shape, a key spelt with an escape.
  Pipeline p =
      read_ok(R"({ "workers" : 2, "output":"out", "crop":false, "width":[{"a":[1,{}]}], "height":{"x":null},)"
              R"( "resize":true, "Quality":"x", "m\u0061xHeight":1080, "maxWidth":1920, "max_width":-1,)"
              R"( "quality":80, "format":"png", "runtime":null })");
  // Whole-structure equality shows that the unknown members, including the near misses Quality and
  // max_width, changed nothing, that the escaped key reached maxHeight, and that a null runtime
  // equals an absent one.
  EXPECT_EQ(p, base);
  // Quality is skipped as unknown, so every required member is missing; the one reported is
  // format, the first in declaration order.
  EXPECT_EQ(bytes_outcome(R"({"Quality":80})"), "missing field `format` at line 1 column 14");
  std::string without_quality = with_required("");
  // Replaces the one opening quote by a quote and Q, turning the key into Qquality. The document
  // grows from 116 to 117 bytes, and the missing field is reported at the closing brace in column
  // 117.
  without_quality.replace(without_quality.find("\"quality\""), 1, "\"Q");
  EXPECT_EQ(bytes_outcome(without_quality), "missing field `quality` at line 1 column 117");
  EXPECT_EQ(pipeline_field_index("maxWidth"), 2u);
  EXPECT_EQ(pipeline_field_index("runtime"), 45u);
  EXPECT_EQ(pipeline_field_index("MaxWidth"), std::nullopt);
  EXPECT_EQ(pipeline_field_index("maxWidth "), std::nullopt);
}

TEST(PipelineText, FieldValues) {
  Pipeline p = read_ok(with_required(
      R"("contrast":5,"sharpen":-2,"gamma":1e39,"saturation":-0,"brightness":-2147483648,"sharpenThreshold":2147483647,)"
      R"("targetBytes":18446744073709551615,"operationOrder":[],"outputFormats":["webp","webp","png"],)"
      R"("filename":"{counter}_\u00e9\uD83D\uDE00","runtime":{"cpuLimit":50})"));
  EXPECT_EQ(p.contrast, 5.0f);
  EXPECT_EQ(p.sharpen, -2.0f);
  // 1e39 fits a double but exceeds the largest float, about 3.4e38, so narrowing gives infinity.
  // That differs from 1e400 in the error table, which is already out of range for a double and is
  // refused.
  EXPECT_EQ(p.gamma, std::numeric_limits<float>::infinity());
  // The token -0 is accepted by a float field and keeps its sign, while the same token is refused
  // for the integer field brightness.
  EXPECT_TRUE(std::signbit(p.saturation));
  EXPECT_EQ(p.brightness, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(p.sharpenThreshold, std::numeric_limits<std::int32_t>::max());
  // The largest unsigned 64-bit value must arrive exactly; a detour through a double would round
  // it to 18446744073709551616.
  EXPECT_EQ(p.targetBytes, std::numeric_limits<std::uint64_t>::max());
  // An empty list that is present stays empty. The default order stands in for an absent member,
  // not for an empty one.
  EXPECT_TRUE(p.operationOrder.empty());
  // Lists keep their order and their repeated entries.
  EXPECT_EQ(p.outputFormats, (std::vector<std::string>{"webp", "webp", "png"}));
  EXPECT_EQ(p.filename, "{counter}_\xC3\xA9\xF0\x9F\x98\x80");
  ASSERT_TRUE(p.runtime.has_value());
  // Starts from the defaults and changes one member, so the comparison also shows that the absent
  // runtime members were filled in.
  RuntimeOptions expected;
  expected.cpuLimit = 50;
  EXPECT_EQ(*p.runtime, expected);
}

TEST(PipelineText, ArrayForm) {
  Pipeline eight = read_ok(array_of(8));
  // The array with just the required elements must equal the object with just the required
  // members, so both forms fill in the same defaults.
  EXPECT_EQ(eight, read_ok(with_required("")));
  Pipeline full = read_ok(array_of(46));
  EXPECT_EQ(full.operationOrder, std::vector<std::string>{"crop"});
  EXPECT_EQ(full.rotation, 90);
  EXPECT_EQ(full.brightness, -5);
  EXPECT_FALSE(full.runtime.has_value());
  // Twenty elements end at index 19, watermarkOpacity. Rotation, at index 14, therefore comes from
  // the array, and interpolation, at index 40, from its default.
  Pipeline twenty = read_ok(array_of(20));
  EXPECT_EQ(twenty.rotation, 90);
  EXPECT_EQ(twenty.interpolation, "lanczos3");
}

// A parsed object is walked in ascending key order, not in document order, which decides the error
// reported when several members are wrong: with format 5 and aiX true, aiX is reported first. An
// array that is too long also has its own message here, giving the length found, and the type of
// the surplus element does not matter.
TEST(PipelineValue, ErrorsCarryNoPositionAndFollowKeyOrder) {
  struct Case {
    std::string doc;
    const char* error;
  } cases[] = {
      {"null", "invalid type: null, expected struct Pipeline"},
      {"\"png\"", "invalid type: string \"png\", expected struct Pipeline"},
      {"{}", "missing field `format`"},
      {R"({"quality":256})", "invalid value: integer `256`, expected u8"},
      {R"({"quality":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"quality":80.5})", "invalid type: floating point `80.5`, expected u8"},
      {R"({"quality":80.0})", "invalid type: floating point `80.0`, expected u8"},
      {R"({"contrast":null})", "invalid type: null, expected f32"},
      {R"({"contrast":"1"})", "invalid type: string \"1\", expected f32"},
      {R"({"maxWidth":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"rotation":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"brightness":3000000000})", "invalid value: integer `3000000000`, expected i32"},
      {R"({"workers":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"watermarkPath":null})", "invalid type: null, expected a string"},
      {R"({"resize":null})", "invalid type: null, expected a boolean"},
      {R"({"runtime":5})", "invalid type: integer `5`, expected struct RuntimeOptions"},
      {R"({"runtime":{"cpuLimit":500}})", "invalid value: integer `500`, expected u8"},
      {R"({"operationOrder":{}})", "invalid type: map, expected a sequence"},
      {R"({"operationOrder":["crop",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"format":true,"maxWidth":1})", "invalid type: boolean `true`, expected a string"},
      {R"({"format":5,"aiX":true})", "invalid type: boolean `true`, expected f32"},
      {R"({"workers":"x","format":"png","aiMarker":1})", "invalid type: integer `1`, expected a boolean"},
      {"[]", "invalid length 0, expected struct Pipeline with 46 elements"},
      {array_of(7), "invalid length 7, expected struct Pipeline with 46 elements"},
      {array_of(8, ",null"), "invalid type: null, expected a boolean"},
      {array_of(47), "invalid length 47, expected fewer elements in array"},
      {array_of(46, ",{\"x\":1}"), "invalid length 47, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto v = json::parse_value(c.doc);
    ASSERT_TRUE(v) << c.doc;
    // The borrowing reader has to run first, because the owning one below may move strings and
    // lists out of the same value. Both must give identical error text.
    auto borrowed = pipeline_from_value_ref(*v);
    EXPECT_EQ(borrowed ? "ok" : borrowed.error(), c.error) << c.doc;
    auto owned = pipeline_from_value(std::move(*v));
    EXPECT_EQ(owned ? "ok" : owned.error(), c.error) << c.doc;
  }
}

TEST(PipelineValue, AcceptedValues) {
  // Goes through the parsed value and the owning reader, unlike read_ok, which reads the bytes
  // directly; comparing the results of the two compares the routes.
  auto read = [](std::string_view doc) {
    auto v = json::parse_value(doc);
    EXPECT_TRUE(v);
    auto p = pipeline_from_value(std::move(*v));
    EXPECT_TRUE(p) << doc << ": " << (p ? "" : p.error());
    return p ? *p : Pipeline{};
  };
  Pipeline base = read(with_required(""));
  EXPECT_EQ(base, read_ok(with_required("")));
  EXPECT_EQ(read(array_of(8)), base);
  EXPECT_EQ(read(with_required(R"("runtime":null,"width":1,"Format":"x")")), base);
  Pipeline p = read(with_required(
      R"("contrast":10,"brightness":-100,"maxWidth":4294967295,"targetBytes":18446744073709551615,)"
      R"("watermarkScale":0.15000000596046448,"operationOrder":[],"runtime":["cpu"])"));
  // An integer in the JSON value is accepted for a float field, as in the text form.
  EXPECT_EQ(p.contrast, 10.0f);
  EXPECT_EQ(p.brightness, -100);
  EXPECT_EQ(p.maxWidth, 4294967295u);
  EXPECT_EQ(p.targetBytes, 18446744073709551615u);
  // 0.15000000596046448 is 0.15f widened to a double, the form in which the value route stores it.
  // Narrowing must give back the same float, or stored pipelines would change when read.
  EXPECT_EQ(p.watermarkScale, 0.15f);
  EXPECT_TRUE(p.operationOrder.empty());
  ASSERT_TRUE(p.runtime);
  // The runtime options have an array form too, and its first element is the processing mode.
  EXPECT_EQ(p.runtime->processingMode, "cpu");
  // The default watch folder's pipeline.
  json::Object o;
  o.insert("format", "webp");
  o.insert("quality", 82);
  o.insert("maxWidth", 1920);
  o.insert("maxHeight", 1920);
  o.insert("resize", true);
  o.insert("crop", false);
  o.insert("workers", 0);
  o.insert("output", "");
  // Zero workers and an empty output are accepted: required means that the member is present with
  // the right type, not that it holds a useful value.
  EXPECT_TRUE(pipeline_from_value(json::Value(std::move(o))));
}

TEST(PipelineValue, ArgumentOfAPageCommand) {
  auto args = [](std::string_view doc) {
    auto v = json::parse_value(doc);
    EXPECT_TRUE(v);
    return *v;
  };
  // The command name plays no part in reading the pipeline here; it shows up in the rejection
  // text.
  auto outcome = [](const json::Value& a, std::string_view command) {
    auto p = pipeline_argument(a, command);
    return p ? "ok" : p.error();
  };
  EXPECT_EQ(outcome(args(R"({"pipeline":{}})"), "estimate_image"),
            "invalid args `pipeline` for command `estimate_image`: missing field `format`");
  // An absent member and a null one have different reasons. The absent case names the command a
  // second time and speaks of a missing key, while null reaches the pipeline reader and fails
  // there as a wrong type.
  EXPECT_EQ(outcome(args(R"({"paths":[]})"), "process_images"),
            "invalid args `pipeline` for command `process_images`: command process_images missing required "
            "key pipeline");
  EXPECT_EQ(
      outcome(args(R"({"pipeline":null})"), "compare_image"),
      "invalid args `pipeline` for command `compare_image`: invalid type: null, expected struct Pipeline");
  EXPECT_EQ(outcome(args("{\"pipeline\":" + with_required("") + "}"), "create_history"), "ok");
}

TEST(PipelineWrite, MemberOrderOfBothRoutes) {
  Pipeline p = read_ok(with_required(""));
  std::string text = text_of(p);
  EXPECT_TRUE(text.starts_with(R"({"format":"png","quality":80,"maxWidth":1920,)")) << text;
  EXPECT_TRUE(text.ends_with(R"(,"sharpenThreshold":1,"runtime":null})")) << text;
  std::string value = json::to_text(pipeline_to_value(p));
  EXPECT_TRUE(value.starts_with(R"({"aiMarker":false,)")) << value;
  EXPECT_TRUE(value.ends_with(R"(,"workers":2})")) << value;
  // In the value form runtime stands between rotation and saturation by key order, whereas the
  // text form has it last. The zero is written as 0.0, so it remains a floating-point token.
  EXPECT_NE(value.find(R"("rotation":0,"runtime":null,"saturation":0.0)"), std::string::npos) << value;

  auto v = pipeline_to_value(p);
  std::vector<std::string> keys;
  // Takes the keys from the object itself, so the order is checked in the value and not just in
  // its printed text. A key that is the start of another comes first, as crop before cropRatio.
  for (const auto& [key, item] : v.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"aiMarker",
                                            "aiMarkerPath",
                                            "aiOpacity",
                                            "aiScale",
                                            "aiX",
                                            "aiY",
                                            "allowUpscale",
                                            "brightness",
                                            "contrast",
                                            "convert",
                                            "crop",
                                            "cropRatio",
                                            "cropX",
                                            "cropY",
                                            "deleteOriginal",
                                            "exposure",
                                            "filename",
                                            "flipHorizontal",
                                            "flipVertical",
                                            "format",
                                            "gamma",
                                            "interpolation",
                                            "losslessOptimize",
                                            "maxHeight",
                                            "maxWidth",
                                            "operationOrder",
                                            "output",
                                            "outputFormats",
                                            "overwrite",
                                            "presetName",
                                            "quality",
                                            "resize",
                                            "resizeFit",
                                            "rotation",
                                            "runtime",
                                            "saturation",
                                            "sharpen",
                                            "sharpenThreshold",
                                            "stripMetadata",
                                            "targetBytes",
                                            "watermarkOpacity",
                                            "watermarkPath",
                                            "watermarkScale",
                                            "watermarkX",
                                            "watermarkY",
                                            "workers"}));
  // Pins the complete text, so adding, renaming or moving a member, or changing a default, has to
  // be matched here.
  EXPECT_EQ(
      text,
      R"({"format":"png","quality":80,"maxWidth":1920,"maxHeight":1080,"resize":true,"crop":false,)"
      R"("output":"out","workers":2,"overwrite":false,"deleteOriginal":false,"convert":true,)"
      R"("losslessOptimize":false,"stripMetadata":false,)"
      R"("operationOrder":["crop","resize","rotate","color","sharpen","watermark"],"rotation":0,)"
      R"("brightness":0,"contrast":0.0,"sharpen":0.0,"watermarkPath":"","watermarkOpacity":0.5,)"
      R"("filename":"","presetName":"","targetBytes":0,"outputFormats":[],"watermarkX":1.0,)"
      R"("watermarkY":1.0,"watermarkScale":0.15,"aiMarker":false,"aiMarkerPath":"","aiX":1.0,"aiY":1.0,)"
      R"("aiScale":0.1,"aiOpacity":0.5,"cropRatio":1.0,"cropX":0.5,"cropY":0.5,"flipHorizontal":false,)"
      R"("flipVertical":false,"allowUpscale":false,"resizeFit":"contain","interpolation":"lanczos3",)"
      R"("gamma":1.0,"saturation":0.0,"exposure":0.0,"sharpenThreshold":1,"runtime":null})");
}

// The text route prints the shortest digits that identify the 32-bit float, the value route those
// of the same number widened to 64 bits. So 0.7f gives 0.7 and 0.699999988079071. 123456789 is
// held as the float 123456792; its short form is padded to 123456790.0, while the wide form shows
// 123456792.0.
TEST(PipelineWrite, FloatsOnBothRoutes) {
  struct Case {
    float v;
    // The switch to exponent form also differs between the routes: 1e13f is 1e+13 here but
    // 9999999827968.0 as a value, and 0.00001f is plain here but 9.999999747378752e-6 as a value.
    const char* text;
    const char* value;
  } cases[] = {
      {0.0f, "0.0", "0.0"},
      {-0.0f, "-0.0", "-0.0"},
      {1.0f, "1.0", "1.0"},
      {0.5f, "0.5", "0.5"},
      {-2.5f, "-2.5", "-2.5"},
      {0.15f, "0.15", "0.15000000596046448"},
      {0.7f, "0.7", "0.699999988079071"},
      {0.01f, "0.01", "0.009999999776482582"},
      {12.34f, "12.34", "12.34000015258789"},
      {123456789.0f, "123456790.0", "123456792.0"},
      {0.00001f, "0.00001", "9.999999747378752e-6"},
      {0.000001f, "0.000001", "9.999999974752427e-7"},
      {0.0000001f, "1e-7", "1.0000000116860974e-7"},
      {1e12f, "1000000000000.0", "999999995904.0"},
      {1e13f, "1e+13", "9999999827968.0"},
      {std::numeric_limits<float>::max(), "3.4028235e+38", "3.4028234663852886e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45", "1.401298464324817e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "null", "null"},
      {std::numeric_limits<float>::infinity(), "null", "null"},
      {-std::numeric_limits<float>::infinity(), "null", "null"},
  };
  for (const auto& c : cases) {
    Pipeline p;
    // Contrast stands in for the float members. It is followed by another member in both key
    // orders, so the searches below can include the comma; without it, an expected 0.0 would also
    // match the start of 0.009999999776482582.
    p.contrast = c.v;
    std::string text = text_of(p);
    EXPECT_NE(text.find(std::string("\"contrast\":") + c.text + ","), std::string::npos)
        << c.text << " in " << text;
    std::string value = json::to_text(pipeline_to_value(p));
    EXPECT_NE(value.find(std::string("\"contrast\":") + c.value + ","), std::string::npos)
        << c.value << " in " << value;
  }
}

TEST(PipelineWrite, StringsAndIntegers) {
  Pipeline p;
  p.output = "C:\\Users\\ana\\out";
  p.filename = "a\tb\x01\x1f/\x7F\xC3\xA9";
  p.brightness = -5;
  // Replaces the default order by an empty list, which must be written as [] so that reading it
  // back does not restore the default.
  p.operationOrder = {};
  std::string text = text_of(p);
  EXPECT_NE(text.find(R"("output":"C:\\Users\\ana\\out")"), std::string::npos) << text;
  EXPECT_NE(text.find("\"filename\":\"a\\tb\\u0001\\u001f/\x7F\xC3\xA9\""), std::string::npos) << text;
  EXPECT_NE(text.find(R"("brightness":-5,)"), std::string::npos);
  EXPECT_NE(text.find(R"("operationOrder":[],)"), std::string::npos);
  EXPECT_NE(text.find(R"("targetBytes":0,)"), std::string::npos);
  EXPECT_NE(text.find(R"("format":"",)"), std::string::npos);
  EXPECT_NE(json::to_text(pipeline_to_value(p)).find(R"("brightness":-5,)"), std::string::npos);
}

// Fills members with extreme but finite values: the largest unsigned integers, the smallest signed
// one, the largest float and the smallest denormal. Infinity and NaN are left out because they are
// written as null, which a float member refuses.
Pipeline rich_pipeline() {
  Pipeline p;
  p.format = "webp";
  p.quality = 255;
  p.maxWidth = 4294967295u;
  p.output = "/out/\xC5\xBC\"q\"\n";
  p.workers = 18446744073709551615u;
  p.operationOrder = {"resize", "crop", "convert"};
  p.outputFormats = {"png", "jpeg"};
  p.rotation = 65535;
  // Written as a subtraction because 2147483648 does not fit an int, so negating that literal
  // would give a wider type.
  p.brightness = -2147483647 - 1;
  p.contrast = -0.0f;
  p.watermarkScale = 0.15f;
  p.aiOpacity = 0.7f;
  p.gamma = 3.4028235e38f;
  p.exposure = 1e-45f;
  p.targetBytes = 123;
  RuntimeOptions r;
  r.processingMode = "cpu";
  r.counterOffset = 7;
  r.watchId = "w-1";
  r.cpuLimit = 255;
  r.memoryMb = 18446744073709551615u;
  r.preserveOrientation = false;
  r.metadata = "all";
  p.runtime = r;
  return p;
}

// Three inputs go through both routes: untouched defaults with empty strings, an ordinary
// document, and the extreme values of rich_pipeline.
TEST(PipelineWrite, RoundTripsOnBothRoutes) {
  for (const Pipeline& p : {Pipeline{}, read_ok(with_required("")), rich_pipeline()}) {
    std::string text = text_of(p);
    Pipeline back = read_ok(text);
    EXPECT_EQ(back, p);
    // Equality of the structures cannot see the sign of a zero, such as the contrast of -0.0 in
    // rich_pipeline; comparing the texts does.
    EXPECT_EQ(text_of(back), text);

    json::Value value = pipeline_to_value(p);
    // Borrows, because value is still needed for the comparison and the storing step below.
    auto from_value = pipeline_from_value_ref(value);
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, p);
    EXPECT_EQ(pipeline_to_value(*from_value), value);
    // Stored as text and parsed back, as the history does.
    auto stored = json::parse_value(json::to_text(value));
    ASSERT_TRUE(stored);
    auto reread = pipeline_from_value(std::move(*stored));
    ASSERT_TRUE(reread);
    // The stored form has sorted keys and 64-bit digits, yet the text written after reading it
    // must match the first one byte for byte: the floats narrow to the same values and declaration
    // order returns.
    EXPECT_EQ(text_of(*reread), text);
  }
}

TEST(PipelineWrite, NonFiniteFloatIsStoredAsNullAndDoesNotReadBack) {
  // 1e39 is accepted and held as infinity, which is how a non-finite float can get into a pipeline
  // from a readable document.
  Pipeline p = read_ok(with_required(R"("contrast":1e39)"));
  json::Value value = pipeline_to_value(p);
  // Checked before the next line, which hands the value over to the reader.
  EXPECT_TRUE(value.find("contrast")->is_null());
  EXPECT_EQ(pipeline_from_value(std::move(value)).error(), "invalid type: null, expected f32");
  // The text route writes null too; its reader stops at the null's last byte.
  std::string text = text_of(p);
  // The offset found is zero-based and the column one-based, so offset plus length is the column
  // of the last byte. The searched text has 15 bytes: found at offset 10, it would end in column
  // 25.
  std::size_t column = text.find(R"("contrast":null)") + std::string_view(R"("contrast":null)").size();
  EXPECT_EQ(bytes_outcome(text),
            "invalid type: null, expected f32 at line 1 column " + std::to_string(column));
}

}  // namespace
}  // namespace velmora
