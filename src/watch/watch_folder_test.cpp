/*
 * Pins how watch-folder records, lists of them and seen markers are read from JSON and written
 * back. Inputs are mostly JSON literals turned into values by one helper and passed to the
 * readers. Refusals are matched on a part of the error text, so the wording around it may change.
 * The round trips compare whole records with operator==, which also covers fields that no line
 * names.
 */
#include "src/watch/watch_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json/parse.h"

namespace velmora::watch {
namespace {

using ::testing::HasSubstr;

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. After a
// failed parse the test goes on with a default Value, and the offending text is in the failure
// message.
json::Value parse(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

TEST(WatchFolderRecord, EmptyObjectIsTheDefaultRecord) {
  auto f = watch_folder_from_value(parse("{}"));
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->id, "");
  EXPECT_EQ(f->folder, "");
  EXPECT_FALSE(f->enabled);
  EXPECT_EQ(f->pipeline.format, "webp");
  EXPECT_EQ(f->pipeline.quality, 82);
  EXPECT_EQ(f->pipeline.maxWidth, 1920u);
  EXPECT_EQ(f->pipeline.maxHeight, 1920u);
  EXPECT_TRUE(f->pipeline.resize);
  EXPECT_FALSE(f->pipeline.crop);
  EXPECT_EQ(f->pipeline.workers, 0u);
  EXPECT_EQ(f->pipeline.output, "");
  EXPECT_FALSE(f->pipeline.runtime.has_value());
  EXPECT_FALSE(f->includeSubfolders);
  EXPECT_EQ(f->detection, "events");
  EXPECT_EQ(f->pollingInterval, 30u);
  EXPECT_EQ(f->stabilityDelay, 3u);
  EXPECT_FALSE(f->processExisting);
  EXPECT_FALSE(f->processModified);
  EXPECT_TRUE(f->continueOnError);
  EXPECT_EQ(f->notifications, "errors");
  EXPECT_EQ(f->preset, "");
  // The literals above pin the values themselves; this line pins that the reader and
  // default_watch_folder agree. Alone it would still pass if a default changed on both sides.
  EXPECT_EQ(*f, default_watch_folder());
}

TEST(WatchFolderRecord, KeysAreExactAndUnknownOnesSkipped) {
  // One key differs from "enabled" in case and one by a trailing space. Both count as unknown, so
  // the flag keeps its default of false, while "id" after them is still read.
  auto f =
      watch_folder_from_value(parse(R"({"Enabled":true,"enabled ":true,"extra":{"deep":[null]},"id":"a"})"));
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_FALSE(f->enabled);
  EXPECT_EQ(f->id, "a");
  EXPECT_EQ(f->pipeline, default_watch_pipeline());
}

TEST(WatchFolderRecord, RefusesValuesOfTheWrongKind) {
  struct Case {
    const char* json;
    const char* error_part;
  };
  // Kinds are strict: 30.0 is refused although its value is whole, and null does not stand for an
  // absent key. An empty pipeline is refused too, since its fields, unlike the record's own, have
  // to be present. The last case reaches the pipeline as the fourth array element, where "format"
  // is found and "quality" is the first one missing.
  const Case cases[] = {
      {R"({"preset":null})", "invalid type: null, expected a string"},
      {R"({"enabled":1})", "invalid type: integer `1`"},
      {R"({"pollingInterval":-5})", "invalid value: integer `-5`"},
      {R"({"pollingInterval":30.0})", "invalid type: floating point"},
      {R"({"stabilityDelay":"3"})", "invalid type: string \"3\""},
      {R"({"pipeline":{}})", "missing field `format`"},
      {R"({"pipeline":null})", "invalid type: null"},
      {R"("folder")", "expected struct WatchFolder"},
      {"7", "expected struct WatchFolder"},
      {R"(["a","f",false,{"format":"png"}])", "missing field `quality`"},
  };
  for (const Case& c : cases) {
    auto f = watch_folder_from_value(parse(c.json));
    ASSERT_FALSE(f.has_value()) << c.json;
    EXPECT_THAT(f.error(), HasSubstr(c.error_part)) << c.json;
  }
}

// Both numbers load as they stand. The watch loop validates a folder before it scans it, so an
// out-of-range interval is reported under that folder's id rather than making the stored list
// unreadable.
TEST(WatchFolderRecord, ReadsIntervalsOutsideTheirRange) {
  auto f = watch_folder_from_value(parse(R"({"pollingInterval":1000,"stabilityDelay":0})"));
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->pollingInterval, 1000u);
  EXPECT_EQ(f->stabilityDelay, 0u);
}

TEST(WatchFolderRecord, ArrayFormTakesFieldsInOrder) {
  // A short array fills fields from the front and leaves the others at their defaults, so one
  // element sets only the id.
  auto one = watch_folder_from_value(parse(R"(["a"])"));
  ASSERT_TRUE(one.has_value()) << one.error();
  WatchFolder expected;
  expected.id = "a";
  EXPECT_EQ(*one, expected);

  auto empty = watch_folder_from_value(parse("[]"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, default_watch_folder());

  // All thirteen elements differ from their defaults, so a checked field that was left unread
  // would show.
  auto full = watch_folder_from_value(parse(
      R"(["b","/in",true,{"format":"png","quality":90,"maxWidth":10,"maxHeight":20,"resize":false,"crop":true,"output":"/out","workers":2},
          true,"polling",60,5,true,true,false,"all","web"])"));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->folder, "/in");
  EXPECT_EQ(full->pipeline.format, "png");
  EXPECT_EQ(full->pipeline.output, "/out");
  EXPECT_TRUE(full->includeSubfolders);
  EXPECT_EQ(full->detection, "polling");
  EXPECT_EQ(full->pollingInterval, 60u);
  EXPECT_EQ(full->stabilityDelay, 5u);
  EXPECT_TRUE(full->processExisting && full->processModified);
  EXPECT_FALSE(full->continueOnError);
  EXPECT_EQ(full->notifications, "all");
  EXPECT_EQ(full->preset, "web");

  // Fourteen elements, one too many. The fourth is an empty pipeline, which would fail with a
  // missing "format" if it were read, so the expected error also shows that the length is refused
  // before that.
  auto long_array =
      watch_folder_from_value(parse(R"(["a","",false,{},false,"",1,1,false,false,false,"","",1])"));
  ASSERT_FALSE(long_array.has_value());
  EXPECT_THAT(long_array.error(), HasSubstr("fewer elements in array"));
}

TEST(WatchFolderRecord, ListFailsAsAWhole) {
  // Two good records come before the string, yet no partial list is returned.
  auto list = watch_folders_from_value(parse(R"([{"id":"a"},{"id":"b"},"c"])"));
  ASSERT_FALSE(list.has_value());
  EXPECT_THAT(list.error(), HasSubstr("expected struct WatchFolder"));

  auto not_list = watch_folders_from_value(parse(R"({"id":"a"})"));
  ASSERT_FALSE(not_list.has_value());
  EXPECT_THAT(not_list.error(), HasSubstr("expected a sequence"));

  // Object and array forms may be mixed within one list.
  auto two = watch_folders_from_value(parse(R"([{"id":"a"},["b"]])"));
  ASSERT_TRUE(two.has_value()) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].id, "b");
}

