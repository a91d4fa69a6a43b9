/*
 * Pins the exact JSON text of the page records and the exact error texts of the image details
 * reader. Image details are tested in both directions: written, read back, read in unusual but
 * valid forms, and refused with message and column. Imported images and comparison results are
 * only written. Small helpers build the inputs, so the expected columns depend on the length of
 * their fixed text.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/model/comparison_result.h"
#include "core/model/image_details.h"
#include "core/model/imported_image.h"

namespace velmora {
namespace {

// Gathers edge cases: the largest 32-bit width, a zero height, non-ASCII letters, a quote and a
// tab to escape, and a repeated metadata name that must survive in its place.
ImageDetails sample_details() {
  return ImageDetails{.preview = "data:image/png;base64,iVBORw0KGgo=",
                      .format = "Jpeg",
                      .width = 4294967295u,
                      .height = 0,
                      .color = "Rgb8",
                      .metadata = {{"Make", "Ąćme \"Cam\""}, {"Model", "X\t1"}, {"Make", "dup"}}};
}

// Folds success and failure into one string, so a single comparison covers either.
std::string details_outcome(std::string_view bytes) {
  auto d = read_image_details(bytes);
  return d ? "ok" : d.error();
}

// Every key but "metadata", 62 characters long. With the opening brace and ,"metadata": around it,
// the metadata value starts at column 76, which the columns in Refusals count on.
constexpr std::string_view kFiveKeys = R"("preview":"p","format":"Png","width":1,"height":2,"color":"L8")";

std::string with_metadata(std::string_view metadata) {
  return "{" + std::string(kFiveKeys) + ",\"metadata\":" + std::string(metadata) + "}";
}

TEST(ImageDetails, WrittenCompactlyAndReadBackEqual) {
  ImageDetails d = sample_details();
  std::string text;
  write_image_details(d, text);
  // Non-ASCII letters stay as raw UTF-8 bytes, while the quote and the tab are escaped.
  EXPECT_EQ(text,
            "{\"preview\":\"data:image/png;base64,iVBORw0KGgo=\",\"format\":\"Jpeg\",\"width\":4294967295,"
            "\"height\":0,\"color\":\"Rgb8\",\"metadata\":[[\"Make\",\"\xC4\x84\xC4\x87me \\\"Cam\\\"\"],"
            "[\"Model\",\"X\\t1\"],[\"Make\",\"dup\"]]}");
  auto back = read_image_details(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, d);
  EXPECT_EQ(write_inspect_image_response(d), text);
  auto spaced = read_image_details(text + " \r\n\t");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(*spaced, d);
}

TEST(ImageDetails, ExtraKeysAreDroppedAndAnyOrderReads) {
  // The keys come in reverse order with an unknown nested one among them; the text written below
  // is back in table order without it.
  auto d = read_image_details(
      R"({"metadata":[],"extra":{"a":[[{"b":[1,2,{"c":null}]}]]},"color":"L8","height":2,"width":1,)"
      R"("format":"Png","preview":"p"})");
  ASSERT_TRUE(d) << d.error();
  EXPECT_TRUE(d->metadata.empty());
  std::string text;
  write_image_details(*d, text);
  EXPECT_EQ(text, with_metadata("[]"));
  // An unknown value nested 5000 deep must be skipped without an error.
  std::string deep_extra = "{\"x\":" + std::string(5000, '[') + std::string(5000, ']') + "," +
                           std::string(kFiveKeys) + ",\"metadata\":[]}";
  EXPECT_EQ(details_outcome(deep_extra), "ok");
  // The array form has no keys, so each element is matched by position.
  auto array_form = read_image_details(R"(["p","Png",1,2,"L8",[["k","v"]]])");
  ASSERT_TRUE(array_form) << array_form.error();
  EXPECT_EQ(array_form->metadata.size(), 1u);
}

TEST(ImageDetails, Refusals) {
  // The columns show where reading stops. A missing field is reported at the closing brace, and
  // the first one in table order is named. A repeated key is reported at its own end, before its
  // value: column 24 for the second "format". A map of the wrong kind is reported just before its
  // brace, 75 for a value starting at 76, but null at its last letter, 79. Surplus array elements
  // count as trailing characters.
  struct Case {
    std::string bytes;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `preview` at line 1 column 2"},
      {"{" + std::string(kFiveKeys) + "}", "missing field `metadata` at line 1 column 64"},
      {R"({"format":"Png","format":"Png"})", "duplicate field `format` at line 1 column 24"},
      {R"(["p","Png",1,2,"L8"])",
       "invalid length 5, expected struct ImageDetails with 6 elements at line 1 column 20"},
      {"[]", "invalid length 0, expected struct ImageDetails with 6 elements at line 1 column 2"},
      {R"(["p","Png",1,2,"L8",[],7])", "trailing characters at line 1 column 24"},
      {"\"p\"", "invalid type: string \"p\", expected struct ImageDetails at line 1 column 3"},
      {with_metadata("[]") + "x", "trailing characters at line 1 column 79"},
      {with_metadata(R"([["a"]])"), "invalid length 1, expected a tuple of size 2 at line 1 column 81"},
      {with_metadata(R"([[]])"), "invalid length 0, expected a tuple of size 2 at line 1 column 78"},
      {with_metadata(R"([["a","b","c"]])"), "trailing characters at line 1 column 86"},
      {with_metadata(R"([{"a":"b"}])"), "invalid type: map, expected a tuple of size 2 at line 1 column 76"},
      {with_metadata(R"({"a":"b"})"), "invalid type: map, expected a sequence at line 1 column 75"},
      {with_metadata(R"([["a",1]])"), "invalid type: integer `1`, expected a string at line 1 column 82"},
      {with_metadata("null"), "invalid type: null, expected a sequence at line 1 column 79"},
      {R"({"width":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {R"({"width":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {R"({"width":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 12"},
      {R"({"preview":null})", "invalid type: null, expected a string at line 1 column 15"},
      {"{\"preview\":\"\xFF\"}", "invalid unicode code point at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(details_outcome(c.bytes), c.error) << c.bytes;
  // The largest u32 is accepted, so the error moves on to the missing field at the closing brace;
  // one more, 4294967296, is refused in the table above.
  EXPECT_EQ(details_outcome(R"({"width":4294967295})"), "missing field `preview` at line 1 column 20");
}

TEST(PageRecords, ImportedImagesAndComparisons) {
  // Both lists are present even when empty.
  EXPECT_EQ(write_import_images_response({}, {}), R"({"images":[],"leftOut":[]})");
  // The second image leaves size, width and height at their defaults, which are written as zeros
  // and not omitted.
  std::vector<ImportedImage> images = {
      {.path = "/a/b.png", .name = "b.png", .format = "Png", .size = 10, .width = 3, .height = 4},
      {.path = "/a/c.bin", .name = "c.bin", .format = "Unknown"},
  };
  // These initializers follow the struct order of path, name, why; the expected text has the name
  // first.
  const std::vector<LeftOutEntry> left_out = {{"/a/\"q\".jpg", "\"q\".jpg", "empty"},
                                              {"/a/d.webp", "d.webp", "animated"}};
  EXPECT_EQ(write_import_images_response(images, left_out),
            R"({"images":[{"path":"/a/b.png","name":"b.png","format":"Png","size":10,"width":3,"height":4},)"
            R"({"path":"/a/c.bin","name":"c.bin","format":"Unknown","size":0,"width":0,"height":0}],)"
            R"("leftOut":[{"name":"\"q\".jpg","path":"/a/\"q\".jpg","why":"empty"},)"
            R"({"name":"d.webp","path":"/a/d.webp","why":"animated"}]})");
  // Zero values are written out here as well.
  EXPECT_EQ(write_comparison_result({.before = "data:image/png;base64,A",
                                     .after = "data:image/png;base64,B",
                                     .outputSize = 0,
                                     .format = "webp",
                                     .width = 1400,
                                     .height = 0}),
            R"({"before":"data:image/png;base64,A","after":"data:image/png;base64,B","outputSize":0,)"
            R"("format":"webp","width":1400,"height":0})");
}

}  // namespace
}  // namespace velmora
