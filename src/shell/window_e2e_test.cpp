// End-to-end test of the window: velmora-shell-test under Xvfb, a private session bus and
// WebKitWebDriver. The test process itself plays the desktop's tray host (a status-notifier
// watcher) so that it can choose "Quit Velmora" from the tray menu.

#include "src/shell/window_e2e_harness.h"
// X11 after the harness, which includes gtest before it.
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace velmora::shell::e2e;

// The program's window once it is shown.
XWindow main_window(Display* x) {
  XWindow win;
  EXPECT_TRUE(wait_until(
      [&] { return (win = XWindow::find(x, "Velmora by Halvertin")).window != 0 && win.mapped(); }, 15000));
  return win;
}

// The key under which WebDriver names an element it found.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

class WindowEndToEndTest : public WindowFixture {};
TEST_F(WindowEndToEndTest, WindowPageBridgeSecondLaunchAndTrayQuit) {
  const std::string exe = VELMORA_SHELL_TEST_EXE;
  const std::string code_file = dir_ + "/first.exit";
  WebDriver wd(port_);
  // The shell records its exit code, which WebDriver would otherwise keep to itself.
  ASSERT_TRUE(wd.start("/bin/sh", {"-c", "\"$0\" >>\"$2\" 2>&1; echo $? > \"$1\"", exe, code_file, log_}))
      << wd.last_error();

  // The page is up, served from the embedded assets, with the bridge injected before it.
  ASSERT_TRUE(wait_until(
      [&] {
        return wd.script("return document.readyState === 'complete' && !!window.velmoraBridge;") == true;
      },
      15000, 100));

  // The window: title, size, and the minimum that it keeps.
  XWindow win;
  ASSERT_TRUE(wait_until(
      [&] { return (win = XWindow::find(x_, "Velmora by Halvertin")).window != 0 && win.mapped(); }, 5000));
  EXPECT_EQ(win.attributes().width, 1440);
  EXPECT_EQ(win.attributes().height, 960);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(x_, win.window, &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 1000);
  EXPECT_EQ(hints.min_height, 700);
  EXPECT_EQ(wd.invoke("plugin:window|title", json::object()), json({{"ok", "Velmora by Halvertin"}}));
  EXPECT_EQ(wd.invoke("plugin:window|inner_size", json::object()),
            json({{"ok", {{"width", 1440}, {"height", 960}}}}));

  // The policy header is in force: an inline script does not run; the page's own script did.
  EXPECT_EQ(wd.script("window.__inlineRan = false; const s = document.createElement('script');"
                      "s.textContent = 'window.__inlineRan = true'; document.head.appendChild(s);"
                      "return window.__inlineRan;"),
            false);
  json calls = wd.invoke("calls", json::object());
  EXPECT_TRUE(calls["ok"].is_array() &&
              std::find(calls["ok"].begin(), calls["ok"].end(), "load_value") != calls["ok"].end())
      << "the page's own script should have asked for a stored value: " << calls.dump();

  // Calls reach the command layer and their answers come back; refusals arrive as plain texts.
  EXPECT_EQ(wd.invoke("echo", {{"a", {1, "żółw"}}, {"b", nullptr}}),
            json({{"ok", {{"a", {1, "żółw"}}, {"b", nullptr}}}}));
  EXPECT_EQ(wd.invoke("later", json::object()), json({{"ok", {{"late", true}}}}));
  EXPECT_EQ(wd.invoke("fail", json::object()), json({{"err", "Zadanie już działa"}, {"type", "string"}}));
  EXPECT_EQ(wd.invoke("Echo", json::object()), json({{"err", "Command Echo not found"}, {"type", "string"}}));
  EXPECT_EQ(wd.invoke("plugin:dialog|save", json::object()),
            json({{"err", "Command plugin:dialog|save not allowed by ACL"}, {"type", "string"}}));
  EXPECT_EQ(wd.invoke("plugin:opener|open_url", {{"url", "https://evil.example/"}}),
            json({{"err", "Not allowed to open url https://evil.example/"}, {"type", "string"}}));

  // An event from another thread of the back end reaches a listener of the page.
  EXPECT_EQ(
      wd.async_script("window.velmoraBridge.ready();"
                      "const off = window.velmoraBridge.listen('shell-test', (p) => { off(); done(p); });"
                      "window.velmoraBridge.invoke('emit', {n: 7, text: 'zdarzenie'});"),
      json({{"n", 7}, {"text", "zdarzenie"}}));

  // By keyboard in the real window: Enter on a pipeline card's remove button hands the focus to
  // the same button of the card that takes its place, never to the page's body. Once the Studio's
  // settings are read (the page writes them back), so that nothing redraws the cards after.
  ASSERT_TRUE(wait_until(
      [&] {
        json names = wd.invoke("calls", json::object())["ok"];
        return names.is_array() && std::find(names.begin(), names.end(), "save_value") != names.end();
      },
      15000, 100));
  EXPECT_EQ(wd.script("window.__next = document.querySelectorAll('[data-card-action=remove]')[1];"
                      "return !!window.__next;"),
            true);
  json find = {{"using", "css selector"}, {"value", "[data-card-action=remove]"}};
  json remove = wd.session("POST", "/element", &find);
  ASSERT_TRUE(remove.is_object() && remove.contains(kElementKey)) << remove.dump();
  json enter = {{"text", "\xee\x80\x87"}};  // U+E007, WebDriver's Enter key
  EXPECT_TRUE(
      wd.session("POST", "/element/" + remove[kElementKey].get<std::string>() + "/value", &enter).is_null());
  EXPECT_TRUE(wait_until(
      [&] { return wd.script("return document.activeElement === window.__next;") == true; }, 3000, 50))
      << "focused: " << wd.script("return document.activeElement.outerHTML.slice(0, 160);").dump();

  // Framework queries and the page's own events.
  EXPECT_EQ(wd.invoke("plugin:window|get_all_windows", json::object()), json({{"ok", {"main"}}}));
  EXPECT_EQ(wd.invoke("plugin:window|is_visible", json::object()), json({{"ok", true}}));
  EXPECT_EQ(wd.invoke("plugin:app|version", json::object()), json({{"ok", "0.1.2"}}));
  json monitors = wd.invoke("plugin:window|available_monitors", json::object());
  ASSERT_TRUE(monitors["ok"].is_array()) << monitors.dump();
  ASSERT_EQ(monitors["ok"].size(), 1u);
  EXPECT_EQ(monitors["ok"][0]["size"], json({{"width", 1920}, {"height", 1200}}));
  EXPECT_EQ(
      wd.async_script(
          "const off = window.velmoraBridge.listen('page-event', (p) => { off(); done(p); });"
          "window.velmoraBridge.invoke('plugin:event|emit', {event: 'page-event', payload: [1, 'a']});"),
      json({1, "a"}));
  EXPECT_EQ(wd.invoke("plugin:process|exit", {{"code", 3}}),
            json({{"err", "Command plugin:process|exit not allowed by ACL"}, {"type", "string"}}));

  // The page's open dialog is a native one; dismissing it answers null.
  wd.script(
      "window.__dialog = 'pending'; window.velmoraBridge.invoke('plugin:dialog|open', "
      "{options: {directory: true, title: 'Choose the output folder', defaultPath: '/tmp'}})"
      ".then((v) => { window.__dialog = v; }, (e) => { window.__dialog = 'error ' + e; });");
  XWindow dialog;
  ASSERT_TRUE(wait_until(
      [&] { return (dialog = XWindow::find(x_, "Choose the output folder")).window != 0 && dialog.mapped(); },
      5000));
  EXPECT_EQ(wd.script("return window.__dialog;"), "pending");
  dialog.send_close();
  EXPECT_TRUE(wait_until([&] { return wd.script("return window.__dialog;").is_null(); }, 5000))
      << wd.script("return window.__dialog;").dump();

  // The page's exported files are downloads into the user's download folder, never over a file.
  fs::create_directories(dir_ + "/downloads");
  std::ofstream(dir_ + "/downloads/velmora-presets.json") << "old";
  wd.script(
      "const a = document.createElement('a');"
      "a.href = URL.createObjectURL(new Blob(['{\"presets\":[]}'], {type: 'application/json'}));"
      "a.download = 'velmora-presets.json'; document.body.appendChild(a); a.click(); a.remove();");
  EXPECT_TRUE(wait_until([&] { return fs::exists(dir_ + "/downloads/velmora-presets (1).json"); }, 5000));
  EXPECT_TRUE(wait_until(
      [&] { return file_text(dir_ + "/downloads/velmora-presets (1).json") == "{\"presets\":[]}"; }, 3000));
  EXPECT_EQ(file_text(dir_ + "/downloads/velmora-presets.json"), "old");
  EXPECT_EQ(wd.script("return !!window.velmoraBridge && location.href;"), "velmora://localhost/")
      << "the download must not replace the page";

  // A notification from the back end reaches the desktop with its title, body and sound name.
  EXPECT_EQ(wd.invoke("notify", json::object()), json({{"ok", nullptr}}));
  ASSERT_TRUE(wait_until([&] { return !tray_.notifications().empty(); }, 5000));
  EXPECT_EQ(tray_.notifications()[0].title, "Velmora");
  EXPECT_EQ(tray_.notifications()[0].body, "Image processing finished.");
  EXPECT_EQ(tray_.notifications()[0].sound, "message-new-instant");

  // A picture of the window for the record, taken from the X server.
  EXPECT_TRUE(save_window_png(win, VELMORA_SCREENSHOT)) << VELMORA_SCREENSHOT;

  // The window cannot be made smaller than its minimum.
  json small = {{"width", 800}, {"height", 600}};
  wd.session("POST", "/window/rect", &small);
  ASSERT_TRUE(wait_until([&] { return win.attributes().width != 1440; }, 3000));
  EXPECT_EQ(win.attributes().width, 1000);
  EXPECT_EQ(win.attributes().height, 700);
  EXPECT_TRUE(wait_until(
      [&] {
        return wd.invoke("plugin:window|inner_size", json::object()) ==
               json({{"ok", {{"width", 1000}, {"height", 700}}}});
      },
      3000));

  // Closing with minimizeToTray hides the window; a second launch shows it again and ends with 0,
  // handing over its launcher's startup id, with which the window asks the desktop to come forward.
  win.send_close();
  ASSERT_TRUE(wait_until([&] { return !win.mapped(); }, 3000));
  const std::string startup_id = "launcher-42-velmora_TIME1234";
  setenv("DESKTOP_STARTUP_ID", startup_id.c_str(), 1);
  Child second = Child::spawn({exe, "--some", "argument"}, log_);
  unsetenv("DESKTOP_STARTUP_ID");
  EXPECT_EQ(second.wait_exit_code(15000), 0);
  EXPECT_TRUE(wait_until([&] { return win.mapped(); }, 5000));
  EXPECT_TRUE(wait_until([&] { return window_text_property(win, "_NET_STARTUP_ID") == startup_id; }, 5000))
      << "the running window never took the second launch's startup id";
  EXPECT_FALSE(fs::exists(code_file)) << "the first instance must still run";

  // Hidden again, the tray's "show" brings it back.
  win.send_close();
  ASSERT_TRUE(wait_until([&] { return !win.mapped(); }, 3000));
  std::vector<std::string> show_labels;
  ASSERT_TRUE(choose_tray_item("Velmora", show_labels));
  EXPECT_TRUE(wait_until([&] { return win.mapped(); }, 5000));

  // The tray's "quit" ends the first instance with 0.
  // The program may end before it answers the click: the exit code it recorded tells.
  std::vector<std::string> labels;
  choose_tray_item("Quit Velmora", labels);
  EXPECT_EQ(labels, (std::vector<std::string>{"Velmora", "Quit Velmora"}));
  ASSERT_TRUE(wait_until([&] { return fs::exists(code_file) && fs::file_size(code_file) > 0; }, 10000));
  std::ifstream code_in(code_file);
  int code = -1;
  code_in >> code;
  EXPECT_EQ(code, 0);

  // The window state was kept for the next start, with the size it had last.
  std::ifstream state_in(dir_ + "/data/pl.halvertin.velmora/.window-state.json");
  json state = json::parse(state_in, nullptr, false);
  ASSERT_TRUE(state.is_object()) << "no window state saved";
  EXPECT_EQ(state["main"]["width"], 1000);
  EXPECT_EQ(state["main"]["height"], 700);
}

