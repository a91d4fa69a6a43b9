/*
 * Pins down how a preferences document becomes runtime options and how it is loaded from the
 * store. The conversion tests work on JSON text alone and compare whole records, so a change in an
 * unrelated field shows up too. The loading test uses a real database in a temporary folder and
 * takes it through its states in order, each step building on the one before.
 */
#include "src/storage/runtime_preferences.h"

#include <gtest/gtest.h>

#include "core/json/parse.h"
#include "core/model/defaults.h"
#include "src/storage/settings.h"
#include "src/storage/test_support.h"
#include "testing/temp_folder.h"

namespace velmora::storage {
namespace {

// Malformed JSON makes value() throw and fails the test, so the documents must parse even where
// their contents are of the wrong kind.
RuntimeOptions from(std::string_view document) {
  return runtime_options_from_preferences(json::parse_value(document).value());
}

// Written out by hand and not taken from default_runtime_options(), because the two differ:
// cpuLimit is 75 here and 100 there, metadata "basic" here and "none" there.
RuntimeOptions preference_fallbacks() {
  RuntimeOptions o;
  o.processingMode = "auto";
  o.priority = "normal";
  o.cpuThreads = 0;
  o.cpuLimit = 75;
  o.memoryMb = 2048;
  o.retries = 1;
  o.stopOnError = false;
  o.preserveOrientation = o.preserveColorProfile = o.copyTimestamps = o.createDirectories =
      o.preserveFolders = true;
  o.collision = "suffix";
  o.metadata = "basic";
  o.counterOffset = 0;
  o.inputRoot = "";
  o.watchId = "";
  o.notificationPolicy = "all";
  return o;
}

TEST(RuntimeOptionsFromPreferences, EmptyOrForeignDocumentsGiveThePreferenceFallbacks) {
  EXPECT_EQ(from("{}"), preference_fallbacks());
  // A document that is no object holds no members, so every field takes its fallback, as with
  // "{}".
  EXPECT_EQ(from("[1,2]"), preference_fallbacks());
  EXPECT_EQ(from(R"("text")"), preference_fallbacks());
  EXPECT_EQ(from("null"), preference_fallbacks());
}

TEST(RuntimeOptionsFromPreferences, ValuesOfTheAcceptedKindPassUnchecked) {
  // Each preference differs from its fallback, so one that was not carried over would be noticed.
  // 255 is the largest value accepted for retries.
  RuntimeOptions o = from(R"({"processingMode":"gpu","priority":"","cpuThreads":999,"cpuLimit":10,
      "memoryMb":1,"retries":255,"stopOnError":true,"preserveOrientation":false,"preserveColorProfile":false,
      "copyTimestamps":false,"collision":"nope","createDirectories":false,"preserveFolders":false,
      "metadata":"all","counterOffset":7,"inputRoot":"/x","watchId":"w","notificationPolicy":"none"})");
  EXPECT_EQ(o.processingMode, "gpu");
  EXPECT_EQ(o.priority, "");
  EXPECT_EQ(o.cpuThreads, 999u);
  EXPECT_EQ(o.cpuLimit, 10);
  EXPECT_EQ(o.memoryMb, 1u);
  EXPECT_EQ(o.retries, 255);
  EXPECT_TRUE(o.stopOnError);
  // Joined with "or", so a single flag left true fails the check.
  EXPECT_FALSE(o.preserveOrientation || o.preserveColorProfile || o.copyTimestamps || o.createDirectories ||
               o.preserveFolders);
  EXPECT_EQ(o.collision, "nope");
  EXPECT_EQ(o.metadata, "all");
  // Keys that are not preferences of the runtime keep the record's defaults.
  EXPECT_EQ(o.counterOffset, 0u);
  EXPECT_EQ(o.inputRoot, "");
  EXPECT_EQ(o.watchId, "");
  EXPECT_EQ(o.notificationPolicy, "all");
}

TEST(RuntimeOptionsFromPreferences, WrongKindsTakeTheirFallback) {
  struct Case {
    const char* document;
    RuntimeOptions expected;
  };
  // Changes one field of the fallbacks, which shows that the accepted value is taken and the rest
  // stay put.
  auto with = [](auto change) {
    RuntimeOptions o = preference_fallbacks();
    change(o);
    return o;
  };
  // 80.0 and 8e1 equal 80 in value but are not held as unsigned integers, so they fall back to 75;
  // only the plain 80 is taken. An empty text is still a text and is kept, while memoryMb 0 counts
  // as unset.
  const Case cases[] = {
      {R"({"memoryMb":0})", preference_fallbacks()},
      {R"({"cpuLimit":"80"})", preference_fallbacks()},
      {R"({"cpuLimit":80.0})", preference_fallbacks()},
      {R"({"cpuLimit":8e1})", preference_fallbacks()},
      {R"({"cpuLimit":-5})", preference_fallbacks()},
      {R"({"cpuLimit":80})", with([](RuntimeOptions& o) { o.cpuLimit = 80; })},
      {R"({"preserveFolders":null})", preference_fallbacks()},
      {R"({"stopOnError":"yes"})", preference_fallbacks()},
      {R"({"processingMode":""})", with([](RuntimeOptions& o) { o.processingMode = ""; })},
      {R"({"metadata":3})", preference_fallbacks()},
  };
  for (const auto& c : cases) EXPECT_EQ(from(c.document), c.expected) << c.document;
}

TEST(RuntimeOptionsFromPreferences, UnreadableRecordGivesTheRecordDefaults) {
  // The valid metadata "all" is lost together with the limit that does not fit.
  EXPECT_EQ(from(R"({"cpuLimit":300,"metadata":"all"})"), default_runtime_options());
  // One above the largest accepted value.
  EXPECT_EQ(from(R"({"retries":256})"), default_runtime_options());
  // These two make sure that the defaults really differ from the fallbacks, without which the
  // checks above would prove little.
  EXPECT_EQ(default_runtime_options().cpuLimit, 100);
  EXPECT_EQ(default_runtime_options().metadata, "none");
}

TEST(LoadPreferences, StoredValueOrAnEmptyObject) {
  velmora::testing::TempFolder dir;
  auto storage = open_storage(dir.path("v.sqlite3"), false).value();
  EXPECT_EQ(load_preferences(*storage), json::Value(json::Object()));
  // An array is no sensible preferences document, but loading hands back what is stored without
  // judging its kind.
  ASSERT_TRUE(put_setting(*storage, "preferences", json::Value(json::Array{json::Value(1)})));
  EXPECT_EQ(load_preferences(*storage), json::Value(json::Array{json::Value(1)}));
  // Written with plain SQL because put_setting takes a JSON value and so cannot store broken text.
  testing::raw_exec(storage->connection, "UPDATE settings SET value='{broken' WHERE key='preferences'");
  EXPECT_EQ(load_preferences(*storage), json::Value(json::Object()));
  ASSERT_TRUE(put_setting(*storage, "preferences", json::parse_value(R"({"cacheGb":7})").value()));
  EXPECT_EQ(load_preferences(*storage).find("cacheGb")->as_u64(), 7u);
  (void)with_connection(*storage, [](Connection&) -> std::expected<void, std::string> { throw 1; });
  // After the callback has thrown, loading gives the empty object, although the value 7 was read
  // back just before.
  EXPECT_EQ(load_preferences(*storage), json::Value(json::Object()));
}

}  // namespace
}  // namespace velmora::storage
