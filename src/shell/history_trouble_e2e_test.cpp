// The real program started on a history it cannot open, under Xvfb: the question comes before
// the page, names the file and the reason; quitting or closing it leaves every file as it was
// (the history's log and shared memory too), and moving a damaged file aside keeps all three.

#include "src/shell/window_e2e_harness.h"
// After the harness, which includes gtest before X11.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "src/storage/storage.h"
#include "src/storage/test_support.h"
#include "testing/own_mounts.h"
#include "testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora::shell::e2e;

constexpr const char* kDialogTitle = "Velmora";
constexpr const char* kWindowTitle = "Velmora by Halvertin";

// Every file under `folder` with its bytes, but for what the program and its web view keep there
// of their own (its log, the web view's storage).
std::map<std::string, std::string> files_under(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    if (!entry.is_regular_file() || name.starts_with("logs/") || name.starts_with("webview/")) continue;
    files[name] = file_text(entry.path());
  }
  return files;
}

// The names of the files that differ between two listings: changed, gone or new.
std::vector<std::string> differing(const std::map<std::string, std::string>& a,
                                   const std::map<std::string, std::string>& b) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : a) {
    if (!b.contains(name) || b.at(name) != bytes) names.push_back(name);
  }
  for (const auto& [name, bytes] : b) {
    if (!a.contains(name)) names.push_back(name);
  }
  return names;
}

struct OtherTrouble;

class HistoryTroubleTest : public WindowFixture {
 protected:
  bool drives_with_webdriver() const override { return false; }
  void SetUp() override {
    if (!VELMORA_AUTOMATION_BUILT) GTEST_SKIP() << "needs a build with -DVELMORA_AUTOMATION=ON";
    WindowFixture::SetUp();
    // The start-up update check goes to a closed loopback port.
    for (const char* name : {"https_proxy", "HTTPS_PROXY"}) setenv(name, "http://127.0.0.1:9", 1);
    setenv("LANGUAGE", "en", 1);
    setenv("VELMORA_TEST_DIALOG_TEXTS", texts_file.c_str(), 1);
  }
  void TearDown() override {
    if (app.running()) app.stop();
    chmod(data.c_str(), 0700);
    WindowFixture::TearDown();
  }
  static void write(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  }

  // A fresh data folder with the window's state, a file of the user's and the history of `make`.
  void prepare(const std::function<void()>& make) {
    chmod(data.c_str(), 0700);
    fs::remove_all(data);
    fs::remove(texts_file);
    fs::create_directories(data);
    write(data + "/.window-state.json", R"({"main":{"width":900,"height":640}})");
    write(data + "/notes.txt", "kept as it is");
    make();
    before = files_under(data);
  }

  // Starts the program and waits for its question, which gets the keyboard; what it shows.
  std::string start_and_await_question() {
    app = Child::spawn({VELMORA_EXE}, log_);
    XWindow dialog;
    EXPECT_TRUE(wait_until(
        [&] {
          dialog = XWindow::find(x_, kDialogTitle);
          return dialog.window != 0 && dialog.mapped() && fs::exists(texts_file);
        },
        30000))
        << "no question on the screen";
    if (dialog.window != 0) {
      EXPECT_TRUE(focus_window(dialog));
    }
    // The window's page is not shown behind the question.
    XWindow main = XWindow::find(x_, kWindowTitle);
    EXPECT_TRUE(main.window == 0 || !main.mapped());
    return file_text(texts_file);
  }

  // Answers with `keys`; the program ends with 101, having told the file and `why` on standard
  // error, and nothing under the data folder changed.
  void expect_quit_leaves_everything(const std::string& keys, const std::string& why) {
    press_keys(x_, keys);
    EXPECT_EQ(app.wait_exit_code(15000), 101);
    EXPECT_NE(file_text(log_).find("Failed to setup app: Cannot open the history " + history + ": " + why),
              std::string::npos)
        << file_text(log_);
    EXPECT_EQ(differing(before, files_under(data)), std::vector<std::string>{});
  }

  void expect_told_with_quit_only(const OtherTrouble& trouble);

  const std::string data = dir_ + "/data/pl.halvertin.velmora";
  const std::string history = data + "/vantaloop.sqlite3";
  const std::string texts_file = dir_ + "/dialog-texts.txt";
  std::map<std::string, std::string> before;
  Child app;
};

