#include "src/watch/scan.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "core/platform/file_calls.h"
#include "src/watch/test_support.h"
#include "testing/deep_folder.h"
#include "testing/temp_folder.h"

namespace velmora::watch {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;
using testing::set_mtime;
using velmora::testing::TempFolder;

std::vector<std::string> keys(const FolderSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& [k, v] : s) out.push_back(k);
  return out;
}

TEST(ScanWatchFolder, KeepsImagesByExtensionAndNeverFollowsLinks) {
  TempFolder tree;
  tree.write("elsewhere/target.png", "image bytes");
  tree.write("in/a.JPG", "image bytes");
  tree.write("in/b.png", "image bytes");
  tree.write("in/c.gif", "image bytes");
  tree.write("in/.png", "image bytes");
  tree.write("in/d", "image bytes");
  tree.write("in/e.tiff.txt", "image bytes");
  tree.write("in/s/e.webp", "image bytes");
  tree.write("in/s/t/f.TIF", "image bytes");
  tree.write("in/bad-\xff.png", "image bytes");  // no text path names these
  tree.write("in/bad-\xfe-dir/g.png", "image bytes");
  fs::create_symlink(tree.path("elsewhere/target.png"), tree.path("in/link.png"));
  fs::create_directory_symlink(tree.path("elsewhere"), tree.path("in/linked-folder"));
  fs::create_symlink(tree.path("missing.jpg"), tree.path("in/dangling.jpg"));
  const std::string in = tree.path("in");

  EXPECT_THAT(keys(scan_watch_folder(in, false)), ElementsAre(in + "/a.JPG", in + "/b.png"));
  EXPECT_THAT(keys(scan_watch_folder(in, true)),
              ElementsAre(in + "/a.JPG", in + "/b.png", in + "/s/e.webp", in + "/s/t/f.TIF"));
}

TEST(ScanWatchFolder, KeysUseTheFolderTextAsGiven) {
  TempFolder tree;
  tree.write("in/a.jpg", "image bytes");
  const std::string in = tree.path("in");
  EXPECT_THAT(keys(scan_watch_folder(in + "/", false)), ElementsAre(in + "/a.jpg"));
  EXPECT_THAT(keys(scan_watch_folder(tree.path() + "/./in", false)),
              ElementsAre(tree.path() + "/./in/a.jpg"));

  // The watched folder itself may be a link.
  fs::create_directory_symlink(in, tree.path("alias"));
  EXPECT_THAT(keys(scan_watch_folder(tree.path("alias"), false)), ElementsAre(tree.path("alias") + "/a.jpg"));
}

TEST(ScanWatchFolder, SignatureIsSizeAndNanosecondsSince1970) {
  TempFolder tree;
  const std::string a = tree.write("in/a.jpg", "12345");
  const std::string old = tree.write("in/old.jpg", "image bytes");
  set_mtime(a, 1700000000, 123456789);
  set_mtime(old, -10);
  EXPECT_THAT(scan_watch_folder(tree.path("in"), false), ElementsAre(Pair(a, "5:1700000000123456789")));

  set_mtime(a, 0, 42);
  EXPECT_EQ(scan_watch_folder(tree.path("in"), false).at(a), "5:42");
  EXPECT_EQ(file_signature(0, 0, 0), "0:0");
  // Past the 64-bit range of nanoseconds (the year 2554), which file systems here cannot store.
  EXPECT_EQ(file_signature(2, 20000000000, 5), "2:20000000000000000005");
}

TEST(ScanWatchFolder, MissingOrUnlistableFolderGivesNothing) {
  TempFolder tree;
  EXPECT_TRUE(scan_watch_folder(tree.path("gone"), true).empty());
  EXPECT_TRUE(scan_watch_folder(tree.write("file.jpg", "image bytes"), true).empty());
}

