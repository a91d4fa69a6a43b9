// Telling a damaged history from one that cannot be opened for other reasons, and moving it aside.

#include "src/storage/history_damage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "core/platform/file_calls.h"
#include "src/storage/history_log.h"
#include "src/storage/history_pages.h"
#include "src/storage/read_only_opening.h"
#include "src/storage/sqlite.h"
#include "src/storage/storage.h"
#include "src/storage/test_support.h"
#include "testing/forked_child.h"
#include "testing/own_mounts.h"
#include "testing/temp_folder.h"
#include "testing/write_file.h"

namespace velmora::storage {
namespace {

namespace fs = std::filesystem;
using testing::copied_in_beside_log;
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
  // An earlier copy of the file put back beside the later file's log, and a log that SQLite takes
  // whole whose copies of the first page are no database's: each tree may read whole, the two
  // together do not.
  const CrashedHistory copied = copied_in_beside_log(dir);
  const std::string no_first_page = testing::with_first_page(crash.wal, garbage(4096, 11));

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
      {"a copied-in file beside the local log", copied.main, copied.wal, copied.shm, HistoryTrouble::kDamaged,
       true},
      {"a log whose first page is no database's", crash.main, no_first_page, crash.shm,
       HistoryTrouble::kDamaged, true},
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
                look.why + "; its log " + path +
                    "-wal still holds recent changes (pages: " + std::to_string(look.log_pages) + ")");
    }
    unchanged();

    // Moving aside takes all three together, under one new name.
    auto moved = move_history_aside(path, std::chrono::system_clock::now());
    ASSERT_TRUE(moved) << moved.error().why;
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
  ASSERT_TRUE(moved) << moved.error().why;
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
  EXPECT_EQ(missing.error().trouble, HistoryTrouble::kNotMoved);
  EXPECT_EQ(missing.error().why, dir.path("none.sqlite3") + ": No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().changed, "");
}

// Where the folder takes no second name for a file (FAT, exFAT), the rename that refuses a taken
// name moves the three; where neither can be had, or the history itself will not go, whatever was
// moved is put back, and what could not be is told.
TEST(HistoryDamage, MovingAsideWithoutHardLinksOrFailingHalfWay) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1766000000));
  auto refused = [](int code) {
    return [code](const std::string&, const std::string&) -> std::expected<void, int> {
      return std::unexpected(code);
    };
  };
  auto renames_but = [](std::string refused_from, int code) {
    return [refused_from, code](const std::string& from, const std::string& to) -> std::expected<void, int> {
      if (from == refused_from) return std::unexpected(code);
      return platform::system_file_calls().rename_new(from, to);
    };
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& path, platform::FileCalls& calls)> calls;
    std::string why;      // after the path; empty when it moves
    std::string changed;  // with <path> and <aside> for the names
  };
  const Case cases[] = {
      {"no hard links", [&](const std::string&, platform::FileCalls& calls) { calls.link = refused(EPERM); },
       "", ""},
      {"no hard links, no free-name rename",
       [&](const std::string&, platform::FileCalls& calls) {
         calls.link = refused(EPERM);
         calls.rename_new = refused(EINVAL);
       },
       "-wal: Operation not permitted (os error 1)", ""},
      {"the history itself refused",
       [&](const std::string& path, platform::FileCalls& calls) {
         calls.rename_new = renames_but(path, EACCES);
       },
       ": Permission denied (os error 13)", ""},
      {"the history refused, its log kept aside",
       [&](const std::string& path, platform::FileCalls& calls) {
         calls.rename_new = [path](const std::string& from,
                                   const std::string& to) -> std::expected<void, int> {
           if (from == path || from.ends_with(".damaged-20251217-193320-wal")) return std::unexpected(EACCES);
           return platform::system_file_calls().rename_new(from, to);
         };
       },
       ": Permission denied (os error 13)", "<path>-wal is now <aside>-wal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const std::string path = dir.path("vantaloop.sqlite3");
    const std::string aside = path + ".damaged-20251217-193320";
    write_file(path, "garbage");
    write_file(path + "-wal", "its log");
    write_file(path + "-shm", "its index");
    platform::FileCalls calls;
    c.calls(path, calls);
    std::expected<std::string, HistoryLook> moved;
    {
      platform::ScopedFileCalls scoped(calls);
      moved = move_history_aside(path, now);
    }
    if (c.why.empty()) {
      ASSERT_TRUE(moved) << moved.error().why;
      EXPECT_EQ(*moved, aside);
      EXPECT_EQ(read_all(aside), "garbage");
      EXPECT_EQ(read_all(aside + "-wal"), "its log");
      EXPECT_EQ(read_all(aside + "-shm"), "its index");
      for (const char* side : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(path + side)) << side;
      continue;
    }
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().trouble, HistoryTrouble::kNotMoved);
    EXPECT_EQ(moved.error().why, path + c.why);
    std::string changed = c.changed;
    for (auto [key, value] : {std::pair{"<path>", path}, std::pair{"<aside>", aside}}) {
      if (auto at = changed.find(key); at != std::string::npos)
        changed.replace(at, std::string(key).size(), value);
      if (auto at = changed.find(key); at != std::string::npos)
        changed.replace(at, std::string(key).size(), value);
    }
    EXPECT_EQ(moved.error().changed, changed);
    EXPECT_EQ(read_all(path), "garbage");
    EXPECT_EQ(read_all(path + "-shm"), "its index");
    EXPECT_EQ(read_all(c.changed.empty() ? path + "-wal" : aside + "-wal"), "its log");
    EXPECT_EQ(fs::exists(path + "-wal"), c.changed.empty());
  }
}