// Start-up without WebDriver: the failure texts and exit codes, the saved window state applied or
// not as set-up says, and single instance without a session bus.
TEST_F(WindowEndToEndTest, StartUpFailuresAndWindowStateRestore) {
  const std::string exe = VELMORA_SHELL_TEST_EXE;
  {
    setenv("VELMORA_SHELL_TEST_SETUP_ERROR", "database is locked", 1);
    std::string out = dir_ + "/setup-failure.log";
    Child failing = Child::spawn({exe}, out);
    EXPECT_EQ(failing.wait_exit_code(15000), 101);
    EXPECT_NE(file_text(out).find("Failed to setup app: database is locked\n"), std::string::npos)
        << file_text(out);
    unsetenv("VELMORA_SHELL_TEST_SETUP_ERROR");
  }
  {
    std::string display = std::getenv("DISPLAY");
    setenv("DISPLAY", ":9999", 1);
    std::string out = dir_ + "/no-display.log";
    Child failing = Child::spawn({exe}, out);
    EXPECT_EQ(failing.wait_exit_code(15000), 101);
    EXPECT_NE(file_text(out).find("Nie można uruchomić Velmora: "), std::string::npos) << file_text(out);
    setenv("DISPLAY", display.c_str(), 1);
  }

  // A saved state is applied at start, and not when restoreWindow is false.
  fs::create_directories(dir_ + "/data/pl.halvertin.velmora");
  struct Case {
    const char* restore;
    int width, height;
  } cases[] = {{"1", 1200, 800}, {"0", 1440, 960}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("restoreWindow ") + c.restore);
    std::ofstream(dir_ + "/data/pl.halvertin.velmora/.window-state.json")
        << R"({"main":{"width":1200,"height":800,"x":40,"y":30,"maximized":false,"visible":false,)"
        << R"("decorated":true,"fullscreen":false}})";
    setenv("VELMORA_SHELL_TEST_RESTORE", c.restore, 1);
    tray_.forget_item();
    Child app = Child::spawn({exe}, log_);
    XWindow win;
    ASSERT_TRUE(wait_until(
        [&] { return (win = XWindow::find(x_, "Velmora by Halvertin")).window != 0 && win.mapped(); }, 10000))
        << "a state saved hidden still opens the window";
    EXPECT_TRUE(wait_until(
        [&] { return win.attributes().width == c.width && win.attributes().height == c.height; }, 3000))
        << win.attributes().width << "x" << win.attributes().height;
    // The program may end before it answers the click: its exit code tells that it was taken.
    std::vector<std::string> labels;
    choose_tray_item("Quit Velmora", labels);
    EXPECT_EQ(app.wait_exit_code(10000), 0);
    app.stop();
  }
  unsetenv("VELMORA_SHELL_TEST_RESTORE");

  // A restart ends the process and starts the program again in its place.
  {
    std::string out = dir_ + "/restart.log";
    std::string marker = dir_ + "/restarted";
    setenv("VELMORA_SHELL_TEST_RESTART_MARKER", marker.c_str(), 1);
    tray_.forget_item();
    Child app = Child::spawn({exe}, out);
    EXPECT_TRUE(wait_until(
        [&] {
          std::string text = file_text(out);
          auto first = text.find("velmora-shell-test: started");
          return first != std::string::npos &&
                 text.find("velmora-shell-test: started", first + 1) != std::string::npos;
        },
        15000))
        << file_text(out);
    EXPECT_TRUE(fs::exists(marker));
    XWindow win;
    EXPECT_TRUE(wait_until(
        [&] { return (win = XWindow::find(x_, "Velmora by Halvertin")).window != 0 && win.mapped(); },
        10000));
    std::vector<std::string> labels;
    choose_tray_item("Quit Velmora", labels);  // the exit code tells that the click was taken
    EXPECT_EQ(app.wait_exit_code(10000), 0) << "the restarted program is the same process";
    app.stop();
    unsetenv("VELMORA_SHELL_TEST_RESTART_MARKER");
  }

  // Without a session bus the local socket keeps one instance; closing the window (minimizeToTray
  // not set) ends the application with 0.
  {
    std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_ + "/no-bus").c_str(), 1);
    setenv("VELMORA_SHELL_TEST_MINIMIZE", "0", 1);
    Child first = Child::spawn({exe}, log_);
    XWindow win;
    ASSERT_TRUE(wait_until(
        [&] { return (win = XWindow::find(x_, "Velmora by Halvertin")).window != 0 && win.mapped(); },
        10000));
    EXPECT_TRUE(wait_until([&] { return fs::exists(dir_ + "/run/pl.halvertin.velmora.instance"); }, 3000));
    Child second = Child::spawn({exe, "again"}, log_);
    EXPECT_EQ(second.wait_exit_code(15000), 0);
    EXPECT_TRUE(first.running()) << "the first instance must still run";
    win.send_close();
    EXPECT_EQ(first.wait_exit_code(10000), 0);
    first.stop();
    EXPECT_FALSE(fs::exists(dir_ + "/run/pl.halvertin.velmora.instance"));
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    setenv("VELMORA_SHELL_TEST_MINIMIZE", "1", 1);
  }
}

