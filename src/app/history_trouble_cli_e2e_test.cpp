// The command line on a history it cannot open: it names the file and the reason, ends with 1,
// writes no output, and leaves the file, its log and its shared memory as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/json/parse.h"
#include "src/app/test_support.h"
#include "src/storage/storage.h"
#include "src/storage/test_support.h"
#include "testing/own_mounts.h"
#include "testing/temp_folder.h"
#include "testing/write_file.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using velmora::testing::TempFolder;
using velmora::testing::write_file;

// Path of the built program, given as a macro by the build, so the test runs the real binary and
// not its functions.
const std::string kProgram = VELMORA_PROGRAM;

// A data folder for the history, a photo and a pipeline that converts it, under `root`.
struct CliFolders {
  explicit CliFolders(const TempFolder& root)
      : data(root.path("appdata/pl.halvertin.velmora")),
        history(data + "/vantaloop.sqlite3"),
        args({"--cli", "--pipeline", root.path("p.json"), "--input", root.path("in")}),
        output(root.path("out/a-velmora.png")) {
    // Makes every missing parent too. The folder out is not made here, so an output found there
    // later can only come from the program.
    fs::create_directories(data);
    fs::create_directories(root.path("in"));
    testing::write_png(root.path("in/a.png"));
    write_file(root.path("p.json"), json::to_text(testing::pipeline_value(root.path("out"))));
  }
  // Members are initialised in the order they are declared, and history is built from data, so
  // data has to stay declared before it.
  std::string data, history;
  std::vector<std::string> args;
  std::string output;
};

// One row of the table: make puts the trouble in place, the program runs once, and why gives the
// expected text for the same two paths.
struct Trouble {
  const char* name;
  std::function<void(const std::string& data, const std::string& history)> make;
  // What standard error says after "Cannot open the history <file>: ": how it begins and ends.
  std::function<std::pair<std::string, std::string>(const std::string& data, const std::string& history)> why;
  bool others_file;  // the file is root's, the folder user 65534's: only root makes that
  bool users_file;   // read-only to its owner, whom root (who may write anything) plays as 65534
};

