/*
 * Opens real SQLite files in temporary folders and checks what open_storage leaves in them. A test
 * usually prepares a file through a raw connection or a first opening, calls open_storage, then
 * reads the result back through a raw connection, so it judges what reached the file and not just
 * what the handle says. The Recovery fixture also forks child processes, because whether a running
 * job counts as abandoned depends on the processes named in its row. The remaining tests cover
 * refused paths and files, waiting for a lock, poisoning, and old seen markers moving out of the
 * settings.
 */
#include "src/storage/storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/platform/process_start.h"
#include "src/storage/seen_marker_table.h"
#include "src/storage/test_support.h"
#include "testing/own_mounts.h"
#include "testing/temp_folder.h"
#include "testing/write_file.h"

namespace velmora::storage {
namespace {

using testing::raw_exec;
using testing::raw_open;
using testing::raw_rows;
using testing::raw_value;
using velmora::testing::TempFolder;

// Turns a refused opening into an exception, which GoogleTest reports as a failure of the running
// test, so callers use the handle unchecked. Some callers drop the handle at once: they want only
// what the opening did to the file.
std::shared_ptr<Storage> open_or_die(const std::string& path, bool recover) {
  auto storage = open_storage(path, recover);
  if (!storage) throw std::runtime_error(storage.error());
  return *storage;
}

// The text sqlite_master must show for jobs, both in a fresh file and in one migrated from four
// columns. SQLite appends the definition of an added column to the stored CREATE text after a
// comma and a space, hence the different spacing from title onwards. The comparison is by exact
// text, so even a changed space fails it.
constexpr char kJobsTable[] =
    "CREATE TABLE jobs(id INTEGER PRIMARY KEY,created_at TEXT NOT NULL DEFAULT "
    "(strftime('%Y-%m-%dT%H:%M:%fZ','now')),status TEXT NOT NULL,pipeline TEXT NOT NULL, title TEXT NOT NULL "
    "DEFAULT '', notes TEXT NOT NULL DEFAULT '', error TEXT NOT NULL DEFAULT '', finished_at TEXT NOT NULL "
    "DEFAULT '', worker_pid INTEGER NOT NULL DEFAULT 0, host_pid INTEGER NOT NULL DEFAULT 0, host_start TEXT "
    "NOT NULL "
    "DEFAULT '')";

TEST(OpenStorage, FreshFileGetsSchemaWalAndVersion) {
  TempFolder dir;
  std::string path = dir.path("vantaloop.sqlite3");
  // The handle has to outlive the check below: SQLite normally deletes the -wal file when the last
  // connection to the database closes.
  auto storage = open_or_die(path, true);
  EXPECT_TRUE(std::filesystem::exists(path + "-wal"));

  auto db = raw_open(path);
  // WAL mode is stored in the file, so a raw connection that never asked for it reports it too.
  EXPECT_EQ(raw_value(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw_value(db, "PRAGMA user_version"), "2");
  EXPECT_THAT(raw_rows(db,
                       "SELECT name,sql FROM sqlite_master WHERE type='table' AND name IN "
                       "('files','jobs','settings') ORDER BY name"),
              ::testing::ElementsAre(
                  "files|CREATE TABLE files(job_id INTEGER NOT NULL REFERENCES jobs(id),path TEXT NOT NULL,"
                  "original TEXT NOT NULL,result TEXT,status TEXT NOT NULL,PRIMARY KEY(job_id,path))",
                  std::string("jobs|") + kJobsTable,
                  "settings|CREATE TABLE settings(key TEXT PRIMARY KEY,value TEXT NOT NULL)"));
  // Beside them, the watch folders' seen markers and the summaries the history pages read.
  EXPECT_THAT(
      raw_rows(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
      ::testing::ElementsAre("files", "jobs", "seen_markers", "settings", "summary_block_data",
                             "summary_blocks", "summary_changes", "summary_layout", "summary_pipelines",
                             "summary_totals", "unfinished_files", "unfinished_jobs"));
  EXPECT_THAT(raw_rows(db, "SELECT name FROM pragma_table_info('jobs')"),
              ::testing::ElementsAre("id", "created_at", "status", "pipeline", "title", "notes", "error",
                                     "finished_at", "worker_pid", "host_pid", "host_start"));

  // The connection enforces foreign keys: a files row needs its job.
  auto bad = storage->connection.exec("INSERT INTO files VALUES(99,'p','{}',NULL,'queued')");
  // Foreign keys are enforced per connection in SQLite, so the insert goes through the storage's
  // own connection; `db` would prove nothing about it. The jobs table is still empty, so job 99
  // has no row to refer to.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "FOREIGN KEY constraint failed");
}

TEST(OpenStorage, OldFourColumnTableIsMigratedOnce) {
  TempFolder dir;
  std::string path = dir.path("old.sqlite3");
  {
    // The inner block closes the raw connection before open_storage gets the file, so the
    // migration meets no other user of it.
    auto db = raw_open(path);
    raw_exec(
        db,
        "CREATE TABLE jobs(id INTEGER PRIMARY KEY,created_at TEXT NOT NULL DEFAULT "
        "(strftime('%Y-%m-%dT%H:%M:%fZ','now')),status TEXT NOT NULL,pipeline TEXT NOT NULL);"
        "INSERT INTO jobs(created_at,status,pipeline) VALUES('2024-01-01T00:00:00.000Z','completed','{}');"
        "PRAGMA user_version=1;");
  }
  open_or_die(path, false);
  auto db = raw_open(path);
  EXPECT_EQ(raw_value(db, "SELECT sql FROM sqlite_master WHERE name='jobs'"), kJobsTable);
  // Columns are joined by bars: id 1, four empty texts (title, notes, error, finished_at), then
  // worker_pid 0. The old row survives and takes the defaults of the added columns.
  EXPECT_EQ(raw_value(db, "SELECT id,title,notes,error,finished_at,worker_pid FROM jobs"), "1|||||0");
  EXPECT_EQ(raw_value(db, "SELECT host_pid FROM jobs"), "0");
  EXPECT_EQ(raw_value(db, "PRAGMA user_version"), "2");

  // SQLite refuses to add a column that exists, so a second opening must notice that nothing is
  // missing. The count stays at 11: the four old columns and the seven added ones.
  open_or_die(path, false);
  EXPECT_EQ(raw_value(db, "SELECT count(*) FROM pragma_table_info('jobs')"), "11");
}

// The table lacks notes, host_pid and host_start, while user_version is still SQLite's default 0,
// so the columns present have to decide what is added. SQLite appends new columns at the end:
// notes lands after worker_pid here, but before error in a fresh file. Column order therefore
// differs between files, and queries on jobs must name their columns.
TEST(OpenStorage, HalfMigratedTableGetsOnlyTheMissingColumn) {
  TempFolder dir;
  std::string path = dir.path("half.sqlite3");
  {
    auto db = raw_open(path);
    raw_exec(db,
             "CREATE TABLE jobs(id INTEGER PRIMARY KEY,created_at TEXT NOT NULL,status TEXT NOT NULL,"
             "pipeline TEXT NOT NULL,title TEXT NOT NULL DEFAULT '',error TEXT NOT NULL DEFAULT '',"
             "finished_at TEXT NOT NULL DEFAULT '',worker_pid INTEGER NOT NULL DEFAULT 0)");
  }
  open_or_die(path, false);
  auto db = raw_open(path);
  EXPECT_THAT(raw_rows(db, "SELECT name FROM pragma_table_info('jobs')"),
              ::testing::ElementsAre("id", "created_at", "status", "pipeline", "title", "error",
                                     "finished_at", "worker_pid", "notes", "host_pid", "host_start"));
}

// Gives each test a database of jobs 1 to 13 whose rows name living, ended or mismatched
// processes. The tests differ only in whether the next opening recovers. The two children must
// last as long as the test, since the rows hold their process numbers.
class Recovery : public ::testing::Test {
 protected:
  // The first opening lays down the full schema with recovery off, so the rows can be inserted
  // raw. A failed ASSERT here skips the test body, but TearDown still runs and must cope with
  // children that were never forked.
  void SetUp() override {
    path_ = dir_.path("v.sqlite3");
    open_or_die(path_, false);
    auto db = raw_open(path_);
    // Job 1 is running with no process numbers at all, the plainest abandoned job. Its five files
    // cover each file status, to show that only queued and processing ones change. Jobs 2 to 4 are
    // not running, and their queued files must stay queued.
    raw_exec(db,
             "INSERT INTO jobs(id,status,pipeline) VALUES(1,'running','{}'),(2,'draft','{}'),"
             "(3,'interrupted','{}'),(4,'completed','{}');"
             "INSERT INTO files(job_id,path,original,status) VALUES"
             "(1,'a','{}','queued'),(1,'b','{}','processing'),(1,'c','{}','done'),(1,'d','{}','error'),"
             "(1,'e','{}','cancelled'),(2,'a','{}','queued'),(3,'a','{}','queued'),(4,'a','{}','queued');");
    // Another process's jobs by the ids on their rows, without the host's start (rows of older
    // builds): one whose host lives (a process of this program, begun before the row), one without
    // a host whose worker lives, one whose host has ended beside its worker (no process has a
    // number that high), one whose processes have both ended. Then by the host's start too: the
    // parent's own, and one of another boot, as when the parent took the number of a host that ran
    // before a restart. Last, rows without a start whose number a process took that cannot be
    // their host: one of another program (this test's parent), and one of this program that began
    // after the row was made.
    ours_ = ::fork();
    // The child must not return from SetUp, or a second copy of the test runner would carry on
    // with tests and destructors. Forking without exec keeps it on the same executable, which
    // makes it a process of this program. _exit leaves without running exit handlers.
    if (ours_ == 0) {
      ::pause();
      ::_exit(0);
    }
    ASSERT_GT(ours_, 0);
    const std::string ours = std::to_string(ours_);
    const std::string parent = std::to_string(::getppid());
    const auto parent_start = platform::process_start_mark(::getppid());
    ASSERT_TRUE(parent_start);
    // The rows come in pairs that differ in one fact. Jobs 5 and 13 name the same living child,
    // but 5 takes the present as created_at while 13 claims the year 2000, before the child began.
    // Jobs 9, 10 and 12 all name the parent: with its true start, with the start of another boot,
    // and with none. Job 8 has a living worker beside an ended host, whereas job 6 has a living
    // worker and no host.
    raw_exec(db,
             "INSERT INTO jobs(id,status,pipeline,host_pid,worker_pid,host_start) VALUES(5,'running','{}'," +
                 ours + ",0,''),(6,'running','{}',0," + ours +
                 ",''),(7,'running','{}',99999999,99999998,''),(8,'running','{}',99999999," + ours +
                 ",''),(9,'running','{}'," + parent + ",0,'" + *parent_start + "'),(10,'running','{}'," +
                 parent + ",0,'" + other_boot(*parent_start) + "'),(12,'running','{}'," + parent +
                 ",0,'');"
                 "INSERT INTO jobs(id,created_at,status,pipeline,host_pid,worker_pid,host_start) VALUES"
                 "(13,'2000-01-01T00:00:00.000Z','running','{}'," +
                 ours +
                 ",0,'');"
                 "INSERT INTO files(job_id,path,original,status) VALUES(5,'a','{}','processing'),"
                 "(6,'a','{}','queued'),(7,'a','{}','processing'),(8,'a','{}','queued'),"
                 "(9,'a','{}','processing'),(10,'a','{}','processing'),(12,'a','{}','processing'),"
                 "(13,'a','{}','processing');");
    // A host killed whose parent has not collected it yet (a zombie, with its number and its start
    // still shown), as a window killed with its launcher leaves until init gets to it.
    zombie_ = ::fork();
    if (zombie_ == 0) ::_exit(0);
    ASSERT_GT(zombie_, 0);
    // WNOWAIT waits for the child to end but leaves it uncollected, so it stays a zombie for the
    // whole test. A plain waitpid would free its number and remove the case.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie_), nullptr, WEXITED | WNOWAIT), 0);
    const auto zombie_start = platform::process_start_mark(zombie_);
    ASSERT_TRUE(zombie_start);
    // Number and start both match the process here, so only its having ended can mark job 11 as
    // abandoned.
    raw_exec(db,
             "INSERT INTO jobs(id,status,pipeline,host_pid,worker_pid,host_start) VALUES(11,'running','{}'," +
                 std::to_string(zombie_) + ",0,'" + *zombie_start +
                 "');INSERT INTO files(job_id,path,original,status) VALUES(11,'a','{}','processing');");
  }
  // The checks for a positive number matter: both fields are -1 until a fork succeeds, and
  // kill(-1, ...) would signal every process this user may signal. The zombie needs only
  // collecting, while the paused child has to be killed first or waitpid would never return.
  void TearDown() override {
    if (zombie_ > 0) ::waitpid(zombie_, nullptr, 0);
    if (ours_ > 0) {
      ::kill(ours_, SIGKILL);
      ::waitpid(ours_, nullptr, 0);
    }
  }
  // The same start ticks after a boot of another id.
  static std::string other_boot(const std::string& start) {
    // Replaces what stands before the first space and keeps the rest, so "abc 4512" becomes the
    // zero id followed by " 4512". The mark must contain a space: substr throws when find returns
    // npos.
    return "00000000-0000-0000-0000-000000000000" + start.substr(start.find(' '));
  }
  // Lists jobs first, as "1:running", then files with the job id and path run together, as
  // "1a:queued". Jobs are sorted by number, so 10 follows 9. A new raw connection is opened for
  // each call.
  std::vector<std::string> states() {
    auto db = raw_open(path_);
    auto jobs = raw_rows(db, "SELECT id||':'||status FROM jobs ORDER BY id");
    auto files = raw_rows(db, "SELECT job_id||path||':'||status FROM files ORDER BY job_id,path");
    jobs.insert(jobs.end(), files.begin(), files.end());
    return jobs;
  }
  TempFolder dir_;
  std::string path_;
  pid_t zombie_ = -1;
  pid_t ours_ = -1;  // a process of this program, begun before the rows
};

// Only jobs 5, 6 and 9 keep running: a living host of this program older than the row, a living
// worker with no host named, and a host whose start matches. A living worker does not save job 8,
// whose host has ended. File 3a stays queued because its job was interrupted before this opening
// and is not touched again.
TEST_F(Recovery, AbandonedJobsAndTheirUnfinishedFilesBecomeInterruptedLiveOnesStay) {
  open_or_die(path_, true);
  EXPECT_THAT(states(),
              ::testing::ElementsAre(
                  "1:interrupted", "2:draft", "3:interrupted", "4:completed", "5:running", "6:running",
                  "7:interrupted", "8:interrupted", "9:running", "10:interrupted", "11:interrupted",
                  "12:interrupted", "13:interrupted", "1a:interrupted", "1b:interrupted", "1c:done",
                  "1d:error", "1e:cancelled", "2a:queued", "3a:queued", "4a:queued", "5a:processing",
                  "6a:queued", "7a:interrupted", "8a:interrupted", "9a:processing", "10a:interrupted",
                  "11a:interrupted", "12a:interrupted", "13a:interrupted"));
}

// The last check keeps the comparison from passing emptily: job 1 really was running, so a
// recovery would have shown.
TEST_F(Recovery, RecoverOffLeavesEverything) {
  auto before = states();
  open_or_die(path_, false);
  EXPECT_EQ(states(), before);
  EXPECT_EQ(before[0], "1:running");
}

TEST(OpenStorage, PathWithNulFailsAndCreatesNothing) {
  TempFolder dir;
  std::string path = dir.path("a.sqlite3");
  // The std::string carries the NUL, but SQLite takes a C string and would stop there, opening
  // "a.sqlite3" instead. The empty folder at the end shows that no file was made under the
  // shortened name.
  path.push_back('\0');
  path += "b";
  auto storage = open_storage(path, true);
  ASSERT_FALSE(storage.has_value());
  EXPECT_THAT(storage.error(), ::testing::HasSubstr("NUL"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(OpenStorage, FileThatIsNotADatabaseIsRefusedAndKept) {
  TempFolder dir;
  std::string path = dir.path("vantaloop.sqlite3");
  // The text overwrites the place where SQLite expects its own header string. The file must not be
  // empty, since SQLite accepts an empty file as a new database.
  std::string bytes(4096, 'x');
  bytes.replace(0, 20, "this is not sqlite!\n");
  velmora::testing::write_file(path, bytes);
  auto storage = open_storage(path, true);
  ASSERT_FALSE(storage.has_value());
  EXPECT_EQ(storage.error(), "file is not a database");
  EXPECT_EQ(testing::read_file(path), bytes);
}

// A folder that cannot be written: a database cannot be made there, and the one there is refused,
// left as it was. Read-only as a mount (as root, or in a user namespace) and by its mode (which
// binds only a user other than root).
TEST(OpenStorage, ReadOnlyFolderGivesAClearErrorAndKeepsTheFile) {
  // One way of making a folder read-only. `run` is handed the openings as a function because they
  // have to happen while the folder is read-only. Its error means the case could not be carried
  // out; its value is what the two openings said.
  struct Case {
    const char* name;
    std::optional<std::string> unavailable;  // why the case cannot run here
    // Opens both databases in the folder once it is read-only; what each open said.
    std::function<std::expected<std::string, std::string>(const std::filesystem::path& folder,
                                                          const std::function<std::string()>& open_both)>
        run;
  };
  const Case cases[] = {
      {"a read-only mount", velmora::testing::own_mounts_unavailable(),
       [](const std::filesystem::path& folder, const std::function<std::string()>& open_both) {
         return velmora::testing::run_with_own_mounts(30, [&] {
           // Both calls are made, in this order, while the list is built: the folder first becomes
           // a mount of its own, which can then be made read-only. A failure text is returned as
           // the result, so it shows up in the comparison of messages below.
           for (const std::string& failed :
                {velmora::testing::bind_folder(folder, folder), velmora::testing::make_read_only(folder)})
             if (!failed.empty()) return failed;
           return open_both();
         });
       }},
      {"a folder of mode 0555",
       ::geteuid() == 0 ? std::optional<std::string>("root writes to a folder whatever its mode")
                        : std::nullopt,
       [](const std::filesystem::path& folder, const std::function<std::string()>& open_both) {
         namespace fs = std::filesystem;
         // Only the folder loses its write bits; the database in it keeps its own mode. SQLite
         // still cannot write to it, because it has to create journal files beside it. The execute
         // bits stay so that names in the folder can be reached.
         fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
         std::expected<std::string, std::string> said = open_both();
         // Write permission comes back before returning, as the entries of a folder without it
         // cannot be removed.
         fs::permissions(folder, fs::perms::owner_all);
         return said;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Prints and goes on where GTEST_SKIP would leave the whole test and lose the other case too.
    if (c.unavailable) {
      std::printf("not run here, %s: %s\n", c.name, c.unavailable->c_str());
      continue;
    }
    TempFolder dir;
    std::filesystem::path folder = dir.path("ro");
    std::filesystem::create_directory(folder);
    std::string existing = (folder / "old.sqlite3").string();
    {
      // The raw connection closes with this block, before the bytes are recorded for the later
      // comparison. The file has no jobs table, so opening it calls for a write.
      auto db = raw_open(existing);
      raw_exec(db,
               "CREATE TABLE settings(key TEXT PRIMARY KEY,value TEXT NOT NULL);"
               "INSERT INTO settings VALUES('k','1');");
    }
    std::string before = testing::read_file(existing);
    // Both outcomes are put into one text, a line for each opening, with "opened" standing for an
    // unexpected success.
    auto said = c.run(folder, [&] {
      auto fresh = open_storage((folder / "new.sqlite3").string(), true);
      auto old = open_storage(existing, true);
      return (fresh ? std::string("opened") : fresh.error()) + "\n" +
             (old ? std::string("opened") : old.error());
    });
    ASSERT_TRUE(said.has_value()) << said.error();
    // The messages differ because new.sqlite3 cannot be created at all, while old.sqlite3 can be
    // opened and read and fails only at its first write.
    EXPECT_EQ(*said, "unable to open database file\nattempt to write a readonly database");
    EXPECT_FALSE(std::filesystem::exists(folder / "new.sqlite3"));
    EXPECT_EQ(testing::read_file(existing), before);
  }
}

TEST(OpenStorage, LockedDatabaseIsWaitedForThenReportedBusy) {
  TempFolder dir;
  std::string path = dir.path("v.sqlite3");
  auto storage = open_or_die(path, false);
  // Gives the later openings a job to recover, so that the last check can tell whether one got
  // through.
  raw_exec(storage->connection, "INSERT INTO jobs(status,pipeline) VALUES('running','{}')");

  auto other = raw_open(path);
  // IMMEDIATE takes the write lock at once, without writing anything, and holds it until the
  // COMMIT below.
  raw_exec(other, "BEGIN IMMEDIATE");
  auto started = std::chrono::steady_clock::now();
  auto blocked = open_storage(path, true);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), "database is locked");
  // Half a second less than kBusyTimeoutMs, so the check proves a real wait without resting on the
  // exact moment SQLite gives up.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));

  // A short overlap is absorbed by the busy timeout.
  std::thread release([&] {
    // 200 ms is far below the 5000 ms timeout. Until the join, only this thread uses `other`.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    raw_exec(other, "COMMIT");
  });
  auto later = open_storage(path, true);
  // Joined before the ASSERT, which may return from the test: destroying a thread that is still
  // joinable ends the program.
  release.join();
  ASSERT_TRUE(later.has_value()) << later.error();
  EXPECT_EQ(raw_value(storage->connection, "SELECT status FROM jobs"), "interrupted");
}

TEST(OpenStorage, FailureInsideTheLockPoisonsIt) {
  TempFolder dir;
  auto storage = open_or_die(dir.path("v.sqlite3"), false);
  // The exception does not leave with_connection; its message comes back as the error, in the type
  // the body returns.
  auto thrown = with_connection(*storage, [](Connection&) -> std::expected<int, std::string> {
    throw std::runtime_error("disk on fire");
  });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error(), "disk on fire");
  // Shows that a poisoned lock refuses before the body is entered, and does not merely replace its
  // result.
  bool ran = false;
  auto after = with_connection(*storage, [&](Connection&) -> std::expected<void, std::string> {
    ran = true;
    return {};
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(after.error(), platform::kPoisonedLock);

  // An orderly error does not poison.
  auto fresh = open_or_die(dir.path("w.sqlite3"), false);
  // Needs a storage of its own, as the first one's lock is already poisoned. The second call on it
  // is the proof: its body would be refused if a returned error poisoned the lock.
  auto refused = with_connection(
      *fresh, [](Connection&) -> std::expected<void, std::string> { return std::unexpected("no"); });
  EXPECT_EQ(refused.error(), "no");
  EXPECT_TRUE(with_connection(*fresh, [](Connection&) -> std::expected<void, std::string> { return {}; }));
}

}  // namespace
}  // namespace velmora::storage

namespace velmora::storage {
namespace {

// Markers that an earlier version kept as one settings value per folder move into their table at
// the next opening, unchanged; a value that held no marker map leaves none; other settings stay.
TEST(OpenStorage, SeenMarkersKeptAsSettingsMoveIntoTheirTable) {
  TempFolder dir;
  const std::string path = dir.path("v.sqlite3");
  {
    auto db = raw_open(path);
    // Key a holds a usable map, with a JSON escape in one path. Key b holds an empty map, c an
    // array, and d a map whose value is a number instead of text. watchSeenX lacks the hyphen, so
    // it is an ordinary setting despite its map, like watchFolders.
    raw_exec(db,
             "CREATE TABLE settings(key TEXT PRIMARY KEY,value TEXT NOT NULL);"
             "INSERT INTO settings VALUES('watchSeen-a','{\"/in/a.jpg\":\"1:10\",\"/in/b "
             "\\u00e9.png\":\"2:20\"}');"
             "INSERT INTO settings VALUES('watchSeen-b','{}');"
             "INSERT INTO settings VALUES('watchSeen-c','[1]');"
             "INSERT INTO settings VALUES('watchSeen-d','{\"/x.png\":3}');"
             "INSERT INTO settings VALUES('watchSeenX','{\"/y.png\":\"1:1\"}');"
             "INSERT INTO settings VALUES('watchFolders','[]');");
  }
  auto storage = open_or_die(path, true);
  EXPECT_THAT(load_seen_markers(*storage, "watchSeen-a").value(),
              ::testing::ElementsAre(::testing::Pair("/in/a.jpg", "1:10"),
                                     ::testing::Pair("/in/b \u00e9.png", "2:20")));
  for (const char* key : {"watchSeen-b", "watchSeen-c", "watchSeen-d", "watchSeenX"}) {
    EXPECT_TRUE(load_seen_markers(*storage, key).value().empty()) << key;
  }
  auto db = raw_open(path);
  // The settings b, c and d are gone although they yielded no markers. Only the two keys outside
  // the "watchSeen-" form remain.
  EXPECT_THAT(raw_rows(db, "SELECT key FROM settings ORDER BY key"),
              ::testing::ElementsAre("watchFolders", "watchSeenX"));
  // Lets go of the first handle, so the markers are read through a second opening, which must not
  // lose or repeat them.
  storage.reset();
  auto again = open_or_die(path, false);
  EXPECT_EQ(load_seen_markers(*again, "watchSeen-a").value().size(), 2u);
}

}  // namespace
}  // namespace velmora::storage
