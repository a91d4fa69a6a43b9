/*
 * Checks that RuntimeOptions means the same as JSON text, as a JSON value and as a C++ record.
 * Text goes through read_text or, nested, through the pipeline reader; values go through the
 * from_value functions. Errors are compared as whole strings, so a change of wording or column
 * fails here, and only the text readers give a position. Several expectations are
 * default_runtime_options() with one member changed.
 */
#include "core/model/runtime_options.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json/parse.h"
#include "core/model/defaults.h"
#include "core/model/pipeline.h"

namespace velmora {
namespace {

std::expected<RuntimeOptions, std::string> read_text(std::string_view doc) {
  json::JsonReader r(doc, json::Input::kText);
  RuntimeOptions out;
  out.cpuLimit = 7;  // the reader starts from the defaults whatever it is handed
  if (!json::read_json_document(r,
                                [&](json::JsonReader& rr) { return read_runtime_options_text(rr, out); })) {
    return std::unexpected(r.error().text());
  }
  return out;
}

std::string outcome(std::string_view doc) {
  auto o = read_text(doc);
  return o ? "ok" : o.error();
}

// Spelled out as literals because later tests use this record as their yardstick; a changed
// default must fail here.
TEST(RuntimeOptions, DefaultRecord) {
  RuntimeOptions d = default_runtime_options();
  EXPECT_EQ(d.processingMode, "auto");
  EXPECT_EQ(d.counterOffset, 0u);
  EXPECT_EQ(d.inputRoot, "");
  EXPECT_EQ(d.priority, "normal");
  EXPECT_EQ(d.watchId, "");
  EXPECT_EQ(d.notificationPolicy, "all");
  EXPECT_EQ(d.cpuThreads, 0u);
  EXPECT_EQ(d.cpuLimit, 100);
  EXPECT_EQ(d.memoryMb, 0u);
  EXPECT_FALSE(d.stopOnError);
  EXPECT_EQ(d.retries, 0);
  EXPECT_TRUE(d.preserveOrientation);
  EXPECT_FALSE(d.preserveColorProfile);
  EXPECT_FALSE(d.copyTimestamps);
  EXPECT_EQ(d.collision, "suffix");
  EXPECT_TRUE(d.createDirectories);
  EXPECT_FALSE(d.preserveFolders);
  EXPECT_EQ(d.metadata, "none");
}

TEST(RuntimeOptions, TextForms) {
  EXPECT_EQ(*read_text("{}"), default_runtime_options());
  EXPECT_EQ(*read_text(" [ ] "), default_runtime_options());
  RuntimeOptions cpu = default_runtime_options();
  cpu.processingMode = "cpu";
  // An array may stop early: the one item sets processingMode, the first member, and the other 17
  // keep their defaults.
  EXPECT_EQ(*read_text(R"(["cpu"])"), cpu);
  RuntimeOptions retries = default_runtime_options();
  retries.retries = 2;
  // An unknown key is skipped with its nested value and may even repeat, unlike a known one.
  EXPECT_EQ(*read_text(R"({"extra":[{"a":[{}]},{"b":null}],"extra":1,"retries":2})"), retries);
  // Keys match by exact case, so this one counts as unknown and changes nothing.
  EXPECT_EQ(*read_text(R"({"ProcessingMode":"cpu"})"), default_runtime_options());
  auto full = read_text(
      R"(["gpu",18446744073709551615,"/in","high","w","none",8,255,1024,true,3,false,true,true,"skip",false,true,"all"])");
  ASSERT_TRUE(full) << full.error();
  // 2^64 - 1, the largest value the member can hold, must not pass through a double on the way,
  // which would round it to 2^64.
  EXPECT_EQ(full->counterOffset, 18446744073709551615u);
  EXPECT_EQ(full->cpuLimit, 255);
  EXPECT_EQ(full->metadata, "all");
  EXPECT_FALSE(full->createDirectories);
}

// A value of the wrong type is reported at its last character. The second cpuLimit key fills
// columns 16 to 25, so the duplicate is reported at its closing quote. In the two full arrays the
// comma after "none" is column 79; column 80 then holds either a nineteenth item, reported as
// trailing characters, or the bracket, reported as a trailing comma.
TEST(RuntimeOptions, TextErrors) {
  struct Case {
    const char* doc;
    const char* error;
  } cases[] = {
      {"5", "invalid type: integer `5`, expected struct RuntimeOptions at line 1 column 1"},
      {"\"auto\"", "invalid type: string \"auto\", expected struct RuntimeOptions at line 1 column 6"},
      {R"({"cpuLimit":50,"cpuLimit":50})", "duplicate field `cpuLimit` at line 1 column 25"},
      {R"({"inputRoot":null})", "invalid type: null, expected a string at line 1 column 17"},
      {R"({"stopOnError":null})", "invalid type: null, expected a boolean at line 1 column 19"},
      {R"({"cpuLimit":256})", "invalid value: integer `256`, expected u8 at line 1 column 15"},
      {R"({"counterOffset":-1})", "invalid value: integer `-1`, expected usize at line 1 column 19"},
      {R"({"memoryMb":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 15"},
      {R"({"cpuThreads":"4"})", "invalid type: string \"4\", expected usize at line 1 column 17"},
      {R"(["a",0,"","","","",0,100,0,false,0,true,false,false,"suffix",true,false,"none","x"])",
       "trailing characters at line 1 column 80"},
      {R"(["a",0,"","","","",0,100,0,false,0,true,false,false,"suffix",true,false,"none",])",
       "trailing comma at line 1 column 80"},
      {R"(["a",null])", "invalid type: null, expected usize at line 1 column 9"},
      {R"({"retries":1,})", "trailing comma at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.doc), c.error) << c.doc;
}

// The base text leaves its object open so that read can append the runtime member and the closing
// brace. It is 106 characters long and `,"runtime":` adds 11, so the runtime value starts at
// column 118 and the repeated key inside it ends at 142.
TEST(RuntimeOptions, InsideAPipeline) {
  std::string base =
      R"({"format":"png","quality":80,"maxWidth":1,"maxHeight":1,"resize":true,"crop":false,"output":"","workers":1)";
  auto read = [&](std::string_view runtime) {
    auto p = read_pipeline_bytes(base + ",\"runtime\":" + std::string(runtime) + "}");
    return p ? (p->runtime ? "options" : "none") : p.error();
  };
  // A null means no options at all, while an empty object yields a record of defaults.
  EXPECT_EQ(read("null"), "none");
  EXPECT_EQ(read("{}"), "options");
  EXPECT_EQ(read("5"), "invalid type: integer `5`, expected struct RuntimeOptions at line 1 column 118");
  EXPECT_EQ(read(R"({"cpuLimit":50,"cpuLimit":1})"), "duplicate field `cpuLimit` at line 1 column 142");
}

TEST(RuntimeOptions, WrittenFormsAndRoundTrips) {
  RuntimeOptions o;
  std::string text;
  json::JsonWriter w(text);
  write_runtime_options_json(w, o);
  EXPECT_EQ(text,
            R"({"processingMode":"auto","counterOffset":0,"inputRoot":"","priority":"normal","watchId":"",)"
            R"("notificationPolicy":"all","cpuThreads":0,"cpuLimit":100,"memoryMb":0,"stopOnError":false,)"
            R"("retries":0,"preserveOrientation":true,"preserveColorProfile":false,"copyTimestamps":false,)"
            R"("collision":"suffix","createDirectories":true,"preserveFolders":false,"metadata":"none"})");
  EXPECT_EQ(*read_text(text), o);
  // The value form sorts its keys, so this text differs from the writer's though both carry the
  // same 18 members.
  EXPECT_EQ(
      json::to_text(runtime_options_to_value(o)),
      R"({"collision":"suffix","copyTimestamps":false,"counterOffset":0,"cpuLimit":100,"cpuThreads":0,)"
      R"("createDirectories":true,"inputRoot":"","memoryMb":0,"metadata":"none","notificationPolicy":"all",)"
      R"("preserveColorProfile":false,"preserveFolders":false,"preserveOrientation":true,"priority":"normal",)"
      R"("processingMode":"auto","retries":0,"stopOnError":false,"watchId":""})");
  o.watchId = "folder\\1";
  o.memoryMb = 18446744073709551615u;
  o.retries = 255;
  o.copyTimestamps = true;
  auto back = runtime_options_from_value(runtime_options_to_value(o));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, o);
}

TEST(RuntimeOptions, FromValues) {
  auto read = [](std::string_view doc) {
    auto v = json::parse_value(doc);
    EXPECT_TRUE(v);
    auto o = runtime_options_from_value_ref(*v);
    return o ? "ok" : o.error();
  };
  EXPECT_EQ(read("{}"), "ok");
  EXPECT_EQ(read("[]"), "ok");
  EXPECT_EQ(read("null"), "invalid type: null, expected struct RuntimeOptions");
  EXPECT_EQ(read(R"({"cpuLimit":500})"), "invalid value: integer `500`, expected u8");
  // Both members are bad; the error names collision, which sorts before retries though the text
  // has it second.
  EXPECT_EQ(read(R"({"retries":-1,"collision":5})"), "invalid type: integer `5`, expected a string");
  // Nineteen items for 18 members: the value form reports the length where the text form reports
  // trailing characters.
  EXPECT_EQ(read(R"(["a",0,"","","","",0,100,0,false,0,true,false,false,"suffix",true,false,"none","x"])"),
            "invalid length 19, expected fewer elements in array");
  // Preferences handed over whole: their own keys are ignored.
  auto v = json::parse_value(R"({"schemaVersion":1,"language":"pl","cpuLimit":80,"collision":"skip"})");
  // The owned form may move strings out, so v is not read again.
  auto o = runtime_options_from_value(std::move(*v));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->cpuLimit, 80);
  EXPECT_EQ(o->collision, "skip");
  json::Array items{json::Value("cpu"), json::Value(5)};
  auto from_array = runtime_options_from_array_value(std::move(items));
  ASSERT_TRUE(from_array);
  EXPECT_EQ(from_array->counterOffset, 5u);
}

}  // namespace
}  // namespace velmora
