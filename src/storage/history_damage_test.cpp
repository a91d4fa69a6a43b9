// Telling a damaged history from one that cannot be opened for other reasons, and moving it aside.

#include "src/storage/history_damage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "src/storage/sqlite.h"
#include "src/storage/storage.h"
#include "src/storage/test_support.h"
#include "testing/forked_child.h"
#include "testing/temp_folder.h"
#include "testing/write_file.h"

namespace velmora::storage {
namespace {

namespace fs = std::filesystem;
using testing::crashed_history;
using testing::CrashedHistory;
using testing::damaged_beside_log;
using testing::healthy_history;
using velmora::testing::TempFolder;
using velmora::testing::write_file;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(HistoryDamage, OnlyAFileSqliteCannotReadIsDamaged) {
  TempFolder dir;
  const std::string healthy = healthy_history(dir, "healthy.sqlite3");
  const std::string whole = read_all(healthy);
  ASSERT_GT(whole.size(), 200000u);

  struct Case {
    const char* name;
    std::string bytes;
    bool damaged;
  };
  std::string garbage(8192, '\0');
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919 + 13) % 251);
  const Case cases[] = {
      {"zeroed", std::string(whole.size(), '\0'), true},
      {"cut", whole.substr(0, whole.size() / 2), true},
      {"garbage", garbage, true},
      {"header only", whole.substr(0, 100), true},
      {"healthy", whole, false},
      {"empty", "", false},  // SQLite makes a new database of it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path(std::string(c.name) + ".sqlite3");
    write_file(path, c.bytes);
    EXPECT_EQ(look_at_history(path).trouble == HistoryTrouble::kDamaged, c.damaged);
    EXPECT_EQ(read_all(path), c.bytes) << "looking changes nothing";
    EXPECT_FALSE(fs::exists(path + "-wal"));
  }
  EXPECT_EQ(look_at_history(dir.path("missing.sqlite3")).trouble, HistoryTrouble::kNone);
  EXPECT_FALSE(fs::exists(dir.path("missing.sqlite3")));

  // A history that another connection holds locked is busy, not damaged.
  auto holder = open_storage(healthy, false);
  ASSERT_TRUE(holder) << holder.error();
  ASSERT_TRUE((*holder)->connection.exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE"));
  EXPECT_EQ(look_at_history(healthy).trouble, HistoryTrouble::kNone);

  // While another process holds SQLite's lock bytes (as its connection does), what the look reads
  // may be half written: not called damaged until the lock is gone.
  const std::string busy = dir.path("busy.sqlite3");
  write_file(busy, std::string(8192, '\0'));
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = open(busy.c_str(), O_RDONLY);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x40000002;  // SQLite's shared range
    lock.l_len = 510;
    char byte = fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &byte, 1);
    (void)!read(done[0], &byte, 1);
    _exit(0);
  }
  char held = 0;
  ASSERT_EQ(read(ready[0], &held, 1), 1);
  EXPECT_EQ(held, 'y');
  EXPECT_EQ(look_at_history(busy).trouble, HistoryTrouble::kNone);
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  EXPECT_EQ(look_at_history(busy).trouble, HistoryTrouble::kDamaged);
}

std::string garbage(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919 + seed) % 251);
  return bytes;
}