// A history as its own processes leave it when killed at any moment (one or two connections,
// checkpointing now and then) shows no sign that calls for reading every page: the look
// before each start costs what SQLite's opening costs. Each round is looked at as it is left.
TEST(HistoryDamage, AHistoryKilledWhileWrittenShowsNoSignOfTrouble) {
  TempFolder dir;
  std::mt19937 random(20251217);
  int with_log = 0;
  constexpr int kRounds = 24;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string path = dir.path("killed" + std::to_string(round) + ".sqlite3");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto first = open_storage(path, false);
      auto second = open_storage(path, false);
      if (!first || !second) _exit(2);
      // Killed once the history is made: a history killed while made is SQLite's to roll back.
      (void)!write(ready[1], "r", 1);
      (void)(*first)->connection.exec(round % 2 == 0 ? "PRAGMA wal_autocheckpoint=20"
                                                     : "PRAGMA wal_autocheckpoint=0");
      std::mt19937 writes(static_cast<unsigned>(round));
      for (int i = 0;; ++i) {
        // A third of the rounds write through one connection alone.
        Connection& db = round % 3 != 0 && writes() % 2 == 0 ? (*second)->connection : (*first)->connection;
        const int size = static_cast<int>(writes() % 900) + 10;
        std::string sql;
        switch (writes() % 4) {
          case 0:
            sql = "INSERT INTO settings VALUES('k" + std::to_string(i) + "', hex(randomblob(" +
                  std::to_string(size) + ")))";
            break;
          case 1:
            sql =
                "UPDATE settings SET value=hex(randomblob(" + std::to_string(size) + ")) WHERE rowid % 7 = 3";
            break;
          case 2: sql = "DELETE FROM settings WHERE rowid % 11 = " + std::to_string(i % 11); break;
          default: sql = "PRAGMA wal_checkpoint(PASSIVE)";
        }
        (void)db.exec(sql.c_str());
      }
    }
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    close(ready[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;

    const HistoryLog log = read_history_log(path + "-wal");
    with_log += log.pages > 0;
    auto db = open_read_only_through_log(path);
    ASSERT_TRUE(db) << db.error();
    auto trees = read_schema_trees(*db);
    ASSERT_TRUE(trees) << sqlite3_errstr(trees.error());
    auto pages = HistoryPages::open(path, log);
    ASSERT_TRUE(pages);
    EXPECT_EQ(pages->first_sign(*trees), std::nullopt);
    const std::string main = read_all(path), wal = read_all(path + "-wal"), shm = read_all(path + "-shm");
    EXPECT_EQ(look_at_history(path).trouble, HistoryTrouble::kNone);
    EXPECT_EQ(look_at_history(path, LookDepth::kEveryPage).trouble, HistoryTrouble::kNone);
    EXPECT_TRUE(read_all(path) == main && read_all(path + "-wal") == wal && read_all(path + "-shm") == shm)
        << "looking changed a file";
  }
  // Most rounds end with changes in the log that the file does not hold yet.
  EXPECT_GT(with_log, kRounds / 2);
}

// A history on a full disk: the opening fails, and what it made beside the history (a new log and
// its index, or a new empty history) is taken away again. The folder is a tmpfs of 1 MiB in a
// mount namespace of the test's own, filled to the last byte.
TEST(HistoryDamage, AnOpeningOnAFullDiskLeavesNothingNew) {
  if (auto why = velmora::testing::own_mounts_unavailable()) GTEST_SKIP() << *why;
  TempFolder dir;
  const std::string folder = dir.path("data");
  fs::create_directory(folder);
  auto outcome = velmora::testing::run_with_own_mounts(60, [&]() -> std::string {
    if (std::string failed = velmora::testing::mount_empty(folder, "1m"); !failed.empty()) return failed;
    const std::string sound = folder + "/sound.sqlite3";
    if (auto made = open_storage(sound, false); !made) return "no history: " + made.error();
    std::string failures;
    for (int n = 0;; ++n) {
      auto wrote = std::ofstream(folder + "/filler" + std::to_string(n), std::ios::binary);
      wrote << std::string(64 * 1024, 'x');
      wrote.flush();
      if (!wrote) break;
    }
    auto listing = [&] {
      std::string names;
      for (const auto& entry : fs::directory_iterator(folder)) {
        names += entry.path().filename().string() + ":" + std::to_string(entry.file_size()) + " ";
      }
      return names;
    };
    const std::string bytes = read_all(sound);
    for (const std::string& path : {sound, folder + "/missing.sqlite3"}) {
      const std::string before = listing();
      auto refused = open_looked_at_history(path, true);
      if (refused) {
        failures += path + " opened\n";
        continue;
      }
      if (refused.error().trouble != HistoryTrouble::kDiskFull) {
        failures += path + ": " + std::string(trouble_name(refused.error().trouble)) + ": " +
                    refused.error().why + "\n";
      }
      if (!refused.error().changed.empty()) failures += path + ": " + refused.error().changed + "\n";
      if (listing() != before) failures += path + ": before " + before + "after " + listing() + "\n";
    }
    if (read_all(sound) != bytes) failures += "the history changed\n";
    return failures;
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, "");
}

}  // namespace
}  // namespace velmora::storage