// Each row gets a fresh folder, its trouble, one run of the program and a comparison of the three
// history files before and after. The texts are checked by beginning and end, because SQLite's own
// detail may stand between them.
TEST(HistoryTroubleCli, EveryTroubleIsNamedAndNothingIsWritten) {
  TempFolder scratch;
  const auto crash = storage::testing::crashed_history(scratch);
  const std::string damaged_rows = storage::testing::damaged_beside_log(crash);
  // An earlier copy of the history put back beside the later one's log; a log whose copies of
  // the first page are no database's. Each file alone is sound.
  const auto copied = storage::testing::copied_in_beside_log(scratch);
  // Puts 4096 bytes of 'x', one whole page, into the log as its first page; the main file of that
  // row stays the sound one.
  const std::string no_first_page = storage::testing::with_first_page(crash.wal, std::string(4096, 'x'));
  // A write-ahead log is a 32-byte header followed by frames of a 24-byte header and one page,
  // here 4096 bytes. A log of 12392 bytes gives (12392 - 32) / 4120 = 3 pages. The log must hold
  // at least its header, or the unsigned subtraction wraps around.
  auto log_note = [](const std::string& history, const std::string& wal) {
    return "; its log " + history +
           "-wal still holds recent changes (pages: " + std::to_string((wal.size() - 32) / (24 + 4096)) +
           ")\n";
  };
  auto three = [](const std::string& history, const std::string& main, const std::string& wal,
                  const std::string& shm) {
    write_file(history, main);
    write_file(history + "-wal", wal);
    write_file(history + "-shm", shm);
  };
  // For messages known in full: the whole text is the beginning, and the empty ending matches
  // whatever the program wrote.
  auto fixed = [](std::string text) {
    return [text](const std::string&, const std::string&) {
      return std::pair<std::string, std::string>(text, "");
    };
  };
  // Decides which rows can run and whether the program is started as user 65534: permission bits
  // do not hold root back from writing.
  const bool root = geteuid() == 0;
  // The functions capture the locals above by reference, so the table can be used only while this
  // test is running.
  const Trouble troubles[] = {
      {"damaged, its log holds the last rows",
       [&](const std::string&, const std::string& h) { three(h, damaged_rows, crash.wal, crash.shm); },
       [&](const std::string&, const std::string& h) {
         // Every frame of the log is committed: it was taken between transactions.
         return std::pair<std::string, std::string>("database disk image is malformed (",
                                                    log_note(h, crash.wal));
       },
       false, false},
      {"a copied-in file beside the local log",
       [&](const std::string&, const std::string& h) { three(h, copied.main, copied.wal, copied.shm); },
       [&](const std::string&, const std::string& h) {
         return std::pair<std::string, std::string>("database disk image is malformed (",
                                                    log_note(h, copied.wal));
       },
       false, false},
      {"a log whose first page is no database's",
       [&](const std::string&, const std::string& h) { three(h, crash.main, no_first_page, crash.shm); },
       [&](const std::string&, const std::string& h) {
         // The log on disk is no_first_page, but the pages are counted from crash.wal: swapping
         // the first page is expected to leave the length as it was.
         return std::pair<std::string, std::string>("file is not a database", log_note(h, crash.wal));
       },
       false, false},
      {"damaged, garbage side files",
       [&](const std::string&, const std::string& h) { three(h, std::string(8192, '\0'), "log", "memory"); },
       fixed("file is not a database\n"), false, false},
      {"folder", [](const std::string&, const std::string& h) { fs::create_directory(h); },
       fixed("it is a folder, not a file\n"), false, false},
      {"named pipe", [](const std::string&, const std::string& h) { ASSERT_EQ(mkfifo(h.c_str(), 0600), 0); },
       fixed("it is a named pipe, not a file\n"), false, false},
      {"device link", [](const std::string&, const std::string& h) { fs::create_symlink("/dev/zero", h); },
       fixed("it is a device, not a file\n"), false, false},
      {"another user's file",
       [&](const std::string& d, const std::string& h) {
         three(h, crash.main, crash.wal, crash.shm);
         // Only the folder is handed over. The three files stay root's, so user 65534 may add
         // files beside the history but does not own the history itself.
         ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
       },
       fixed("the file belongs to another user (user id 0) and this user may not write it\n"), true, false},
      {"read-only file",
       [&](const std::string&, const std::string& h) {
         write_file(h, crash.main);
         // Set after the bytes are written. Under root the file is later given to user 65534, for
         // whom the missing write bit counts.
         ASSERT_EQ(chmod(h.c_str(), 0444), 0);
       },
       fixed("the file is read-only\n"), false, true},
      {"read-only folder",
       [](const std::string& d, const std::string&) { ASSERT_EQ(chmod(d.c_str(), 0555), 0); },
       [](const std::string& d, const std::string&) {
         return std::pair<std::string, std::string>(
             "its folder " + d + " is read-only, and SQLite keeps its side files there\n", "");
       },
       false, true},
  };
  std::vector<std::string> skipped;
  for (const Trouble& t : troubles) {
    SCOPED_TRACE(t.name);
    if (t.others_file && !root) {
      // Noted and passed over, because GTEST_SKIP here would leave the test at once and the
      // remaining rows would not run.
      skipped.push_back(t.name);
      continue;
    }
    TempFolder root_folder;
    // Lets user 65534 pass through the test's folder to the files below it; without that the run
    // would fail for another reason than the row's.
    ASSERT_EQ(chmod(root_folder.path().c_str(), 0755), 0);
    const CliFolders folders(root_folder);
    const std::string& data = folders.data;
    const std::string& history = folders.history;
    t.make(data, history);
    const bool as_other_user = root && (t.others_file || t.users_file);
    if (root && t.users_file) {
      // User 65534 becomes the owner, so the message has to be about the read-only mode and not
      // about somebody else's file.
      ASSERT_EQ(chown(data.c_str(), 65534, 65534), 0);
      // The read-only folder row has no history file, and chown on a missing path would fail the
      // test.
      if (fs::exists(history)) {
        ASSERT_EQ(chown(history.c_str(), 65534, 65534), 0);
      }
    }
    std::vector<std::string> before;
    for (const char* side : {"", "-wal", "-shm"}) {
      // Only regular files are read: opening the named pipe would wait for a writer, and /dev/zero
      // behind the link has no end. Anything else, or nothing at all, counts as empty.
      before.push_back(fs::is_regular_file(history + side) ? testing::read_file(history + side) : "");
    }

    std::vector<std::string> args = folders.args;
    std::string program = kProgram;
    if (as_other_user) {
      // setpriv takes its options first and then the command, so the program's path goes between
      // them and the program's own arguments. Clearing the groups keeps root's supplementary
      // groups from granting access.
      args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", kProgram});
      program = "/usr/bin/setpriv";
    }
    ProcessResult r = testing::run_process(program, args, testing::test_environment(root_folder.path()));
    // Takes back the 0555 of the read-only folder row, so its owner can write there again.
    chmod(data.c_str(), 0700);
    EXPECT_EQ(r.code, 1);
    // SQLite's finding (which pages) stands between the two.
    const auto [begins, ends] = t.why(data, history);
    // In the rows with a log note the ending reaches to the last newline, so the page count is
    // compared as well.
    EXPECT_TRUE(r.err.starts_with("Cannot open the history " + history + ": " + begins) &&
                r.err.ends_with(ends) && r.err.size() >= begins.size() + ends.size())
        << r.err << "\nexpected: " << begins << "…" << ends;
    std::vector<std::string> after;
    for (const char* side : {"", "-wal", "-shm"}) {
      // Read by the same rule as before the run, so a side file that gained content where none
      // existed also shows as a difference.
      after.push_back(fs::is_regular_file(history + side) ? testing::read_file(history + side) : "");
    }
    EXPECT_TRUE(after == before) << "the history or a side file changed";
    EXPECT_FALSE(fs::exists(folders.output));
  }
  if (!skipped.empty()) {
    std::string names;
    for (const std::string& name : skipped) names += " " + name;
    // Reached only after every other row has been checked, so the skip tells what was left out and
    // hides no result.
    GTEST_SKIP() << "another user's file needs root (to run the program as user 65534):" << names;
  }
}