TEST(HistoryDamage, LookingAndRefusingLeaveTheFileAndItsSideFilesAsTheyAre) {
  TempFolder dir;
  const CrashedHistory crash = crashed_history(dir);
  ASSERT_GT(crash.wal.size(), 200u * 4096);
  // Zeroed where the log holds a newer page: SQLite reads it whole through the log. Zeroed where
  // it does not (the first rows' pages): damaged with the log too.
  std::string zeroed_header = crash.main;
  std::fill_n(zeroed_header.begin(), 100, '\0');
  const std::string zeroed_rows = damaged_beside_log(crash);
  std::string flipped_log = crash.wal;
  flipped_log[32 + 24 + 100] ^= 1;  // a byte of the first frame's page

  struct Case {
    const char* name;
    std::string main, wal, shm;
    HistoryTrouble trouble;
    bool log_readable;
  };
  const Case cases[] = {
      {"damaged, its log holds the last rows", zeroed_rows, crash.wal, crash.shm, HistoryTrouble::kDamaged,
       true},
      {"whole only through its log", zeroed_header, crash.wal, crash.shm, HistoryTrouble::kNone, true},
      {"empty beside its log", "", crash.wal, crash.shm, HistoryTrouble::kDamaged, true},
      {"damaged, garbage side files", garbage(64 * 1024, 3), garbage(40000, 5), garbage(32768, 7),
       HistoryTrouble::kDamaged, false},
      {"damaged, a log whose first frame is torn", zeroed_rows, flipped_log, crash.shm,
       HistoryTrouble::kDamaged, false},
      {"sound, its log holds the last rows", crash.main, crash.wal, crash.shm, HistoryTrouble::kNone, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir.path("case" + std::to_string(++n));
    fs::create_directory(folder);
    const std::string path = folder + "/vantaloop.sqlite3";
    write_file(path, c.main);
    write_file(path + "-wal", c.wal);
    write_file(path + "-shm", c.shm);
    auto unchanged = [&] {
      EXPECT_TRUE(read_all(path) == c.main) << "the file changed";
      EXPECT_TRUE(read_all(path + "-wal") == c.wal) << "the log changed";
      EXPECT_TRUE(read_all(path + "-shm") == c.shm) << "the shared memory changed";
      EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 3);
    };

    HistoryLook look = look_at_history(path);
    EXPECT_EQ(look.trouble, c.trouble) << look.why;
    if (look.trouble == HistoryTrouble::kDamaged) {
      EXPECT_EQ(look.log_pages > 0, c.log_readable) << look.log_pages;
    }
    unchanged();
    if (c.trouble == HistoryTrouble::kNone) {
      // SQLite reads the rows of the log once the history is opened as the program opens it.
      auto opened = open_looked_at_history(path, false);
      ASSERT_TRUE(opened) << opened.error().why;
      auto rows =
          Statement::prepare((*opened)->connection, "SELECT count(*) FROM settings WHERE key LIKE 'late%'");
      ASSERT_TRUE(rows);
      ASSERT_TRUE(rows->step().value_or(false));
      EXPECT_EQ(sqlite3_column_int(rows->get(), 0), 200);
      continue;
    }
    auto refused = open_looked_at_history(path, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().trouble, HistoryTrouble::kDamaged);
    if (c.log_readable) {
      EXPECT_EQ(trouble_text(refused.error()),
                look.why + "; its log " + path + "-wal still holds recent changes (pages: " +
                    std::to_string(look.log_pages) + ") that SQLite can read through it");
    }
    unchanged();

    // Moving aside takes all three together, under one new name.
    auto moved = move_history_aside(path, std::chrono::system_clock::now());
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_TRUE(read_all(*moved) == c.main);
    EXPECT_TRUE(read_all(*moved + "-wal") == c.wal);
    EXPECT_TRUE(read_all(*moved + "-shm") == c.shm);
    for (const char* name : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(path + name)) << name;
  }

  // A log cut within its last frames still gives what it committed before the cut.
  const std::string path = dir.path("cut.sqlite3");
  write_file(path, zeroed_rows);
  write_file(path + "-wal", crash.wal.substr(0, crash.wal.size() / 2));
  const int half = look_at_history(path).log_pages;
  write_file(path + "-wal", crash.wal);
  const int whole = look_at_history(path).log_pages;
  EXPECT_GT(half, 0);
  EXPECT_LT(half, whole);
}

