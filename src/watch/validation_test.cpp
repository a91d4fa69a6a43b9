/*
 * Checks the watch folder validation against real folders in a temporary tree. The fixture hands
 * out settings that pass, a test changes what it is about, and the returned text is compared with
 * the expected message or "ok". Several cases carry more than one fault on purpose, so that the
 * text also shows which check runs first. Validation creates output folders as it goes, so cases
 * within a test share a tree that earlier ones have already changed.
 */
#include "src/watch/validation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "src/storage/test_support.h"
#include "src/watch/test_support.h"
#include "testing/own_mounts.h"
#include "testing/temp_folder.h"

namespace velmora::watch {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempFolder;

class ValidationTest : public ::testing::Test {
 protected:
  // Only the source is made here. "out" is left missing so that a passing validation has to create
  // it.
  ValidationTest() { tree_.mkdir("in"); }

  // Detection, intervals and notifications keep the defaults of WatchFolder, so these must stay
  // within the accepted ranges or nearly every test here fails.
  WatchFolder valid() {
    WatchFolder f;
    f.id = "f-1";
    f.folder = tree_.path("in");
    f.pipeline.output = tree_.path("out");
    return f;
  }
  // Folds success into "ok" so that both outcomes compare as one string. The call has effects:
  // once the earlier checks pass, the output folder exists on disk, even when the nesting test
  // then refuses it.
  std::string error_of(const WatchFolder& f) {
    auto r = validate_watch_folder(f);
    return r ? std::string("ok") : r.error();
  }

