/*
 * Tests set_watch_folders against the fixture's database and directory tree, and
 * automation_on_startup against literal preferences. Most cases plant a sentinel marker, call set,
 * and then look at markers and stored list: a surviving sentinel means the markers were left
 * alone, a missing one means they were replaced. store_list puts a previous list in place without
 * going through the command, so each test chooses what the new list is compared with.
 */
#include "src/watch/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "core/json/parse.h"
#include "src/storage/settings.h"
#include "src/storage/test_support.h"
#include "src/watch/scan.h"
#include "src/watch/test_support.h"
#include "src/watch/validation.h"

namespace velmora::watch {
namespace {

namespace fs = std::filesystem;
using testing::WatchTest;

// Runs the command on the fixture's storage and flag and turns its outcome into text, "ok" or the
// error message, so one comparison covers success and the exact refusal.
class SetWatchFoldersTest : public WatchTest {
 protected:
  std::string set(const std::vector<WatchFolder>& folders) {
    auto r = set_watch_folders(*db_, running_, folders);
    return r ? std::string("ok") : r.error();
  }
  std::optional<json::Value> stored(std::string_view key) {
    auto v = storage::get_setting(*db_, key);
    // A failed read is reported here, so an empty result without a test failure means that the key
    // is absent.
    EXPECT_TRUE(v.has_value());
    return v ? *v : std::nullopt;
  }
  // No scan of the test tree yields this path, so it can only be present if the markers were not
  // rewritten.
  const FolderSnapshot sentinel_{{"sentinel", "1:1"}};
};

// The limit is inclusive: twelve entries are stored and read back equal, the thirteenth refuses
// the whole list.
TEST_F(SetWatchFoldersTest, TwelveFoldersAtMost) {
  std::vector<WatchFolder> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(folder("f" + std::to_string(i)));
  EXPECT_EQ(set(twelve), "ok");
  EXPECT_EQ(watch_folders_from_value(*stored(kWatchFoldersKey)).value(), twelve);

  put_markers("f12", sentinel_);
  std::vector<WatchFolder> thirteen = twelve;
  thirteen.push_back(folder("f12"));
  // With processExisting an accepted entry would have its markers emptied, so the sentinel shows
  // that the size check comes before any marker write.
  thirteen.back().processExisting = true;
  EXPECT_EQ(set(thirteen), kTooManyFolders);
  EXPECT_EQ(watch_folders_from_value(*stored(kWatchFoldersKey)).value(), twelve);
  EXPECT_EQ(markers("f12"), sentinel_);

  // An empty list is valid and is stored as an empty array, which removes every folder.
  EXPECT_EQ(set({}), "ok");
  EXPECT_EQ(json::to_text(*stored(kWatchFoldersKey)), "[]");
}

// A refused list leaves every marker as it was, also those of the entries before the faulty one.
TEST_F(SetWatchFoldersTest, RefusedListWritesNoMarkers) {
  tree_.write("in/a.jpg", "image bytes");
  store_list({folder("keep")});
  const json::Value before = *stored(kWatchFoldersKey);

  WatchFolder first = folder("a");
  // Entry "a" is valid and absent from the stored list, so writing markers while still checking
  // would replace its sentinel with an empty set.
  first.processExisting = true;
  put_markers("a", sentinel_);

  EXPECT_EQ(set({first, folder("a")}), kDuplicateFolder);
  EXPECT_EQ(markers("a"), sentinel_);

  WatchFolder invalid = folder("b");
  invalid.pipeline.output = "relative";
  EXPECT_EQ(set({first, invalid}), kAbsoluteOutput);
  EXPECT_EQ(markers("a"), sentinel_);

  // The directory "nowhere" is never created, so this refusal comes from the file system and not
  // from the settings themselves.
  WatchFolder missing = folder("c", "nowhere");
  EXPECT_EQ(set({first, missing}), "No such file or directory (os error 2)");
  EXPECT_EQ(markers("a"), sentinel_);

  EXPECT_EQ(*stored(kWatchFoldersKey), before);
}

// Each entry is validated and then compared with those before it, before the next one is looked
// at. In the first list the repeat at index 1 is met before the bad id at index 2; in the second
// the bad id is at index 1 and wins over the repeat at index 2.
TEST_F(SetWatchFoldersTest, ValidationErrorOfTheFirstFaultyEntryInOrder) {
  WatchFolder bad_id = folder("a_b");
  WatchFolder dup = folder("x");
  EXPECT_EQ(set({dup, dup, bad_id}), kDuplicateFolder);
  EXPECT_EQ(set({dup, bad_id, dup}), kInvalidIdentifier);
  // Two ids may watch the same folder.
  EXPECT_EQ(set({folder("x"), folder("y")}), "ok");
}

// One folder's jobs writing into another's source would feed it, and a pair would feed each
// other for ever, so enabled folders keep every output apart from every other source.
TEST_F(SetWatchFoldersTest, FoldersThatFeedEachOtherAreRefused) {
  for (const char* name : {"a", "b", "a/sub", "elsewhere"}) tree_.mkdir(name);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> folders;  // source, output
    bool passes;
    bool second_enabled = true;
  };
  const Case cases[] = {
      {"each into the other", {{"a", "b"}, {"b", "a"}}, false},
      {"a chain", {{"a", "b"}, {"b", "out"}}, false},
      {"into a subfolder of another's source", {{"b", "a/sub"}, {"a", "out"}}, false},
      {"the same, the source not recursive", {{"b", "a/sub/deeper"}, {"a", "out"}}, false},
      {"a source inside another's output", {{"elsewhere", "a"}, {"a/sub", "out"}}, false},
      {"the other one disabled", {{"a", "b"}, {"b", "a"}}, true, false},
      {"sources and outputs apart", {{"a", "out"}, {"b", "out2"}}, true},
      {"one output for both", {{"a", "out"}, {"b", "out"}}, true},
      {"one source for both", {{"a", "out"}, {"a", "out2"}}, true},
  };
  for (const Case& c : cases) {
    const std::vector<WatchFolder> previous = {folder("keep")};
    store_list(previous);
    // The entry "f0" is not in the previous list, so an accepted list would rewrite these markers.
    put_markers("f0", sentinel_);
    std::vector<WatchFolder> list;
    for (const auto& [source, output] : c.folders) {
      list.push_back(folder("f" + std::to_string(list.size()), source, output));
      // Without recursion an output in a subfolder of a source would not be scanned, yet the cases
      // expect a refusal: the check goes by the paths alone.
      list.back().includeSubfolders = false;
    }
    // Only the last entry is ever disabled; with it off, the pair that feeds each other passes,
    // because the check covers enabled folders.
    list.back().enabled = c.second_enabled;
    EXPECT_EQ(set(list), c.passes ? "ok" : std::string(kFoldersFeedEachOther)) << c.name;
    if (!c.passes) {
      EXPECT_EQ(markers("f0"), sentinel_) << c.name;
      EXPECT_EQ(watch_folders_from_value(*stored(kWatchFoldersKey)).value(), previous) << c.name;
    }
  }