// Ctrl+W closes as the close button does: with minimizeToTray and a tray host it hides the window,
// else it ends the program; Ctrl+Q ends it as the tray's quit does, also while the close only hides.
TEST_F(WindowEndToEndTest, CtrlWClosesAndCtrlQQuits) {
  const std::string exe = VELMORA_SHELL_TEST_EXE;
  // The keys go to the window once it has the keyboard focus, as a user's do.
  auto press_in = [&](const XWindow& win, const std::string& chord) {
    EXPECT_TRUE(focus_window(win));
    press_keys(x_, chord);
  };
  {
    Child app = Child::spawn({exe}, log_);
    XWindow win = main_window(x_);
    ASSERT_NE(win.window, 0u);
    // The close hides only once the tray host holds the icon, which it may take after the window.
    ASSERT_TRUE(wait_until([&] { return tray_.item().has_value(); }, 15000)) << "the icon never registered";
    press_in(win, "Control_L+w");
    EXPECT_TRUE(wait_until([&] { return !win.mapped(); }, 5000)) << "Ctrl+W did not close the window";
    EXPECT_TRUE(app.running()) << "hidden, not ended";
    std::vector<std::string> labels;
    ASSERT_TRUE(choose_tray_item("Velmora", labels));
    ASSERT_TRUE(wait_until([&] { return win.mapped(); }, 5000));
    press_in(win, "Control_L+q");
    EXPECT_EQ(app.wait_exit_code(10000), 0) << "Ctrl+Q did not end the program";
    app.stop();
  }
  {
    setenv("VELMORA_SHELL_TEST_MINIMIZE", "0", 1);
    tray_.forget_item();
    Child app = Child::spawn({exe}, log_);
    XWindow win = main_window(x_);
    ASSERT_NE(win.window, 0u);
    press_in(win, "Control_L+w");
    EXPECT_EQ(app.wait_exit_code(10000), 0) << "Ctrl+W without minimizeToTray ends the program";
    app.stop();
    setenv("VELMORA_SHELL_TEST_MINIMIZE", "1", 1);
  }
}

}  // namespace