TEST(ScanWatchFolder, StopsAtOneHundredThousandFiles) {
  TempFolder tree;
  tree.mkdir("in/a");
  tree.mkdir("in/b");
  // Created empty, without streams, to keep the fixture quick.
  auto make = [&](const std::string& folder, int count) {
    for (int i = 0; i < count; ++i) {
      const std::string path = tree.path(folder) + "/" + std::to_string(i) + ".jpg";
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  };
  make("in/a", 75'000);
  make("in/b", 75'000);
  ScanGaps gaps;
  EXPECT_EQ(scan_watch_folder(tree.path("in"), true, gaps).size(), kMaxSnapshotFiles);
  EXPECT_TRUE(gaps.cut) << "files were left out";
  EXPECT_FALSE(gaps.unread);
  EXPECT_EQ(scan_watch_folder(tree.path("in/a"), true, gaps).size(), 75'000u);
  EXPECT_FALSE(gaps.cut);
  // Exactly at the limit nothing is left out, also when folders and other files follow.
  tree.mkdir("in/c/empty");
  make("in/c", 25'000);
  tree.write("in/c/notes.txt", "");
  fs::remove_all(tree.path("in/b"));
  EXPECT_EQ(scan_watch_folder(tree.path("in"), true, gaps).size(), kMaxSnapshotFiles);
  EXPECT_FALSE(gaps.cut);
}

// A folder below that cannot be listed, or an image whose status cannot be read, may hold files
// that are there: the snapshot does not count as the whole folder. A folder gone or named by a
// path too long does.
TEST(ScanWatchFolder, CompleteOnlyWhenEveryFileCouldBeSeen) {
  TempFolder tree;
  tree.write("in/a.jpg", "image bytes");
  tree.write("in/sub/b.jpg", "image bytes");
  const velmora::testing::DeepFolder deep(tree.path("in"), "deep", 4200);
  ScanGaps gaps{.cut = true, .unread = true};
  EXPECT_EQ(scan_watch_folder(tree.path("in"), true, gaps).size(), 2u);
  EXPECT_FALSE(gaps.unread || gaps.cut);
  EXPECT_TRUE(scan_watch_folder(tree.path("gone"), true, gaps).empty());
  EXPECT_FALSE(gaps.unread || gaps.cut);

  const platform::FileCalls system = platform::system_file_calls();
  {
    platform::ScopedFileCalls refused(
        {.open_folder = [&](const std::string& folder) -> std::expected<platform::UniqueFd, int> {
          if (folder.ends_with("/sub")) return std::unexpected(EACCES);
          return system.open_folder(folder);
        }});
    EXPECT_EQ(scan_watch_folder(tree.path("in"), true, gaps).size(), 1u);
    EXPECT_TRUE(gaps.unread);
    EXPECT_FALSE(gaps.cut);
    // Not recursive, the folder below plays no part.
    EXPECT_EQ(scan_watch_folder(tree.path("in"), false, gaps).size(), 1u);
    EXPECT_FALSE(gaps.unread);
  }
}

}  // namespace
}  // namespace velmora::watch

namespace velmora::watch {
namespace {

// Looking again at the paths a change named gives the snapshot a new scan gives, whatever the
// change was: files made, changed, removed or replaced by links, folders made with files, moved
// out or renamed, names of other kinds.
TEST(RescanPaths, GivesWhatANewScanGives) {
  struct Case {
    const char* name;
    std::function<void(TempFolder&)> change;
    std::vector<std::string> paths;  // below "in"
  };
  const std::vector<Case> cases = {
      {"a file made", [](TempFolder& t) { t.write("in/new.jpg", "x"); }, {"new.jpg"}},
      {"a file changed", [](TempFolder& t) { t.write("in/a.jpg", "longer"); }, {"a.jpg"}},
      {"a file removed", [](TempFolder& t) { fs::remove(t.path("in/a.jpg")); }, {"a.jpg"}},
      {"a file replaced by a link",
       [](TempFolder& t) {
         fs::remove(t.path("in/a.jpg"));
         fs::create_symlink(t.path("in/b.png"), t.path("in/a.jpg"));
       },
       {"a.jpg"}},
      {"a file of another kind", [](TempFolder& t) { t.write("in/notes.txt", "x"); }, {"notes.txt"}},
      {"a folder made with files",
       [](TempFolder& t) {
         t.write("in/made/c.png", "x");
         t.write("in/made/deeper/d.tif", "x");
       },
       {"made"}},
      {"a folder moved out",
       [](TempFolder& t) { fs::rename(t.path("in/sub"), t.path("out-of-it")); },
       {"sub"}},
      {"a folder renamed",
       [](TempFolder& t) { fs::rename(t.path("in/sub"), t.path("in/renamed")); },
       {"sub", "renamed"}},
      {"a folder's file removed", [](TempFolder& t) { fs::remove(t.path("in/sub/e.webp")); }, {"sub/e.webp"}},
  };
  for (const bool recursive : {true, false}) {
    for (const Case& c : cases) {
      TempFolder tree;
      tree.write("in/a.jpg", "x");
      tree.write("in/b.png", "x");
      tree.write("in/sub/e.webp", "x");
      tree.write("in/sub/f.jpg", "x");
      const std::string in = tree.path("in");
      FolderSnapshot snapshot = scan_watch_folder(in, recursive);
      c.change(tree);
      std::set<std::string> paths;
      for (const std::string& p : c.paths) paths.insert(in + "/" + p);
      std::set<std::string> touched;
      bool cut = false;
      ASSERT_TRUE(rescan_paths(snapshot, in, recursive, paths, touched, cut)) << c.name;
      EXPECT_EQ(snapshot, scan_watch_folder(in, recursive)) << c.name << (recursive ? ", recursive" : "");
      EXPECT_FALSE(cut) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmora::watch