// A full disk under the data folder (a tmpfs of 1 MiB in a mount namespace of the test's own,
// filled to the last byte), with a sound history or none yet: named, and nothing is left behind.
TEST(HistoryTroubleCli, AFullDiskIsNamedAndNothingIsLeftBehind) {
  if (auto why = velmora::testing::own_mounts_unavailable()) GTEST_SKIP() << *why;
  for (const bool with_history : {true, false}) {
    SCOPED_TRACE(with_history ? "a sound history" : "no history yet");
    TempFolder root_folder;
    const CliFolders folders(root_folder);
    const std::string& data = folders.data;
    const std::string& history = folders.history;
    // The function reports by text: an empty string is a pass, and anything else is shown by the
    // comparison at the end.
    auto outcome = velmora::testing::run_with_own_mounts(90, [&]() -> std::string {
      // Mounted over the data folder before anything is put there, so that the history and the
      // filler both land on the small disk.
      if (std::string failed = velmora::testing::mount_empty(data, "1m"); !failed.empty()) return failed;
      if (with_history) {
        // The opened history lives only to the end of this if, so the test does not hold it while
        // the program runs.
        if (auto made = storage::open_storage(history, false); !made) return "no history: " + made.error();
      }
      struct statvfs disk {};
      if (statvfs(data.c_str(), &disk) != 0) return "statvfs failed";
      // Free blocks times block size: 200 blocks of 4096 bytes need 819200 bytes of filler. The
      // stream is a temporary, closed at the end of the statement, so the space is taken before
      // the listing.
      std::ofstream(data + "/filler", std::ios::binary)
          << std::string(std::uint64_t{disk.f_bavail} * disk.f_frsize, 'x');
      auto listing = [&] {
        std::string names;
        for (const auto& entry : fs::directory_iterator(data)) {
          // Sizes are listed with the names, so a side file that grew is noticed as well as a new
          // one.
          names += entry.path().filename().string() + ":" + std::to_string(entry.file_size()) + " ";
        }
        return names;
      };
      const std::string before = listing();
      const std::string bytes = with_history ? testing::read_file(history) : "";
      ProcessResult r =
          testing::run_process(kProgram, folders.args, testing::test_environment(root_folder.path()));
      std::string failures;
      if (r.code != 1) failures += "ended with " + std::to_string(r.code) + "\n";
      // Compared whole: the message has to be this single line and nothing more.
      if (r.err != "Cannot open the history " + history + ": database or disk is full\n")
        failures += "told: " + r.err;
      if (listing() != before) failures += "before: " + before + "\nafter: " + listing() + "\n";
      if (with_history && testing::read_file(history) != bytes) failures += "the history changed\n";
      return failures;
    });
    // No value means that the run in its own mounts failed, which is told apart from a failed
    // check inside it.
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(*outcome, "");
  }
}

}  // namespace
}  // namespace velmora::app