// A desktop without a tray host (no status-notifier watcher on the bus, no system tray), as stock
// GNOME is: a window hidden at close could only come back by a second start. The test plays the
// tray hosts that come and go.
class WindowWithoutTrayHostTest : public WindowFixture {
 protected:
  bool starts_tray_host() const override { return false; }
};

// With minimizeToTray, closing hides the window only while a tray host holds the icon; without
// one it ends the program as a close without the preference does.
TEST_F(WindowWithoutTrayHostTest, ClosingHidesOnlyWhenATrayHostHoldsTheIcon) {
  const std::string exe = VELMORA_SHELL_TEST_EXE;
  {
    Child app = Child::spawn({exe}, log_);
    XWindow win = main_window(x_);
    ASSERT_NE(win.window, 0u);
    win.send_close();
    EXPECT_EQ(app.wait_exit_code(10000), 0) << "the window closed, the program ended";
    app.stop();
  }
  // A system tray of the X screen (the owner of its selection) embeds the indicator's stand-in
  // icon when there is no watcher: a close hides.
  {
    Window tray = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 1, 1, 0, 0, 0);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x_));
    XSetSelectionOwner(x_, XInternAtom(x_, selection.c_str(), False), tray, CurrentTime);
    XSync(x_, False);
    Child app = Child::spawn({exe}, log_);
    XWindow win = main_window(x_);
    ASSERT_NE(win.window, 0u);
    win.send_close();
    EXPECT_TRUE(wait_until([&] { return !win.mapped(); }, 5000));
    EXPECT_TRUE(app.running()) << "hidden, not ended";
    app.stop();
    XDestroyWindow(x_, tray);
    XSync(x_, False);
  }
  // A tray host that appears while the program runs takes its icon; from then on a close hides.
  {
    Child app = Child::spawn({exe}, log_);
    XWindow win = main_window(x_);
    ASSERT_NE(win.window, 0u);
    ASSERT_TRUE(tray_.start(bus_address_));
    ASSERT_TRUE(wait_until([&] { return tray_.item().has_value(); }, 10000)) << "the icon never registered";
    win.send_close();
    EXPECT_TRUE(wait_until([&] { return !win.mapped(); }, 5000));
    EXPECT_TRUE(app.running()) << "hidden, not ended";
    std::vector<std::string> labels;
    ASSERT_TRUE(choose_tray_item("Velmora", labels));
    EXPECT_TRUE(wait_until([&] { return win.mapped(); }, 5000));
    choose_tray_item("Quit Velmora", labels);  // the exit code tells that the click was taken
    EXPECT_EQ(app.wait_exit_code(10000), 0);
    app.stop();
  }
}