  TempFolder tree_;
};

TEST_F(ValidationTest, IdentifierComesFirst) {
  const std::string forty(40, 'a');
  EXPECT_EQ(error_of([&] {
              auto f = valid();
              // Five characters covering each accepted kind, plus 35 letters, make exactly 40
              // bytes, the longest identifier allowed.
              f.id = "Az09-" + forty.substr(5);
              return f;
            }()),
            "ok");
  // Empty, 41 bytes, and three with a character outside the set. The accented letter is refused
  // because its bytes are not ASCII letters.
  for (std::string id :
       {std::string(""), forty + "b", std::string("a_b"), std::string("a b"), std::string("é")}) {
    WatchFolder f = valid();
    f.id = id;
    f.detection = "bad";  // later checks would fail too
    f.folder = "/nowhere/at/all";
    EXPECT_EQ(error_of(f), kInvalidIdentifier) << id;
  }
}

TEST_F(ValidationTest, AutomationSettingsWithTheirBounds) {
  struct Case {
    std::function<void(WatchFolder&)> change;
    bool passes;
  };
  // Each range is tried on both sides of its ends: 4 and 5, 300 and 301 for polling, 0 and 1, 60
  // and 61 for stability. Names are compared exactly, so "Events" with a capital is refused.
  const Case cases[] = {
      {[](WatchFolder& f) { f.pollingInterval = 4; }, false},
      {[](WatchFolder& f) { f.pollingInterval = 301; }, false},
      {[](WatchFolder& f) { f.pollingInterval = 5; }, true},
      {[](WatchFolder& f) { f.pollingInterval = 300; }, true},
      {[](WatchFolder& f) { f.stabilityDelay = 0; }, false},
      {[](WatchFolder& f) { f.stabilityDelay = 61; }, false},
      {[](WatchFolder& f) { f.stabilityDelay = 1; }, true},
      {[](WatchFolder& f) { f.stabilityDelay = 60; }, true},
      {[](WatchFolder& f) { f.detection = "Events"; }, false},
      {[](WatchFolder& f) { f.detection = "polling"; }, true},
      {[](WatchFolder& f) { f.notifications = "none"; }, false},
      {[](WatchFolder& f) { f.notifications = "off"; }, true},
      {[](WatchFolder& f) { f.notifications = "all"; }, true},
      // Checked in events mode as well.
      {[](WatchFolder& f) {
         f.detection = "events";
         f.pollingInterval = 0;
       },
       false},
      // A float that would be stored as null.
      {[](WatchFolder& f) { f.pipeline.contrast = std::numeric_limits<float>::infinity(); }, false},
      {[](WatchFolder& f) { f.pipeline.gamma = std::nanf(""); }, false},
      {[](WatchFolder& f) { f.pipeline.watermarkOpacity = -std::numeric_limits<float>::infinity(); }, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    WatchFolder f = valid();
    c.change(f);
    // Passing cases run the whole validation, so the first creates "out" and later ones find it
    // there, which is not an error. The index is printed because a lambda has no readable form.
    EXPECT_EQ(error_of(f), c.passes ? "ok" : std::string(kInvalidAutomationSettings)) << "case " << i;
    ++i;
  }
}

TEST_F(ValidationTest, SourceFolderMustBeAnExistingFolder) {
  WatchFolder missing = valid();
  missing.folder = tree_.path("gone");
  EXPECT_EQ(error_of(missing), "No such file or directory (os error 2)");

  WatchFolder empty = valid();
  // An empty path is answered before the file system is asked, with the same text as a missing
  // folder.
  empty.folder = "";
  EXPECT_EQ(error_of(empty), "No such file or directory (os error 2)");

  WatchFolder file = valid();
  // A plain file resolves without error, so it gets past the first step and is stopped by the
  // directory test, which has its own message instead of a system text.
  file.folder = tree_.write("in/a.jpg", "image bytes");
  EXPECT_EQ(error_of(file), kSelectSourceFolder);

  // A link to the folder is resolved and accepted.
  fs::create_directory_symlink(tree_.path("in"), tree_.path("link"));
  WatchFolder linked = valid();
  linked.folder = tree_.path("link");
  EXPECT_EQ(error_of(linked), "ok");
}

TEST_F(ValidationTest, UnreadableSourceFolderGivesTheSystemText) {
  // With mode 0 the folder can still be resolved and recognised as a directory, since that needs
  // only search permission on its parents. Listing it is what fails. The parents are opened up so
  // that the unprivileged run gets that far.
  tree_.mkdir("locked/in");
  ::chmod(tree_.path().c_str(), 0755);
  ::chmod(tree_.path("locked").c_str(), 0777);
  ::chmod(tree_.path("locked/in").c_str(), 0);
  WatchFolder f = valid();
  f.folder = tree_.path("locked/in");
  f.pipeline.output = tree_.path("locked/out");
  // Root passes permission checks regardless of the mode, so the call has to run without
  // privileges to see the refusal.
  const std::string text = storage::testing::run_unprivileged([&] { return error_of(f); });
  EXPECT_EQ(text, "Permission denied (os error 13)");
}

TEST_F(ValidationTest, OriginalsAreKeptAndOutputIsAbsolute) {
  WatchFolder overwrite = valid();
  overwrite.pipeline.overwrite = true;
  // A second fault: the relative output would be refused too, but keeping the originals is checked
  // first.
  overwrite.pipeline.output = "relative";
  EXPECT_EQ(error_of(overwrite), kPreserveOriginals);

  WatchFolder remove = valid();
  remove.pipeline.deleteOriginal = true;
  EXPECT_EQ(error_of(remove), kPreserveOriginals);

  // None of these starts with a slash: "C:out" is an ordinary relative name on Linux, and " /out"
  // begins with a space.
  for (std::string output : {"", "out", "./out", "C:out", " /out"}) {
    WatchFolder f = valid();
    f.pipeline.output = output;
    EXPECT_EQ(error_of(f), kAbsoluteOutput) << output;
  }
}

TEST_F(ValidationTest, OutputIsCreatedAndKeptApartFromTheSource) {
  WatchFolder deep = valid();
  deep.pipeline.output = tree_.path("a/b/c");
  EXPECT_EQ(error_of(deep), "ok");
  EXPECT_TRUE(fs::is_directory(tree_.path("a/b/c")));

  struct Case {
    std::string source, output;
    bool passes;
  };
  tree_.mkdir("in/sub");
  // The same folder, output below source, and output above source are all refused. "in" and "in2"
  // share leading letters but differ as whole components, so they pass in both directions.
  const Case cases[] = {
      {"in", "in", false}, {"in", "in/out", false}, {"in/sub", "in", false},
      {"in", "in2", true}, {"in2", "in", true},
  };
  for (const Case& c : cases) {
    tree_.mkdir(c.source);
    WatchFolder f = valid();
    f.folder = tree_.path(c.source);
    f.pipeline.output = tree_.path(c.output);
    EXPECT_EQ(error_of(f), c.passes ? "ok" : std::string(kNestedFolders)) << c.source << " " << c.output;
  }

  // Nesting is judged on the resolved folders: an output reached through a link into the source.
  fs::create_directory_symlink(tree_.path("in/sub"), tree_.path("alias"));
  WatchFolder linked = valid();
  // "alias/out" resolves to "in/sub/out", which lies below the source "in", though the paths as
  // written look unrelated.
  linked.pipeline.output = tree_.path("alias/out");
  EXPECT_EQ(error_of(linked), kNestedFolders);
  EXPECT_TRUE(fs::is_directory(tree_.path("in/sub/out")));  // created before the nesting test

  WatchFolder blocked = valid();
  tree_.write("file", "image bytes");
  // A regular file stands where a parent folder is needed, so creating the output fails and the
  // nesting test is never reached.
  blocked.pipeline.output = tree_.path("file/out");
  EXPECT_EQ(error_of(blocked), "Not a directory (os error 20)");
}

// A bind mount shows one folder under a second path that no path comparison can tell apart.
TEST_F(ValidationTest, AFolderBoundUnderAnotherNameIsTheSameFolder) {
  if (auto why = velmora::testing::own_mounts_unavailable()) GTEST_SKIP() << *why;
  // Made before the mounts, because a bind mount needs an existing folder to cover.
  for (const char* name : {"out", "top/in", "top-view", "a", "b", "a-out"}) tree_.mkdir(name);
  auto outcome = velmora::testing::run_with_own_mounts(20, [&] {
    // Failures are gathered as text and returned, so one run reports every mismatch and the
    // assertions stay outside the lambda.
    std::string failures;
    auto expect = [&](const std::string& got, std::string_view want, const char* what) {
      if (got != want) failures += std::string(what) + ": " + got + "\n";
    };
    // The output shows the source itself.
    failures += velmora::testing::bind_folder(tree_.path("in"), tree_.path("out"));
    expect(error_of(valid()), kNestedFolders, "output bound onto the source");
    // The output shows a folder above the source.
    failures += velmora::testing::bind_folder(tree_.path("top"), tree_.path("top-view"));
    // "top-view" has the identity of "top", and the parents of "top/in" include "top", so the
    // match is found in the source's chain, not in the paths.
    WatchFolder above = valid();
    above.folder = tree_.path("top/in");
    above.pipeline.output = tree_.path("top-view");
    expect(error_of(above), kNestedFolders, "output bound onto a folder above the source");
    // One folder's output shows another folder's source.
    failures += velmora::testing::bind_folder(tree_.path("b"), tree_.path("a-out"));
    WatchFolder a = valid();
    a.enabled = true;
    a.folder = tree_.path("a");
    a.pipeline.output = tree_.path("a-out");
    WatchFolder b = a;
    b.id = "f-2";
    b.folder = tree_.path("b");
    b.pipeline.output = tree_.path("b-out");
    // Taken alone this folder is fine: its output is really "b", which is unrelated to its source
    // "a". Only the comparison across folders below can see the clash.
    expect(error_of(a), "ok", "a folder bound elsewhere");
    auto apart = check_folders_apart({a, b});
    expect(apart ? std::string("ok") : apart.error(), kFoldersFeedEachOther,
           "output bound onto another source");
    return failures;
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, "");
}

// A trailing slash on the base adds an empty component that is skipped, and the root is a base of
// every absolute path. "/in2" against "/in" and "/i" against "/in" fail because components must
// match whole.
TEST(LiesWithin, ComparesWholeComponents) {
  EXPECT_TRUE(lies_within("/in", "/in"));
  EXPECT_TRUE(lies_within("/in/out", "/in"));
  EXPECT_TRUE(lies_within("/in/out", "/in/"));
  EXPECT_TRUE(lies_within("/anything", "/"));
  EXPECT_FALSE(lies_within("/in2", "/in"));
  EXPECT_FALSE(lies_within("/in", "/in/out"));
  EXPECT_FALSE(lies_within("/i", "/in"));
}

}  // namespace
}  // namespace velmora::watch