// What keeps a history from opening that is no damage: named with its reason, never offered to
// be moved aside, and nothing written.
TEST(HistoryDamage, EveryOtherTroubleIsNamed) {
  TempFolder dir;
  const std::string sound = healthy_history(dir, "sound.sqlite3");
  const std::string bytes = read_all(sound);
  fs::create_directory(dir.path("folder"));
  fs::create_directory(dir.path("folder/vantaloop.sqlite3"));
  fs::create_directory(dir.path("fifo"));
  ASSERT_EQ(mkfifo(dir.path("fifo/vantaloop.sqlite3").c_str(), 0600), 0);
  fs::create_directory(dir.path("device"));
  fs::create_symlink("/dev/zero", dir.path("device/vantaloop.sqlite3"));
  struct Case {
    const char* folder;
    HistoryTrouble trouble;
    std::string why;
  };
  const Case cases[] = {
      {"folder", HistoryTrouble::kFolder, "it is a folder, not a file"},
      {"fifo", HistoryTrouble::kPipe, "it is a named pipe, not a file"},
      {"device", HistoryTrouble::kDevice, "it is a device, not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string path = dir.path(std::string(c.folder) + "/vantaloop.sqlite3");
    auto refused = open_looked_at_history(path, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().trouble, c.trouble);
    EXPECT_EQ(refused.error().why, c.why);
    EXPECT_EQ(refused.error().subject, path);
    EXPECT_FALSE(fs::exists(path + "-wal"));
  }

  // Permissions, as a user other than root (who may write all of them): the file belongs to
  // root, or to that user and is read-only, or its folder is. Root looks as user 65534.
  const bool root = geteuid() == 0;
  bool skipped = false;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  struct Permission {
    const char* folder;
    unsigned file_mode, folder_mode;
    bool user_owns;
    HistoryTrouble trouble;
    std::string why;
  };
  const Permission permissions[] = {
      {"theirs", 0600, 0777, false, HistoryTrouble::kOtherUsers,
       "the file belongs to another user (user id 0) and this user may not write it"},
      {"read-only", 0444, 0755, true, HistoryTrouble::kReadOnlyFile, "the file is read-only"},
      {"unreadable", 0200, 0755, true, HistoryTrouble::kUnreadable, "the file may not be read"},
      {"read-only folder", 0644, 0555, true, HistoryTrouble::kReadOnlyFolder, ""},
  };
  for (const Permission& p : permissions) {
    SCOPED_TRACE(p.folder);
    if (!p.user_owns && !root) {
      skipped = true;
      continue;
    }
    const std::string folder = dir.path(p.folder);
    const std::string path = folder + "/vantaloop.sqlite3";
    fs::create_directory(folder);
    write_file(path, bytes);
    ASSERT_EQ(chmod(path.c_str(), p.file_mode), 0);
    if (p.user_owns && root) {
      ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
      ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chmod(folder.c_str(), p.folder_mode), 0);
    auto seen = velmora::testing::run_in_forked_child(
        30,
        [root] {
          if (!root) return "";
          return setgid(65534) == 0 && setuid(65534) == 0 ? "" : "cannot become user 65534";
        },
        [&] {
          auto refused = open_looked_at_history(path, true);
          if (refused) return std::string("opened");
          return std::string(trouble_name(refused.error().trouble)) + ": " + refused.error().subject + ": " +
                 refused.error().why;
        });
    ASSERT_TRUE(seen) << seen.error();
    const std::string expected_why =
        p.trouble == HistoryTrouble::kReadOnlyFolder
            ? "its folder " + folder + " is read-only, and SQLite keeps its side files there"
            : p.why;
    const std::string subject = p.trouble == HistoryTrouble::kReadOnlyFolder ? folder : path;
    EXPECT_EQ(*seen, std::string(trouble_name(p.trouble)) + ": " + subject + ": " + expected_why);
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    EXPECT_TRUE(read_all(path) == bytes);
    EXPECT_FALSE(fs::exists(path + "-wal"));
  }
  if (skipped) GTEST_SKIP() << "another user's file needs root (to look as user 65534)";
}

TEST(HistoryDamage, MovingAsideKeepsTheFileAndNeverReplacesOne) {
  TempFolder dir;
  const std::string path = dir.path("vantaloop.sqlite3");
  const auto now =
      std::chrono::system_clock::time_point(std::chrono::seconds(1766000000));  // 2025-12-17 19:33:20
  const std::string stem = path + ".damaged-20251217-193320";
  write_file(path, "garbage");
  write_file(path + "-wal", "its log");
  write_file(dir.path("other.txt"), "other");
  write_file(stem, "an earlier one");

  auto moved = move_history_aside(path, now);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, stem + "-2");
  EXPECT_EQ(read_all(*moved), "garbage");
  EXPECT_EQ(read_all(*moved + "-wal"), "its log");
  EXPECT_EQ(read_all(stem), "an earlier one");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path + "-wal"));
  EXPECT_EQ(read_all(dir.path("other.txt")), "other");

  // A new history starts in its place.
  auto fresh = open_storage(path, true);
  EXPECT_TRUE(fresh) << fresh.error();

  // Nothing to move: the system's text, with the name.
  auto missing = move_history_aside(dir.path("none.sqlite3"), now);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), dir.path("none.sqlite3") + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmora::storage
