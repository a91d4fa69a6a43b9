/*
 * Tests the cache folder's choice, protection, listing and sorting, and the private-file functions
 * that read and replace the records in it. The tests work on real files in temporary folders and
 * compare exact error texts and permission bits. Two things are process-wide and are put back by
 * scoped objects: the environment variables and the table of file calls. Part of the ownership
 * test runs only as root.
 */
#include "src/storage/cache_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "core/platform/file_calls.h"
#include "core/platform/file_names.h"
#include "src/storage/private_files.h"
#include "src/storage/test_support.h"
#include "testing/temp_folder.h"
#include "testing/write_file.h"

namespace velmora::storage {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempFolder;
using velmora::testing::write_file;

// Sets or clears an environment variable for the length of a test.
class ScopedEnv {
 public:
  // A null value clears the variable. The old value is copied into a string because setenv and
  // unsetenv may invalidate the pointer that getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // Nested objects for one variable are destroyed in reverse order, so each puts back what the one
  // outside it had set.
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* name_;
  // Empty means the variable was not set, which differs from being set to an empty string.
  std::optional<std::string> old_;
};

mode_t mode_of(const fs::path& path) {
  struct stat info;
  // lstat describes a link itself rather than its target, and the mask below drops the file type,
  // leaving only the permission and special bits.
  EXPECT_EQ(lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(CacheFolder, BaseIsThePreferenceThenThePerUserCache) {
  TempFolder dir;
  std::string xdg = dir.path("xdg");
  std::string home = dir.path("home");
  ScopedEnv set_xdg("XDG_CACHE_HOME", xdg.c_str());
  ScopedEnv set_home("HOME", home.c_str());

  // Neither "chosen" nor "deeper" exists yet, so this also covers creating the parent folders.
  std::string chosen = dir.path("chosen/deeper");
  EXPECT_EQ(cache_directory_at(chosen), chosen + "/Velmora-cache");
  EXPECT_EQ(cache_directory_at(""), xdg + "/Velmora-cache");
  EXPECT_EQ(mode_of(xdg + "/Velmora-cache"), 0700u);
  {
    // A relative XDG_CACHE_HOME is ignored, as the base-directory rules say.
    ScopedEnv relative("XDG_CACHE_HOME", "relative/cache");
    EXPECT_EQ(cache_directory_at(""), home + "/.cache/Velmora-cache");
  }
  // The inner scope has restored the absolute path by now, so the variable has to be cleared to
  // reach HOME again.
  ScopedEnv no_xdg("XDG_CACHE_HOME", nullptr);
  EXPECT_EQ(cache_directory_at(""), home + "/.cache/Velmora-cache");
  ScopedEnv no_home("HOME", nullptr);
  // With no preference and both variables cleared there is no base left, and the call must fail
  // rather than pick a shared folder.
  auto none = cache_directory_at("");
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error(), ::testing::HasSubstr("HOME"));
  EXPECT_TRUE(fs::is_directory(chosen + "/Velmora-cache"));
}

TEST(CacheFolder, SymlinkedFolderIsRefused) {
  TempFolder dir;
  fs::create_directory(dir.path("elsewhere"));
  fs::create_directory_symlink(dir.path("elsewhere"), dir.path("Velmora-cache"));
  // The link's target is a real folder here, so the refusal is due to the link alone.
  EXPECT_EQ(cache_directory_at(dir.path()).error(), "Cache directory cannot be a symlink");
  // A dangling link is refused as well, and nothing is created behind it.
  TempFolder other;
  fs::create_directory_symlink(other.path("missing"), other.path("Velmora-cache"));
  EXPECT_EQ(cache_directory_at(other.path()).error(), "Cache directory cannot be a symlink");
  EXPECT_FALSE(fs::exists(other.path("missing")));
}

TEST(CacheFolder, OwnFolderOpenToOthersIsMadePrivate) {
  TempFolder dir;
  fs::path folder = dir.path("Velmora-cache");
  for (mode_t mode : {0755, 0777, 0711, 0750}) {
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // The umask can take bits away from mkdir's mode but not from chmod's, so the exact mode is
    // set in a second step.
    ASSERT_EQ(chmod(folder.c_str(), mode), 0);
    write_file(folder / "abc.json", "{}");
    EXPECT_EQ(cache_directory_at(dir.path()), folder.string()) << std::oct << mode;
    EXPECT_EQ(mode_of(folder), 0700u) << std::oct << mode;
    EXPECT_EQ(testing::read_file(folder / "abc.json"), "{}") << "its records stay";
    // The next round's mkdir needs the name to be free.
    fs::remove_all(folder);
  }
}

TEST(CacheFolder, FolderOfAnotherUserOrAFileIsRefused) {
  TempFolder dir;
  write_file(dir.path("Velmora-cache"), "x");
  EXPECT_EQ(cache_directory_at(dir.path()).error(), "Not a directory (os error 20)");

  // The check above has already run for every user; the rest needs chown to another user's id,
  // which an ordinary user may not do.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TempFolder shared;
  fs::create_directory(shared.path("Velmora-cache"));
  ASSERT_EQ(chown((shared.path("Velmora-cache")).c_str(), 65534, 65534), 0);
  EXPECT_EQ(cache_directory_at(shared.path()).error(), "Cache directory is not owned by the current user");
}

TEST(CacheFolder, ListingKeepsOnlyRecordFiles) {
  TempFolder dir;
  // The first four names are records. The suffix must be lower case although the digits may be
  // either, "x1" has a letter that is not hexadecimal, and the last two names do not end in
  // ".json".
  for (const char* name : {"0af3.json", "ABC.json", ".json", "ab.json.json", "abc.JSON", "x1.json",
                           "notes.txt", "0af3.json.tmp"}) {
    write_file(dir.path(name), "{}");
  }
  // The folder and the link both have names that would pass, so only the check of their kind can
  // keep them out.
  fs::create_directory(dir.path("00.json"));
  fs::create_symlink(dir.path("0af3.json"), dir.path("1.json"));
  auto entries = list_cache_entries_in(dir.path());
  ASSERT_TRUE(entries.has_value()) << entries.error();
  std::vector<std::string> names;
  for (const auto& entry : *entries) {
    names.push_back(fs::path(entry.path).filename().string());
    // Two bytes is the length of the "{}" written to each file.
    EXPECT_EQ(entry.size, 2u);
  }
  // A folder is listed in no particular order, so the names are compared without one.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("0af3.json", "ABC.json", ".json", "ab.json.json"));

  EXPECT_FALSE(list_cache_entries_in(dir.path("missing")).has_value());
}

TEST(CacheFolder, SortIsStableOldestFirst) {
  // "d" and "a" share the first time field and differ in the second, 1 against 5, so "d" comes
  // first. "a" and "b" are equal in both and must stay in the order given here.
  std::vector<CacheEntry> entries = {
      {"c", 1, {20, 0}}, {"a", 1, {10, 5}}, {"b", 1, {10, 5}}, {"d", 1, {10, 1}}};
  sort_cache_by_modified(entries);
  std::vector<std::string> order;
  for (const auto& entry : entries) order.push_back(entry.path);
  EXPECT_THAT(order, ::testing::ElementsAre("d", "a", "b", "c"));
}

TEST(PrivateFiles, RecordsNeverFollowPlantedLinks) {
  TempFolder dir;
  fs::path victim = dir.path("victim");
  write_file(victim, "precious");
  fs::path record = dir.path("abc.json");
  fs::create_symlink(victim, record);

  // Reading through the link fails instead of returning the victim's text.
  EXPECT_EQ(read_file_nofollow(record.string()).error(), "Too many levels of symbolic links (os error 40)");
  // Writing succeeds, but it replaces the link itself: the victim keeps its text and the record
  // becomes an ordinary file.
  ASSERT_TRUE(write_file_replacing(record.string(), "{\"a\":1}"));
  EXPECT_EQ(testing::read_file(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(record));
  EXPECT_EQ(read_file_nofollow(record.string()).value(), "{\"a\":1}");
  EXPECT_EQ(mode_of(record), 0600u);
  // No temporary file is left beside the record.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(PrivateFiles, FailedWriteLeavesTheOldRecord) {
  TempFolder dir;
  fs::path record = dir.path("abc.json");
  write_file(record, "old");
  // A folder standing at the record's name cannot be replaced by a file.
  fs::path blocked = dir.path("dir.json");
  fs::create_directory(blocked);
  write_file(blocked / "inner", "x");
  // The write fails because a file cannot be renamed over a folder.
  EXPECT_EQ(write_file_replacing(blocked.string(), "new").error(), "Is a directory (os error 21)");
  EXPECT_EQ(testing::read_file(record), "old");
  // Just the record and the blocking folder are there, so the failed write left no temporary file
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(PrivateFiles, ARecordIsSyncedBeforeItsNameAndItsFolderAfter) {
  TempFolder dir;
  const std::string record = dir.path("abc.json");
  std::vector<std::string> calls;
  // The real calls are copied before the table is replaced, so that the tracing functions below
  // can pass each call on to them.
  const platform::FileCalls system = platform::system_file_calls();
  platform::ScopedFileCalls trace(platform::FileCalls{
      .sync =
          [&](int fd) {
            // sync gets only a descriptor; on Linux its link under /proc/self/fd gives the path it
            // was opened by.
            const auto path = platform::read_link("/proc/self/fd/" + std::to_string(fd));
            calls.push_back("sync " + (path ? fs::path(*path).filename().string() : "?"));
            return system.sync(fd);
          },
      .rename =
          [&](const std::string& from, const std::string& to) {
            calls.push_back("rename " + fs::path(to).filename().string());
            return system.rename(from, to);
          },
  });
  ASSERT_TRUE(write_file_replacing(record, "{}"));
  const std::string temporary = ".abc.json." + std::to_string(::getpid()) + ".0.tmp";
  // This order is what lets a record survive a crash: its data is on disk before the name points
  // to it, and the folder's sync then makes the rename itself durable.
  EXPECT_EQ(calls, (std::vector<std::string>{"sync " + temporary, "rename abc.json",
                                             "sync " + fs::path(dir.path()).filename().string()}));
}

}  // namespace
}  // namespace velmora::storage