// A damaged history, with the last rows of a crash in its log or with garbage beside it, and a
// sound file beside a log that is not its own (an earlier copy put back beside the later log, a
// log whose first page is no database's), under each answer.
TEST_F(HistoryTroubleTest, ADamagedHistoryIsKeptWholeUnderEveryAnswer) {
  velmora::testing::TempFolder scratch;
  const auto crash = velmora::storage::testing::crashed_history(scratch);
  const std::string damaged_rows = velmora::storage::testing::damaged_beside_log(crash);
  const std::string garbage = std::string(4096, '\0') + "garbage after the zeros";
  const auto copied = velmora::storage::testing::copied_in_beside_log(scratch);
  const std::string no_first_page =
      velmora::storage::testing::with_first_page(crash.wal, std::string(4096, 'x'));
  struct Case {
    const char* name;
    std::string main, wal, shm;
    const char* keys;  // Alt+Q quits, Alt+M moves aside, Escape closes the question
    bool moves_aside;
    bool log_note;    // the log still holds committed changes
    const char* why;  // how SQLite's text begins on standard error
  };
  const char* malformed = "database disk image is malformed";
  const Case cases[] = {
      {"log of the last rows, quit", damaged_rows, crash.wal, crash.shm, "Alt_L+q", false, true, malformed},
      {"log of the last rows, closed", damaged_rows, crash.wal, crash.shm, "Escape", false, true, malformed},
      {"log of the last rows, moved aside", damaged_rows, crash.wal, crash.shm, "Alt_L+m", true, true,
       malformed},
      {"garbage side files, quit", garbage, "garbage log", "garbage memory", "Alt_L+q", false, false,
       "file is not a database"},
      {"garbage side files, moved aside", garbage, "garbage log", "garbage memory", "Alt_L+m", true, false,
       "file is not a database"},
      {"copied in beside the local log, quit", copied.main, copied.wal, copied.shm, "Alt_L+q", false, true,
       malformed},
      {"copied in beside the local log, moved aside", copied.main, copied.wal, copied.shm, "Alt_L+m", true,
       true, malformed},
      {"a log whose first page is no database's, quit", crash.main, no_first_page, crash.shm, "Alt_L+q",
       false, true, "file is not a database"},
      {"a log whose first page is no database's, moved aside", crash.main, no_first_page, crash.shm,
       "Alt_L+m", true, true, "file is not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepare([&] {
      write(history, c.main);
      write(history + "-wal", c.wal);
      write(history + "-shm", c.shm);
    });
    const std::string shown = start_and_await_question();
    EXPECT_NE(shown.find("The history cannot be opened\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("The file " + history + " is damaged ("), std::string::npos) << shown;
    EXPECT_NE(shown.find("\nMove it aside and start anew\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\nQuit\n"), std::string::npos) << shown;
    EXPECT_EQ(
        shown.find("Its log " + history + "-wal still holds recent changes (pages: ") != std::string::npos,
        c.log_note)
        << shown;
    EXPECT_EQ(shown.find("that SQLite can read"), std::string::npos) << shown;
    if (!c.moves_aside) {
      expect_quit_leaves_everything(c.keys, c.why);
      continue;
    }
    press_keys(x_, c.keys);
    XWindow main;
    ASSERT_TRUE(wait_until(
        [&] { return (main = XWindow::find(x_, kWindowTitle)).window != 0 && main.mapped(); }, 30000))
        << "the window did not start";
    std::map<std::string, std::string> after = files_under(data);
    std::string aside;
    for (const auto& [name, bytes] : after) {
      if (name.starts_with("vantaloop.sqlite3.damaged-") && !name.ends_with("-wal") &&
          !name.ends_with("-shm")) {
        EXPECT_EQ(aside, "") << "one file moved aside";
        aside = name;
      }
    }
    ASSERT_NE(aside, "");
    EXPECT_TRUE(after[aside] == c.main) << "the same bytes";
    EXPECT_TRUE(after[aside + "-wal"] == c.wal) << "its log with it";
    EXPECT_TRUE(after[aside + "-shm"] == c.shm) << "its shared memory with it";
    EXPECT_TRUE(after["vantaloop.sqlite3"].starts_with(std::string("SQLite format 3\0", 16)))
        << "a new history";
    // Beside the new history and the three moved aside, nothing else changed.
    std::vector<std::string> changed = differing(before, after);
    std::erase_if(changed, [&](const std::string& name) { return name.starts_with("vantaloop.sqlite3"); });
    EXPECT_EQ(changed, std::vector<std::string>{});
    main.send_close();
    EXPECT_EQ(app.wait_exit_code(15000), 0);
  }
}

// A history that is no damaged file: the question names it and why, offers only Quit, and
// every way of answering ends the start with nothing changed.
struct OtherTrouble {
  const char* name;
  std::function<void()> make;
  std::string reason;  // as the question words it
  std::string why;     // on standard error
  const char* keys;
};

void HistoryTroubleTest::expect_told_with_quit_only(const OtherTrouble& c) {
  SCOPED_TRACE(c.name);
  prepare(c.make);
  const std::string shown = start_and_await_question();
  EXPECT_NE(shown.find("The file " + history + " cannot be opened: " + c.reason + ".\n"), std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("Move it aside"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\nQuit\n"), std::string::npos) << shown;
  expect_quit_leaves_everything(c.keys, c.why);
}

TEST_F(HistoryTroubleTest, AHistoryThatIsNoFileIsToldWithQuitOnly) {
  const OtherTrouble cases[] = {
      {"folder", [&] { fs::create_directory(history); }, history + " is a folder, not a file",
       "it is a folder, not a file", "Alt_L+q"},
      {"named pipe", [&] { mkfifo(history.c_str(), 0600); }, history + " is a named pipe, not a file",
       "it is a named pipe, not a file", "Return"},
      {"device link", [&] { fs::create_symlink("/dev/zero", history); },
       history + " leads to a device, not a file", "it is a device, not a file", "Escape"},
  };
  for (const OtherTrouble& c : cases) expect_told_with_quit_only(c);
}

// In the language of the user's locale, the reason too; its Quit by its own mnemonic.
TEST_F(HistoryTroubleTest, TheQuestionIsInTheUsersLanguage) {
  struct Case {
    const char* language;
    std::string text;
    const char* quit;
    const char* keys;
  };
  const Case cases[] = {
      {"pl_PL.UTF-8",
       "Nie można otworzyć pliku " + history + ": " + history + " jest folderem, a nie plikiem.\n",
       "\nZakończ\n", "Alt_L+k"},
      {"de_DE.UTF-8",
       "Die Datei " + history + " kann nicht geöffnet werden: " + history + " ist ein Ordner, keine Datei.\n",
       "\nBeenden\n", "Alt_L+e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    setenv("LANGUAGE", c.language, 1);
    prepare([&] { fs::create_directory(history); });
    const std::string shown = start_and_await_question();
    EXPECT_NE(shown.find(c.text), std::string::npos) << shown;
    EXPECT_NE(shown.find(c.quit), std::string::npos) << shown;
    expect_quit_leaves_everything(c.keys, "it is a folder, not a file");
  }
}

// A history on a full disk, or none yet: told with Quit only, the history kept and nothing left
// beside it (no new log, index or empty history). The data folder is a tmpfs of 1 MiB in a mount
// namespace of the test's own, filled to the last byte.
TEST_F(HistoryTroubleTest, AHistoryOnAFullDiskIsToldWithQuitOnly) {
  if (auto why = velmora::testing::own_mounts_unavailable()) GTEST_SKIP() << *why;
  for (const bool with_history : {true, false}) {
    SCOPED_TRACE(with_history ? "a sound history" : "no history yet");
    prepare([] {});
    auto outcome = velmora::testing::run_with_own_mounts(90, [&]() -> std::string {
      if (std::string failed = velmora::testing::mount_empty(data, "1m"); !failed.empty()) return failed;
      if (with_history) {
        if (auto made = velmora::storage::open_storage(history, false); !made)
          return "no history: " + made.error();
      }
      struct statvfs disk {};
      if (statvfs(data.c_str(), &disk) != 0) return "statvfs failed";
      write(data + "/filler", std::string(std::uint64_t{disk.f_bavail} * disk.f_frsize, 'x'));
      const std::map<std::string, std::string> full = files_under(data);
      // The parent's connection to the X server is its own: this child makes one.
      Display* display = XOpenDisplay(nullptr);
      if (display == nullptr) return "no X display";
      std::string failures;
      Child program = Child::spawn({VELMORA_EXE}, log_);
      XWindow dialog;
      if (!wait_until(
              [&] {
                dialog = XWindow::find(display, kDialogTitle);
                return dialog.window != 0 && dialog.mapped() && fs::exists(texts_file);
              },
              30000)) {
        failures += "no question on the screen\n";
      } else {
        const std::string shown = file_text(texts_file);
        const std::string told = "The file " + history + " cannot be opened: the disk that holds " + data +
                                 " is full.\n\nNothing has been changed.";
        if (shown.find(told) == std::string::npos) failures += "shown: " + shown + "\n";
        if (shown.find("Move it aside") != std::string::npos) failures += "offered to move it aside\n";
        focus_window(dialog);
        press_keys(display, "Alt_L+q");
      }
      if (program.wait_exit_code(15000) != 101) failures += "not ended with 101\n";
      if (file_text(log_).find("Cannot open the history " + history + ": database or disk is full\n") ==
          std::string::npos) {
        failures += "standard error: " + file_text(log_) + "\n";
      }
      for (const std::string& name : differing(full, files_under(data)))
        failures += "changed or new: " + name + "\n";
      if (program.running()) program.stop();
      XCloseDisplay(display);
      return failures;
    });
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(*outcome, "");
  }
}

// A damaged history whose folder refuses the new names (a read-only mount of its own): the
// failure of moving it aside is told in a question of its own, with Quit only, and the three
// files stay as they were.
TEST_F(HistoryTroubleTest, AMoveAsideThatFailsIsToldInTheQuestion) {
  if (auto why = velmora::testing::own_mounts_unavailable()) GTEST_SKIP() << *why;
  const std::string garbage = std::string(4096, '\0') + "garbage after the zeros";
  prepare([&] {
    write(history, garbage);
    write(history + "-wal", "garbage log");
    write(history + "-shm", "garbage memory");
  });
  auto outcome = velmora::testing::run_with_own_mounts(90, [&]() -> std::string {
    if (std::string failed = velmora::testing::bind_folder(data, data); !failed.empty()) return failed;
    if (std::string failed = velmora::testing::make_read_only(data); !failed.empty()) return failed;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return "no X display";
    std::string failures;
    Child program = Child::spawn({VELMORA_EXE}, log_);
    auto answer = [&](const std::string& expected, const char* keys) {
      XWindow dialog;
      if (!wait_until(
              [&] {
                dialog = XWindow::find(display, kDialogTitle);
                return dialog.window != 0 && dialog.mapped() && fs::exists(texts_file) &&
                       file_text(texts_file).find(expected) != std::string::npos;
              },
              30000)) {
        failures += "not shown: " + expected + "\nbut: " + file_text(texts_file) + "\n";
        return;
      }
      focus_window(dialog);
      press_keys(display, keys);
    };
    answer("The file " + history + " is damaged (", "Alt_L+m");
    const std::string not_moved = "The file " + history + " cannot be opened: it could not be moved aside (" +
                                  history +
                                  "-wal: Read-only file system (os error 30)).\n\nNothing has been changed.";
    answer(not_moved, "Alt_L+q");
    if (file_text(texts_file).find("Move it aside") != std::string::npos)
      failures += "offered to move it again\n";
    if (program.wait_exit_code(15000) != 101) failures += "not ended with 101\n";
    if (file_text(log_).find("Cannot open the history " + history + ": it could not be moved aside: " +
                             history + "-wal: Read-only file system (os error 30)\n") == std::string::npos) {
      failures += "standard error: " + file_text(log_) + "\n";
    }
    if (program.running()) program.stop();
    XCloseDisplay(display);
    return failures;
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, "");
  EXPECT_EQ(differing(before, files_under(data)), std::vector<std::string>{});
}

TEST_F(HistoryTroubleTest, AReadOnlyHistoryIsToldWithQuitOnly) {
  if (geteuid() == 0) {
    GTEST_SKIP()
        << "root may write a read-only file and folder (the storage test looks at them as user 65534)";
  }
  const OtherTrouble cases[] = {
      {"read-only file",
       [&] {
         write(history, "");
         chmod(history.c_str(), 0444);
       },
       history + " is read-only", "the file is read-only", "Alt_L+q"},
      {"read-only folder", [&] { chmod(data.c_str(), 0555); },
       "the folder " + data + " is read-only, and the history keeps its side files there",
       "its folder " + data + " is read-only, and SQLite keeps its side files there", "Alt_L+q"},
  };
  for (const OtherTrouble& c : cases) expect_told_with_quit_only(c);
}

}  // namespace
