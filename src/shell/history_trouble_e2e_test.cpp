// The real program started on a damaged history, under Xvfb: the question it asks names the file;
// quitting leaves every file as it was, moving the file aside keeps it and the window starts.

#include "src/shell/window_e2e_harness.h"
// After the harness, which includes gtest before X11.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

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
    fs::create_directories(data);
    write(history, damaged);
    write(data + "/.window-state.json", R"({"main":{"width":900,"height":640}})");
    write(data + "/notes.txt", "kept as it is");
    before = files_under(data);
  }
  void TearDown() override {
    if (app.running()) app.stop();
    WindowFixture::TearDown();
  }
  static void write(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  }

  // Starts the program and waits for its question, which gets the keyboard; what it shows.
  void start_and_await_question(std::string& shown) {
    app = Child::spawn({VELMORA_EXE}, log_);
    XWindow dialog;
    EXPECT_TRUE(wait_until(
        [&] {
          dialog = XWindow::find(x_, kDialogTitle);
          return dialog.window != 0 && dialog.mapped() && fs::exists(texts_file);
        },
        30000))
        << "no question on the screen";
    shown = file_text(texts_file);
    if (dialog.window != 0) {
      EXPECT_TRUE(focus_window(dialog));
    }
    // The window's page is not shown behind the question.
    XWindow main = XWindow::find(x_, kWindowTitle);
    EXPECT_TRUE(main.window == 0 || !main.mapped());
  }

  void expect_names_the_file(const std::string& shown) {
    EXPECT_NE(shown.find("The history cannot be opened\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("The file " + history + " is damaged (file is not a database)."), std::string::npos)
        << shown;
    EXPECT_NE(shown.find("\nMove it aside and start anew\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\nQuit\n"), std::string::npos) << shown;
  }

  const std::string data = dir_ + "/data/pl.halvertin.velmora";
  const std::string history = data + "/vantaloop.sqlite3";
  const std::string texts_file = dir_ + "/dialog-texts.txt";
  const std::string damaged = std::string(4096, '\0') + "garbage after the zeros";
  std::map<std::string, std::string> before;
  Child app;
};

TEST_F(HistoryTroubleTest, QuittingLeavesEverythingAsItWas) {
  std::string shown;
  start_and_await_question(shown);
  expect_names_the_file(shown);
  press_keys(x_, "Alt_L+q");
  EXPECT_EQ(app.wait_exit_code(15000), 101);
  EXPECT_NE(file_text(log_).find("Failed to setup app: Cannot open the history " + history +
                                 ": file is not a database\n"),
            std::string::npos)
      << file_text(log_);
  EXPECT_EQ(differing(before, files_under(data)), std::vector<std::string>{});
}

TEST_F(HistoryTroubleTest, MovingAsideKeepsTheFileAndStartsWithANewHistory) {
  std::string shown;
  start_and_await_question(shown);
  expect_names_the_file(shown);
  press_keys(x_, "Alt_L+m");
  XWindow main;
  ASSERT_TRUE(wait_until(
      [&] { return (main = XWindow::find(x_, kWindowTitle)).window != 0 && main.mapped(); }, 30000))
      << "the window did not start";
  EXPECT_TRUE(app.running());

  std::map<std::string, std::string> after = files_under(data);
  std::vector<std::string> aside;
  for (const auto& [name, bytes] : after) {
    if (name.starts_with("vantaloop.sqlite3.damaged-")) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u) << "one file moved aside";
  EXPECT_TRUE(after[aside[0]] == damaged) << "the same bytes";
  ASSERT_TRUE(after.contains("vantaloop.sqlite3"));
  EXPECT_TRUE(after["vantaloop.sqlite3"].starts_with(std::string("SQLite format 3\0", 16)))
      << "a new history";
  // Nothing else is changed: the history is new, the file aside is what it was, and beside them
  // only the new history's own log may have come.
  std::vector<std::string> expected = {aside[0], "vantaloop.sqlite3"};
  for (const char* side : {"vantaloop.sqlite3-shm", "vantaloop.sqlite3-wal"}) {
    if (after.contains(side)) expected.push_back(side);
  }
  std::vector<std::string> changed = differing(before, after);
  std::sort(changed.begin(), changed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(changed, expected);
  main.send_close();
  EXPECT_EQ(app.wait_exit_code(15000), 0);
}

}  // namespace
