// The real program's window on Wayland, under Debian's weston with its headless back end and its
// desktop shell, as GNOME's users see it: the window tells the compositor the application's
// identifier as its app_id, the page draws, the margin of the window's shadow is the
// compositor's (not filled with the page's colour), GTK's title bar is drawn in the page's
// appearance (also on a desktop of the dark style with nothing stored, where the page is light),
// and GTK writes no warning or error to the log, with no tray host.

#include "src/shell/portal_stand_in.h"
#include "src/shell/window_e2e_harness.h"
// After the harness, which includes gtest before X11.
#include <arpa/inet.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace velmora::shell::e2e;

constexpr const char* kSocket = "wayland-velmora-test";
// The desktop shell's background (weston.ini below), and the page's shell background in each
// appearance (ui/src/styles).
constexpr unsigned long kDesktop = 0x3465a4, kLight = 0xfafafb, kDark = 0x12191d;

struct Screen {
  int width = 0, height = 0;
  std::vector<unsigned long> pixels;  // 0xRRGGBB, row by row
  unsigned long at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// The smallest rectangle that holds every pixel for which `in` holds; empty (right < left) when
// none does.
struct Box {
  int left = 0, top = 0, right = -1, bottom = -1;
};
template <class Pred>
Box box_of(const Screen& s, Pred in) {
  Box b{s.width, s.height, -1, -1};
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x)
      if (in(s.at(x, y))) {
        b.left = std::min(b.left, x), b.right = std::max(b.right, x);
        b.top = std::min(b.top, y), b.bottom = std::max(b.bottom, y);
      }
  return b;
}

int distance(unsigned long a, unsigned long b) {
  int d = 0;
  for (int shift : {16, 8, 0}) d = std::max(d, std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)));
  return d;
}

// The colours within the rectangle of the page's background: one while the page has not drawn.
std::size_t colours_on_page(const Screen& s, unsigned long background);

bool dark(unsigned long colour) {
  const unsigned r = (colour >> 16) & 0xff, g = (colour >> 8) & 0xff, b = colour & 0xff;
  return r * 299 + g * 587 + b * 114 < 128 * 1000;
}

std::size_t colours_on_page(const Screen& s, unsigned long background) {
  const Box page = box_of(s, [&](unsigned long p) { return p == background; });
  std::vector<unsigned long> inside;
  for (int y = page.top; y <= page.bottom; ++y)
    for (int x = page.left; x <= page.right; ++x) inside.push_back(s.at(x, y));
  std::sort(inside.begin(), inside.end());
  return static_cast<std::size_t>(std::unique(inside.begin(), inside.end()) - inside.begin());
}

class WaylandEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/weston")) GTEST_SKIP() << "weston is not installed (scripts/install-deps.sh)";
    runtime_ = dir_ + "/runtime";
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    for (const char* sub : {"home", "config", "data", "cache", "appdata", "shots"})
      fs::create_directories(dir_ + "/" + sub);
    std::ofstream(dir_ + "/weston.ini") << "[core]\nidle-time=0\n"
                                        << "[shell]\nbackground-color=0xff" << std::hex << kDesktop
                                        << "\npanel-position=none\nlocking=false\nanimation=none\n"
                                        << "startup-animation=none\nfocus-animation=none\n";
    // Only the compositor: no X server, no session bus (until a case asks for one), no tray host.
    unsetenv("DISPLAY");
    unsetenv("WEBKIT_INSPECTOR_SERVER");
    setenv("DBUS_SESSION_BUS_ADDRESS", kNoBus.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    setenv("HOME", (dir_ + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
    setenv("APPDATA", (dir_ + "/appdata").c_str(), 1);
    for (const char* name : {"https_proxy", "HTTPS_PROXY"}) setenv(name, "http://127.0.0.1:9", 1);
    log_ = dir_ + "/weston.log";
    weston_ = Child::spawn(
        {"weston", "--backend=headless-backend.so", "--use-pixman", "--width=1600", "--height=1100",
         std::string("--socket=") + kSocket, "--config=" + dir_ + "/weston.ini", "--debug"},
        log_);
    ASSERT_TRUE(
        wait_until([&] { return fs::exists(runtime_ + "/" + kSocket) || !weston_.running(); }, 20000));
    ASSERT_TRUE(weston_.running()) << file_text(log_);
    setenv("WAYLAND_DISPLAY", kSocket, 1);
    setenv("GDK_BACKEND", "wayland", 1);
  }

  void TearDown() override {
    app_.stop();
    end_dark_desktop();
    weston_.stop();
    if (HasFailure()) {
      std::printf("--- weston\n%s\n--- program\n%s\n", file_text(log_).c_str(), file_text(app_log_).c_str());
    }
    for (const char* name : {"WAYLAND_DISPLAY", "GDK_BACKEND", "DBUS_SESSION_BUS_ADDRESS"}) unsetenv(name);
  }

  // What the compositor shows, by its screenshooter (allowed by --debug).
  Screen screenshot() {
    const std::string folder = dir_ + "/shots";
    for (const auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
    Child shooter = Child::spawn({"/bin/sh", "-c", "cd \"$0\" && exec weston-screenshooter", folder},
                                 dir_ + "/shooter.log");
    Screen s;
    if (shooter.wait_exit_code(10000) != 0) return s;
    for (const auto& e : fs::directory_iterator(folder)) {
      GdkPixbuf* p = gdk_pixbuf_new_from_file(e.path().c_str(), nullptr);
      if (p == nullptr) continue;
      s.width = gdk_pixbuf_get_width(p), s.height = gdk_pixbuf_get_height(p);
      const int stride = gdk_pixbuf_get_rowstride(p), channels = gdk_pixbuf_get_n_channels(p);
      const guchar* data = gdk_pixbuf_get_pixels(p);
      for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
          const guchar* px = data + y * stride + x * channels;
          s.pixels.push_back((static_cast<unsigned long>(px[0]) << 16) | (px[1] << 8) | px[2]);
        }
      g_object_unref(p);
      if (e.path().extension() == ".png") last_shot_ = e.path().string();
    }
    return s;
  }

  // Starts the program and waits until its page has drawn and held still for a second: the screen
  // of then.
  Screen start_and_wait_for_the_page(unsigned long background) {
    app_log_ = dir_ + "/program.log";
    // The protocol as the program speaks it, to see what it tells the compositor.
    setenv("WAYLAND_DEBUG", "client", 1);
    app_ = Child::spawn({VELMORA_EXE}, app_log_);
    unsetenv("WAYLAND_DEBUG");
    Screen last;
    const auto started = std::chrono::steady_clock::now();
    started_ = started;
    auto still_since = started;
    while (std::chrono::steady_clock::now() - started < std::chrono::seconds(60) && app_.running()) {
      Screen now = screenshot();
      const bool drawn = colours_on_page(now, background) > 20;
      if (now.pixels != last.pixels || !drawn) still_since = std::chrono::steady_clock::now();
      last = std::move(now);
      if (drawn && std::chrono::steady_clock::now() - still_since > std::chrono::seconds(1)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return last;
  }

  // GTK's title bar, above the page in `background`: the band of rows from the window's top edge
  // (past the shadow) down, above the page's own header; a row a little below that edge is
  // sampled, clear of the title in the middle and the buttons on the right. None when the page's
  // background is nowhere or nothing stands above it.
  std::optional<unsigned long> title_bar(const Screen& screen, unsigned long background) {
    const Box page = box_of(screen, [&](unsigned long p) { return p == background; });
    const Box window = box_of(screen, [&](unsigned long p) { return p != kDesktop; });
    if (page.left > page.right || window.left > window.right) return std::nullopt;
    const int x = page.left + 40;
    int y = page.top - 1;
    while (y > window.top && distance(screen.at(x, y), kDesktop) >= 48) --y;
    const int title_top = y + 1;
    if (title_top + 20 >= page.top) return std::nullopt;
    return screen.at(x, title_top + 10);
  }

  // Checks the drawn window on `screen`, in the page's `background`.
  void expect_window(const Screen& screen, unsigned long background, const std::string& name) {
    ASSERT_FALSE(screen.pixels.empty()) << "no screenshot";
    // The page has drawn: its background and more than one colour on it (its text, its controls).
    const Box page = box_of(screen, [&](unsigned long p) { return p == background; });
    ASSERT_LE(page.left, page.right) << "the page's background is nowhere";
    EXPECT_GT(colours_on_page(screen, background), 20u) << "the page drew nothing on its background";

    // Around the window, as far as anything of it reaches: the shadow that GTK draws, over the
    // desktop's colour, never the page's colour filling the margin.
    const Box window = box_of(screen, [&](unsigned long p) { return p != kDesktop; });
    ASSERT_LE(window.left, window.right);
    ASSERT_TRUE(window.left > 0 && window.top > 0 && window.right < screen.width - 1 &&
                window.bottom < screen.height - 1)
        << "the window fills the screen; its frame cannot be seen";
    std::size_t ring = 0, page_coloured = 0, near_desktop = 0;
    for (int y = window.top; y <= window.bottom; ++y)
      for (int x = window.left; x <= window.right; ++x) {
        const bool edge =
            x - window.left < 3 || window.right - x < 3 || y - window.top < 3 || window.bottom - y < 3;
        if (!edge) continue;
        ++ring;
        const unsigned long p = screen.at(x, y);
        if (distance(p, background) < 8) ++page_coloured;
        if (distance(p, kDesktop) < 48) ++near_desktop;
      }
    EXPECT_EQ(page_coloured, 0u) << "the window's margin is filled with the page's colour";
    EXPECT_GT(near_desktop, ring * 9 / 10) << "the margin is not the compositor's shadow over the desktop";

    const auto title = title_bar(screen, background);
    ASSERT_TRUE(title) << "no title bar above the page";
    EXPECT_EQ(dark(*title), dark(background)) << name << ": the title bar is 0x" << std::hex << *title;

    // The application's identifier as the app_id, as the program told the compositor.
    EXPECT_NE(file_text(app_log_).find("xdg_toplevel@"), std::string::npos);
    EXPECT_NE(file_text(app_log_).find(".set_app_id(\"pl.halvertin.velmora\")"), std::string::npos);
    // Nothing of GTK's in the log: no fallback tray icon failing without a tray host. The indicator
    // waits for a tray host for some seconds (5 here) before it would make that icon.
    std::this_thread::sleep_until(started_ + std::chrono::seconds(10));
    const std::string log = file_text(dir_ + "/appdata/pl.halvertin.velmora/logs/Velmora.log");
    EXPECT_FALSE(log.empty());
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      // weston's headless back end has no seat, which every desktop has: GDK's asking for its
      // keyboard fails there and only there.
      if (line.ends_with("gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT (seat)' failed")) continue;
      for (const char* level : {"[Gtk][ERROR]", "[Gtk][WARN]", "[Gdk][ERROR]", "[Gdk][WARN]"})
        EXPECT_EQ(line.find(level), std::string::npos) << line;
    }
    fs::create_directories(VELMORA_WAYLAND_SCREENSHOTS);
    fs::copy_file(last_shot_, std::string(VELMORA_WAYLAND_SCREENSHOTS) + "/" + name + ".png",
                  fs::copy_options::overwrite_existing);
  }

  void store_appearance(const std::string& appearance) {
    const std::string calls = dir_ + "/calls.jsonl";
    std::ofstream(calls)
        << R"({"id":1,"cmd":"save_value","args":{"key":"preferences","value":{"appearance":")" << appearance
        << "\"}}}\n";
    Child driver =
        Child::spawn({"/bin/sh", "-c", "\"$0\" < \"$1\"", VELMORA_COMMANDS, calls}, dir_ + "/driver.log");
    EXPECT_EQ(driver.wait_exit_code(15000), 0) << file_text(dir_ + "/driver.log");
  }

  // GNOME in the dark style: a session bus on which the desktop portal's colour scheme prefers
  // dark (and no tray host); or a portal of another kind and scheme.
  void start_dark_desktop(
      velmora::shell::e2e::PortalStandIn::Kind kind = velmora::shell::e2e::PortalStandIn::Kind::kReadOne,
      guint32 scheme = 1) {
    // Debian's session bus, listening where this test says and starting no service of its own.
    const std::string socket = dir_ + "/bus";
    std::string conf = file_text("/usr/share/dbus-1/session.conf");
    const std::pair<std::string, std::string> changes[] = {
        {"<listen>unix:tmpdir=/tmp</listen>", "<listen>unix:path=" + socket + "</listen>"},
        {"<standard_session_servicedirs />", "<servicedir>" + dir_ + "/services</servicedir>"}};
    for (const auto& [from, to] : changes) {
      const auto at = conf.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      conf.replace(at, from.size(), to);
    }
    std::ofstream(dir_ + "/bus.conf") << conf;
    bus_ =
        Child::spawn({"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork"}, dir_ + "/bus.log");
    ASSERT_TRUE(wait_until([&] { return fs::exists(socket) || !bus_.running(); }, 10000));
    ASSERT_TRUE(bus_.running()) << file_text(dir_ + "/bus.log");
    const std::string address = "unix:path=" + socket;
    portal_ = std::make_unique<velmora::shell::e2e::PortalStandIn>();
    ASSERT_TRUE(portal_->start(address, kind, scheme));
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }

  void end_dark_desktop() {
    portal_.reset();
    bus_.stop();
    setenv("DBUS_SESSION_BUS_ADDRESS", kNoBus.c_str(), 1);
  }

  velmora::testing::TempFolder folder_;
  const std::string dir_ = folder_.path();
  const std::string kNoBus = "unix:path=" + dir_ + "/no-bus";
  std::unique_ptr<velmora::shell::e2e::PortalStandIn> portal_;
  Child bus_;
  std::string runtime_, log_, app_log_, last_shot_;
  std::chrono::steady_clock::time_point started_;
  Child weston_, app_;
};

TEST_F(WaylandEndToEndTest, TheWindowIsTheApplicationsWithTheCompositorsFrame) {
#ifndef VELMORA_REAL_PAGE
  GTEST_SKIP() << "the build embeds the test page, not the page of ui/";
#endif
  struct Case {
    const char* name;
    const char* appearance;  // stored before the start; none when empty
    bool dark_desktop;       // the desktop portal prefers dark
    unsigned long background;
  };
  // Nothing is stored before the first two cases: the page shows its light default, and so must
  // GTK's title bar, whatever the desktop's style.
  for (const Case& c :
       {Case{"wayland-light", "", false, kLight}, Case{"wayland-light-on-dark-desktop", "", true, kLight},
        Case{"wayland-dark", "dark", false, kDark}}) {
    SCOPED_TRACE(c.name);
    if (*c.appearance != '\0') store_appearance(c.appearance);
    if (c.dark_desktop) {
      start_dark_desktop();
    }
    const Screen screen = start_and_wait_for_the_page(c.background);
    expect_window(screen, c.background, c.name);
    if (c.dark_desktop) {
      EXPECT_GE(portal_->reads(), 1) << "the program never asked the portal";
    }
    app_.stop();
    end_dark_desktop();
  }
}

// While the window is open, GTK's title bar turns with the page: after the desktop switched (the
// portal's SettingChanged) and after a portal that answers only after a second, with "system";
// and it holds with a stored choice.
TEST_F(WaylandEndToEndTest, TheTitleBarTurnsWithThePage) {
#ifndef VELMORA_REAL_PAGE
  GTEST_SKIP() << "the build embeds the test page, not the page of ui/";
#endif
  using Kind = velmora::shell::e2e::PortalStandIn::Kind;
  constexpr int kAnswer = -1;  // the slow portal answers at last
  struct Step {
    int scheme;  // the desktop switched to it (1 dark, 2 light), or kAnswer
    unsigned long background;
  };
  struct Case {
    const char* name;
    const char* appearance;
    Kind kind;
    guint32 scheme;
    unsigned long background;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"system, the desktop switches", "system", Kind::kReadOne, 2, kLight, {{1, kDark}, {2, kLight}}},
      {"system, the portal answers after a second", "system", Kind::kSlow, 1, kLight, {{kAnswer, kDark}}},
      {"light stored, the desktop switches", "light", Kind::kReadOne, 2, kLight, {{1, kLight}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ + "/appdata/pl.halvertin.velmora");
    store_appearance(c.appearance);
    start_dark_desktop(c.kind, c.scheme);
    Screen screen = start_and_wait_for_the_page(c.background);
    auto title = title_bar(screen, c.background);
    ASSERT_TRUE(title) << "no title bar above the page";
    EXPECT_EQ(dark(*title), dark(c.background)) << "at the start: 0x" << std::hex << *title;
    unsigned long before = c.background;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.scheme == kAnswer ? std::string("answered")
                                          : "switched to " + std::to_string(step.scheme));
      if (step.scheme == kAnswer) {
        // The start waits half a second for the portal; this one answers after a second.
        std::this_thread::sleep_until(started_ + std::chrono::seconds(1));
        portal_->answer_held();
      } else {
        portal_->switch_to(static_cast<guint32>(step.scheme));
      }
      if (step.background == before) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      EXPECT_TRUE(wait_until(
          [&] {
            screen = screenshot();
            title = title_bar(screen, step.background);
            return title && dark(*title) == dark(step.background);
          },
          10000))
          << "the page and its title bar never both turned " << (dark(step.background) ? "dark" : "light");
      before = step.background;
    }
    fs::create_directories(VELMORA_WAYLAND_SCREENSHOTS);
    fs::copy_file(last_shot_, std::string(VELMORA_WAYLAND_SCREENSHOTS) + "/steps " + c.name + ".png",
                  fs::copy_options::overwrite_existing);
    app_.stop();
    end_dark_desktop();
  }
}