TEST(WatchFolderRecord, WrittenWithAllKeysSortedAndReadBackUnchanged) {
  WatchFolder f;
  f.id = "x-1";
  f.folder = "/photos/in";
  f.enabled = true;
  f.pipeline.format = "png";
  f.pipeline.output = "/photos/out";
  // 0.25 is exact in binary, so the float can be compared for equality after its trip through
  // text.
  f.pipeline.contrast = 0.25f;
  f.pipeline.outputFormats = {"webp"};
  RuntimeOptions runtime;
  // Differs from the folder's id "x-1" on purpose: the runtime's own watchId must come back as it
  // was set.
  runtime.watchId = "other";
  f.pipeline.runtime = runtime;
  f.includeSubfolders = true;
  f.detection = "polling";
  f.pollingInterval = 45;
  f.stabilityDelay = 7;
  f.processExisting = true;
  f.processModified = true;
  f.continueOnError = false;
  f.notifications = "off";
  f.preset = "Web";

  const json::Value value = watch_folder_to_value(f);
  std::vector<std::string> keys;
  for (const auto& member : value.as_object()) keys.push_back(member.first);
  // Byte order, not declaration order: "preset" comes before "processExisting" because 'e' sorts
  // before 'o'.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"continueOnError", "detection", "enabled", "folder", "id",
                                      "includeSubfolders", "notifications", "pipeline", "pollingInterval",
                                      "preset", "processExisting", "processModified", "stabilityDelay"}));
  EXPECT_EQ(*value.find("pipeline"), pipeline_to_value(f.pipeline));

  // The default record follows the altered one, so a value carried over from the first element to
  // the second would show.
  auto text_round = json::parse_value(json::to_text(watch_folders_to_value({f, default_watch_folder()})));
  ASSERT_TRUE(text_round.has_value());
  auto back = watch_folders_from_value(*text_round);
  ASSERT_TRUE(back.has_value()) << back.error();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0], f);
  EXPECT_EQ((*back)[1], default_watch_folder());
}

TEST(SeenMarkers, ReadOnlyAMapOfStrings) {
  auto empty = seen_markers_from_value(parse("{}"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Given in descending order to show that the map sorts the keys, and that the text written from
  // it is in ascending order.
  auto two = seen_markers_from_value(parse(R"({"/in/b.png":"3:20","/in/a.jpg":"1:10"})"));
  ASSERT_TRUE(two.has_value()) << two.error();
  EXPECT_EQ(*two, (FolderSnapshot{{"/in/a.jpg", "1:10"}, {"/in/b.png", "3:20"}}));
  EXPECT_EQ(json::to_text(seen_markers_to_value(*two)), R"({"/in/a.jpg":"1:10","/in/b.png":"3:20"})");
  EXPECT_EQ(json::to_text(seen_markers_to_value({})), "{}");

  // In the third input one number among the members refuses the whole map, though "a" alone would
  // read.
  for (const char* bad : {"[]", "5", R"({"a":"1:1","b":2})", "null"}) {
    EXPECT_FALSE(seen_markers_from_value(parse(bad)).has_value()) << bad;
  }
  EXPECT_THAT(seen_markers_from_value(parse(R"({"a":2})")).error(), HasSubstr("expected a string"));
  EXPECT_THAT(seen_markers_from_value(parse("[]")).error(), HasSubstr("expected a map"));
  EXPECT_EQ(seen_marker_key("abc"), "watchSeen-abc");
}

}  // namespace
}  // namespace velmora::watch
