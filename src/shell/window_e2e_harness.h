#pragma once
// What the end-to-end tests of the window share: an X server, a private session bus with a tray
// host and a notification server of the test's own, WebKitWebDriver, and helpers to drive them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
// X11 after gtest and json: its macros (None, Bool, Status) would break their headers.
#include <X11/Xlib.h>
#include <gio/gio.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/shell/bus_service.h"
#include "testing/temp_folder.h"

namespace velmora::shell::e2e {

using json = nlohmann::json;

// Polls `ready` every `step_ms` until it holds or `timeout_ms` have passed; the last answer.
bool wait_until(const std::function<bool()>& ready, int timeout_ms, int step_ms = 50);

// The whole text of a file, empty when it cannot be read.
std::string file_text(const std::string& path);

// A loopback TCP port that nothing listens on at the moment, and whether one accepts connections.
int free_port();
bool port_answers(int port);

// A child process; its output goes to `log`. With `fd3` the child's descriptor 3 is a pipe whose
// read end is returned in `fd3_read`.
struct Child {
  pid_t pid = -1;
  std::optional<int> status;

  static Child spawn(const std::vector<std::string>& args, const std::string& log, int* fd3_read = nullptr);
  bool running();
  std::optional<int> wait_exit_code(int timeout_ms);
  void stop();
};

// WebDriver over HTTP on the loopback.
class WebDriver {
 public:
  explicit WebDriver(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {}

  std::optional<json> call(const std::string& method, const std::string& path, const json* body = nullptr,
                           long timeout_s = 20);
  bool start(const std::string& binary, const std::vector<std::string>& args);
  // A request within the session; its "value", or the text "no answer".
  json session(const std::string& method, const std::string& path, const json* body = nullptr);
  // Runs an async script; `done` is the last argument.
  json async_script(const std::string& script);
  json script(const std::string& script);
  // invoke(cmd, args) from the page: {"ok": value} or {"err": text}.
  json invoke(const std::string& cmd, const json& args);
  const std::string& last_error() const { return last_error_; }

 private:
  std::string base_;
  std::string session_;
  std::string last_error_;
};

// What the desktop offers on the session bus: a status-notifier watcher (the tray host that the
// indicator registers with) and a notification server that records what it is asked to show.
struct ShownNotification {
  std::string title, body, sound, icon;
};

class TrayHost {
 public:
  bool start(const std::string& address);
  // The bus name and object path of the registered item, once there is one.
  std::optional<std::pair<std::string, std::string>> item();
  void forget_item();
  GDBusConnection* bus() { return service_.bus(); }
  std::vector<ShownNotification> notifications();

 private:
  void serve(GDBusConnection* bus);

  std::mutex mu_;
  std::optional<std::pair<std::string, std::string>> item_;
  std::vector<ShownNotification> notifications_;
  BusService service_;  // last: its thread ends before the rest goes
};

// The top-level X window with this title.
struct XWindow {
  Display* display = nullptr;
  Window window = 0;

  static XWindow find(Display* d, const std::string& title);
  XWindowAttributes attributes() const;
  bool mapped() const;
  void send_close() const;
};

// What the X server shows of the window, one 0xRRGGBB value a pixel, row by row; empty when the
// window cannot be read.
std::vector<unsigned long> window_pixels(const XWindow& win);

// The sizes of the icons that a window carries for the desktop (_NET_WM_ICON: width, height,
// pixels, repeated), in their order.
std::vector<std::pair<long, long>> window_icon_sizes(const XWindow& win);

// A UTF8_STRING property of the window (_NET_STARTUP_ID, ...); empty when it has none.
std::string window_text_property(const XWindow& win, const std::string& name);

// The window's WM_CLASS: its instance and its class name.
std::pair<std::string, std::string> window_class(const XWindow& win);

// The pointer of the X server, moved and pressed as a user's (XTest): to the point (x, y) of the
// window's own area; a click of the first button where it is.
void move_pointer(const XWindow& win, int x, int y);
void click_pointer(Display* display);

// Keys as a user's (XTest), to the window that has the keyboard focus: a chord of X key names
// joined by "+", pressed in their order and released the other way ("Control_L+q", "Return").
void press_keys(Display* display, const std::string& chord);
// Types printable ASCII text key by key, with Shift where the keyboard needs it.
void type_text(Display* display, const std::string& text);
// Gives `win` the keyboard focus, as a window manager does for the window a user clicks; whether
// it has it.
bool focus_window(const XWindow& win);

// The top-level windows shown on the screen, other than `except`: popups, dialogs.
std::vector<Window> other_mapped_windows(Display* display, Window except);

// Writes what the X server shows of the window as a PNG file.
bool save_window_png(const XWindow& win, const std::string& path);

// A fresh desktop per test: temporary XDG and APPDATA folders, a private session bus, Xvfb, the
// tray host and WebKitWebDriver on a free port. The process output is printed when a test fails.
class WindowFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Whether the desktop has a tray host from the start (a test without one may start it later
  // on bus_address_).
  virtual bool starts_tray_host() const { return true; }
  // Whether the test drives the window with WebDriver, which only a build with automation allows.
  virtual bool drives_with_webdriver() const { return true; }
  // The lines of the user's folders file (user-dirs.dirs): the download folder dir_/downloads.
  virtual std::string user_dirs() const;

  // Chooses the tray menu item with this label, as a tray host does on a click; `labels` gets
  // the labels of the whole menu.
  bool choose_tray_item(const std::string& label, std::vector<std::string>& labels);
  // A text property of the registered tray item (IconName, IconThemePath, ...).
  std::optional<std::string> tray_text_property(const std::string& property);

  velmora::testing::TempFolder folder_;
  const std::string dir_ = folder_.path();
  std::string log_;
  Child dbus_, xvfb_, driver_;
  Display* x_ = nullptr;
  TrayHost tray_;
  std::string bus_address_;
  int port_ = 0;
};

}  // namespace velmora::shell::e2e