// The page's own choice in Settings turns GTK's title bar with the page, on a light desktop. The
// program is started by WebKitWebDriver, which drives its page.
TEST_F(WaylandEndToEndTest, TheTitleBarFollowsThePagesOwnChoice) {
#ifndef VELMORA_REAL_PAGE
  GTEST_SKIP() << "the build embeds the test page, not the page of ui/";
#endif
  if (!VELMORA_AUTOMATION_BUILT) GTEST_SKIP() << "needs a build with -DVELMORA_AUTOMATION=ON";
  // A port of the loopback that nothing listens on.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const int port = ntohs(address.sin_port);
  close(listener);
  Child driver = Child::spawn({"WebKitWebDriver", "--port=" + std::to_string(port)}, dir_ + "/driver.log");
  velmora::shell::e2e::WebDriver wd(port);
  ASSERT_TRUE(wait_until([&] { return wd.call("GET", "/status", nullptr, 2).has_value(); }, 10000));
  app_log_ = dir_ + "/program.log";
  ASSERT_TRUE(wd.start("/bin/sh", {"-c", "exec \"$0\" >>\"$1\" 2>&1", VELMORA_EXE, app_log_}))
      << wd.last_error();
  ASSERT_TRUE(wait_until(
      [&] {
        return wd.script(
                   "return document.readyState === 'complete' && !!document.querySelector('.shell');") ==
               true;
      },
      30000, 100));
  // Until the page's start has settled, it may still choose its first view: Settings is asked for
  // until it stays.
  ASSERT_TRUE(wait_until(
      [&] {
        wd.script("document.querySelector('.sidebar-entry:has(svg.lucide-settings)')?.click();");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return wd.script("return !!document.querySelector('.shell.settings-view .appearance-options');") ==
               true;
      },
      20000, 200));
  struct Choice {
    int button;  // of light, dark, system
    unsigned long background;
  };
  for (const Choice& c : {Choice{2, kDark}, Choice{1, kLight}, Choice{2, kDark}, Choice{3, kLight}}) {
    SCOPED_TRACE(std::to_string(c.button));
    EXPECT_EQ(wd.script("const b = document.querySelector('.appearance-options button:nth-child(" +
                        std::to_string(c.button) + ")'); b?.click(); return !!b;"),
              true);
    std::optional<unsigned long> title;
    EXPECT_TRUE(wait_until(
        [&] {
          title = title_bar(screenshot(), c.background);
          return wd.script("return document.documentElement.dataset.appearance;") ==
                     (dark(c.background) ? "dark" : "light") &&
                 title && dark(*title) == dark(c.background);
        },
        10000, 200))
        << "the page and its title bar never both turned " << (dark(c.background) ? "dark" : "light")
        << (title ? "" : " (no title bar over the page's colour)");
  }
  fs::create_directories(VELMORA_WAYLAND_SCREENSHOTS);
  fs::copy_file(last_shot_, std::string(VELMORA_WAYLAND_SCREENSHOTS) + "/own choice.png",
                fs::copy_options::overwrite_existing);
  wd.session("DELETE", "");
  driver.stop();
}

}  // namespace