  // Through a link the output is the other source all the same.
  fs::create_directory_symlink(tree_.path("b"), tree_.path("link-to-b"));
  // Compared as text, "link-to-b/out" and "b" have nothing in common; the refusal needs the link
  // resolved. The output's last part "out" lies below the link, so resolving has to work on the
  // leading part of the path too.
  EXPECT_EQ(set({folder("x", "a", "link-to-b/out"), folder("y", "b", "out")}), kFoldersFeedEachOther);
}

TEST_F(SetWatchFoldersTest, NewFoldersGetMarkersOfWhatIsThereNow) {
  const std::string a = tree_.write("in/a.jpg", "image bytes");
  const std::string deep = tree_.write("in/sub/b.png", "image bytes");
  WatchFolder plain = folder("plain");
  WatchFolder existing = folder("existing");
  existing.processExisting = true;
  WatchFolder recursive = folder("recursive");
  recursive.includeSubfolders = true;
  recursive.enabled = false;  // disabled entries get markers as well
  ASSERT_EQ(set({plain, existing, recursive}), "ok");

  EXPECT_EQ(markers("plain"), scan_watch_folder(plain.folder, false));
  // Only "in/a.jpg" counts, since "in/sub/b.png" lies below the folder and this entry is not
  // recursive.
  EXPECT_EQ(markers("plain").size(), 1u);
  EXPECT_TRUE(markers("existing").empty());
  EXPECT_EQ(markers("recursive"), scan_watch_folder(plain.folder, true));
  EXPECT_TRUE(markers("recursive").contains(deep));
}

// Markers depend on the id, the folder text, includeSubfolders and a switch of processExisting
// from off to on. Other settings leave them alone, so changing the quality does not make the
// command take a new snapshot of the folder. "in/" names the same directory as "in", but the texts
// differ and the entry counts as re-pointed.
TEST_F(SetWatchFoldersTest, MarkersKeptOrRewrittenByWhatChanged) {
  tree_.write("in/a.jpg", "image bytes");
  tree_.write("in/sub/b.jpg", "image bytes");
  tree_.mkdir("other");
  struct Case {
    const char* name;
    std::function<void(WatchFolder&)> change;
    bool rewritten;
  };
  const Case cases[] = {
      {"same list", [](WatchFolder&) {}, false},
      {"pipeline", [](WatchFolder& f) { f.pipeline.quality = 40; }, false},
      {"enabled", [](WatchFolder& f) { f.enabled = false; }, false},
      {"detection and intervals",
       [](WatchFolder& f) {
         f.detection = "polling";
         f.pollingInterval = 9;
         f.stabilityDelay = 9;
       },
       false},
      {"processModified", [](WatchFolder& f) { f.processModified = true; }, false},
      {"folder text", [&](WatchFolder& f) { f.folder = tree_.path("in/"); }, true},
      {"includeSubfolders", [](WatchFolder& f) { f.includeSubfolders = true; }, true},
      {"processExisting on", [](WatchFolder& f) { f.processExisting = true; }, true},
  };
  for (const Case& c : cases) {
    WatchFolder before = folder("w");
    store_list({before});
    put_markers("w", sentinel_);
    WatchFolder after = before;
    c.change(after);
    ASSERT_EQ(set({after}), "ok") << c.name;
    // The sentinel is gone exactly when the markers were rewritten, whether by a scan or by an
    // empty set.
    EXPECT_EQ(markers("w") != sentinel_, c.rewritten) << c.name;
  }

  // Switching processExisting off keeps them; the same id with a new folder does not.
  WatchFolder with_existing = folder("w");
  with_existing.processExisting = true;
  store_list({with_existing});
  put_markers("w", sentinel_);
  ASSERT_EQ(set({folder("w")}), "ok");
  EXPECT_EQ(markers("w"), sentinel_);
  // The directory "other" has no files, so the fresh scan leaves an empty set in place of the
  // sentinel.
  ASSERT_EQ(set({folder("w", "other")}), "ok");
  EXPECT_TRUE(markers("w").empty());
}

// The second value does name "w", but the element 7 makes the whole list unreadable, so "w" is
// treated as new and its markers are rewritten.
TEST_F(SetWatchFoldersTest, UnreadablePreviousListCountsAsEmpty) {
  for (const json::Value& previous : {json::Value("not a list"), *json::parse_value(R"([{"id":"w"},7])")}) {
    put(kWatchFoldersKey, previous);
    put_markers("w", sentinel_);
    ASSERT_EQ(set({folder("w")}), "ok");
    EXPECT_NE(markers("w"), sentinel_);
  }
}

// Text that is not JSON fails while the setting is read, unlike a JSON value of the wrong shape,
// which counts as an empty list. The raw connection is needed to plant such text. The error
// returns before the marker loop, so "w" gets none.
TEST_F(SetWatchFoldersTest, StoredTextThatIsNotJsonIsTheError) {
  storage::Connection raw = storage::testing::raw_open(tree_.path("v.sqlite3"));
  storage::testing::raw_exec(raw,
                             "INSERT OR REPLACE INTO settings(key, value) VALUES('watchFolders', '[oops')");
  const std::string error = set({folder("w")});
  EXPECT_NE(error, "ok");
  EXPECT_TRUE(markers("w").empty());
}

// The fixture's preferences have automationEnabled on, so even an empty list raises the flag.
// Without the preference the command leaves the flag as it finds it, false or true, and so never
// stops automation that is running.
TEST_F(SetWatchFoldersTest, AutomationEnabledSetsTheRunningFlag) {
  running_ = false;
  ASSERT_EQ(set({}), "ok");
  EXPECT_TRUE(running_.load());

  set_preferences(json::Value(json::Object{}));
  running_ = false;
  ASSERT_EQ(set({}), "ok");
  EXPECT_FALSE(running_.load());
  running_ = true;
  ASSERT_EQ(set({}), "ok");
  EXPECT_TRUE(running_.load());
}

// A float that would be stored as null made the whole stored list unreadable; it is refused.
TEST_F(SetWatchFoldersTest, NonFiniteFloatIsRefusedAndTheListStaysReadable) {
  ASSERT_EQ(set({folder("good")}), "ok");
  // The largest float is about 3.4e38, so 1e39 parses as valid JSON but becomes infinity in
  // contrast. Reading the list succeeds, and it is the validation in set_watch_folders that has to
  // refuse it.
  auto from_page = watch_folders_from_value(
      *json::parse_value(R"([{"id":"bad","folder":")" + tree_.path("in") +
                         R"(","pipeline":{"format":"png","quality":80,"maxWidth":1,)"
                         R"("maxHeight":1,"resize":false,"crop":false,"workers":0,"output":")" +
                         tree_.path("out") + R"(","contrast":1e39}}])"));
  ASSERT_TRUE(from_page.has_value()) << from_page.error();
  ASSERT_TRUE(std::isinf(from_page->front().pipeline.contrast));
  EXPECT_EQ(set(*from_page), kInvalidAutomationSettings);
  auto list = watch_folders_from_value(*stored(kWatchFoldersKey));
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_EQ(list->front().id, "good");
}

TEST(AutomationOnStartup, BothSwitchesExactlyTrue) {
  struct Case {
    const char* preferences;
    bool on;
  };
  // The number 1 and the text "true" do not count as true, a missing switch counts as off, and
  // preferences that are a list instead of an object give false without an error.
  const Case cases[] = {
      {R"({"automationEnabled":true,"automationOnStartup":true})", true},
      {R"({"automationEnabled":true})", false},
      {R"({"automationOnStartup":true})", false},
      {R"({"automationEnabled":true,"automationOnStartup":1})", false},
      {R"({"automationEnabled":"true","automationOnStartup":true})", false},
      {"[]", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(automation_on_startup(*json::parse_value(c.preferences)), c.on) << c.preferences;
  }
}

}  // namespace
}  // namespace velmora::watch
