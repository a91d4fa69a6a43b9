// The real program as a user starts it, under Xvfb: what its window shows from the first frame on
// until the page has drawn, in the light and the dark appearance; and the program installed into a
// prefix, whose window and tray entry carry its icon.

#include "src/shell/portal_stand_in.h"
#include "src/shell/window_e2e_harness.h"
// After the harness, which includes gtest before X11.
#include <gio/gdesktopappinfo.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace velmora::shell::e2e;
using Clock = std::chrono::steady_clock;

constexpr const char* kTitle = "Velmora by Halvertin";
// The page's shell background in each appearance (ui/src/styles).
constexpr unsigned long kLight = 0xfafafb, kDark = 0x12191d, kWhite = 0xffffff;

// One capture of the window: its most frequent colour and that colour's share of the pixels.
struct Frame {
  double ms = 0;  // after the program was started
  unsigned long colour = 0;
  double share = 0;
  std::vector<unsigned long> pixels;
};

Frame summarise(std::vector<unsigned long> pixels, double ms) {
  std::map<unsigned long, std::size_t> counts;
  for (unsigned long p : pixels) ++counts[p];
  Frame f{ms, 0, 0, std::move(pixels)};
  std::size_t most = 0;
  for (const auto& [colour, n] : counts) {
    if (n > most) most = n, f.colour = colour;
  }
  f.share = f.pixels.empty() ? 0 : static_cast<double>(most) / static_cast<double>(f.pixels.size());
  return f;
}

// A frame with nothing drawn on it but one colour.
bool blank(const Frame& f) {
  return f.share > 0.995;
}

bool dark(unsigned long colour) {
  const unsigned r = (colour >> 16) & 0xff, g = (colour >> 8) & 0xff, b = colour & 0xff;
  return r * 299 + g * 587 + b * 114 < 128 * 1000;
}

// The share of the pixels that have this colour.
double share_of(const std::vector<unsigned long>& pixels, unsigned long colour) {
  if (pixels.empty()) return 0;
  return static_cast<double>(std::count(pixels.begin(), pixels.end(), colour)) /
         static_cast<double>(pixels.size());
}

std::string hex(unsigned long colour) {
  char text[8];
  std::snprintf(text, sizeof text, "#%06lx", colour);
  return text;
}

class StartEndToEndTest : public WindowFixture {
 protected:
  bool drives_with_webdriver() const override { return false; }
  void SetUp() override {
    WindowFixture::SetUp();
    // The web view's renderer as the program chooses it on this machine, as at a user's start.
    unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    // The start-up update check goes to a closed loopback port.
    for (const char* name : {"https_proxy", "HTTPS_PROXY"}) setenv(name, "http://127.0.0.1:9", 1);
    for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
  }

  // Starts `program` and captures its window as often as the X server lets us, from the moment it
  // is mapped until the page has drawn (a frame that is not blank) and has held still for a
  // second; the frames of that time.
  std::vector<Frame> watch_start(const std::string& program, Child& app) {
    const auto started = Clock::now();
    auto ms = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - started).count(); };
    app = Child::spawn({program}, log_);
    std::vector<Frame> frames;
    XWindow win;
    while (ms() < 20000 && ((win = XWindow::find(x_, kTitle)).window == 0 || !win.mapped())) {
      if (!app.running()) return frames;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    double still_since = 0;
    while (ms() < 30000) {
      std::vector<unsigned long> pixels = window_pixels(win);
      if (pixels.empty()) continue;
      const bool same = !frames.empty() && frames.back().pixels == pixels;
      frames.push_back(summarise(std::move(pixels), ms()));
      if (!same) still_since = frames.back().ms;
      if (!blank(frames.back()) && frames.back().ms - still_since > 1000) break;
    }
    return frames;
  }

  // Starts the program and follows its window until the page has drawn: from the first frame on
  // it shows the page's background `background`, never white and never the other appearance, and
  // the page as drawn has that background. The program runs on in `app`.
  void expect_start_in(unsigned long background, const std::string& name, Child& app) {
    std::vector<Frame> frames = watch_start(VELMORA_EXE, app);
    ASSERT_FALSE(frames.empty()) << "the window was never shown";
    const Frame& drawn = frames.back();
    ASSERT_FALSE(blank(drawn)) << "the page never drew";
    std::string seen;
    for (const Frame& f : frames)
      seen += " " + std::to_string(static_cast<int>(f.ms)) + "ms:" + hex(f.colour);
    std::printf(
        "%s: shown at %.0f ms, drawn at %.0f ms, %zu frames\n", name.c_str(), frames.front().ms,
        [&] {
          for (const Frame& f : frames)
            if (!blank(f)) return f.ms;
          return drawn.ms;
        }(),
        frames.size());

    for (const Frame& f : frames) {
      EXPECT_FALSE(blank(f) && f.colour == kWhite) << "a white frame at " << f.ms << " ms:" << seen;
      if (blank(f)) {
        EXPECT_EQ(hex(f.colour), hex(background)) << "at " << f.ms << " ms:" << seen;
      }
      EXPECT_EQ(dark(f.colour), dark(background)) << "the other appearance at " << f.ms << " ms:" << seen;
    }
    // The colour painted before is the page's own: its shell shows through in that colour.
    EXPECT_GT(share_of(drawn.pixels, background), 0.1) << hex(background);
    // The window manager draws the title bar and frame in the variant the toplevel names.
    EXPECT_EQ(theme_variant(), dark(background) ? "dark" : "");
    // Until set-up has read the preferences the level is theirs when they name none: info, so
    // GLib's debug records of the start stay out of the log. Nothing of the start is a warning:
    // the web view draws without GL where the program left GDK's GL off.
    const std::string log = file_text(dir_ + "/data/pl.halvertin.velmora/logs/Velmora.log");
    EXPECT_EQ(log.find("][DEBUG]"), std::string::npos) << log;
    EXPECT_EQ(log.find("[glib][WARN]"), std::string::npos) << log;
    fs::create_directories(VELMORA_START_SCREENSHOTS);
    EXPECT_TRUE(save_window_png(XWindow::find(x_, kTitle),
                                std::string(VELMORA_START_SCREENSHOTS) + "/" + name + ".png"));
  }

  // The window of this title at any depth, and the window it is the child of (a manager's frame).
  XWindow find_managed(const std::string& title, Window& parent) {
    std::function<Window(Window, Window&)> search = [&](Window under, Window& above) -> Window {
      Window root_return = 0, up = 0;
      Window* children = nullptr;
      unsigned n = 0;
      Window found = 0;
      if (!XQueryTree(x_, under, &root_return, &up, &children, &n)) return 0;
      for (unsigned i = 0; i < n && found == 0; ++i) {
        char* name = nullptr;
        if (XFetchName(x_, children[i], &name) && name != nullptr) {
          if (title == name) {
            found = children[i];
            above = under;
          }
          XFree(name);
        }
        if (found == 0) found = search(children[i], above);
      }
      if (children) XFree(children);
      return found;
    };
    return XWindow{x_, search(DefaultRootWindow(x_), parent)};
  }

  // The theme variant the window names for its frame (GTK 3 on X11: "dark", or none).
  std::string theme_variant() {
    return window_text_property(XWindow::find(x_, kTitle), "_GTK_THEME_VARIANT");
  }

  // Ends the program from the tray, as a user does. The program may end before it answers the
  // click, so its exit code tells whether the click was taken.
  void quit(Child& app) {
    std::vector<std::string> labels;
    choose_tray_item("Quit Velmora", labels);
    EXPECT_EQ(app.wait_exit_code(10000), 0);
    app.stop();
    tray_.forget_item();
  }

  // Saves the page's preferences through the program's own command layer.
  void store_appearance(const std::string& appearance) {
    const std::string calls = dir_ + "/calls.jsonl";
    std::ofstream(calls)
        << R"({"id":1,"cmd":"save_value","args":{"key":"preferences","value":{"appearance":")" << appearance
        << "\"}}}\n";
    Child driver = Child::spawn({"/bin/sh", "-c", "\"$0\" < \"$1\"", VELMORA_COMMANDS, calls}, log_);
    EXPECT_EQ(driver.wait_exit_code(15000), 0);
  }
};

// Until the page has drawn, the window shows the page's own background for the appearance in use,
// never white and never the other appearance; at the end, the page as drawn has that background.
TEST_F(StartEndToEndTest, TheWindowShowsThePagesBackgroundUntilThePageHasDrawn) {
#ifndef VELMORA_REAL_PAGE
  GTEST_SKIP() << "the build embeds the test page, not the page of ui/";
#endif
  struct Case {
    const char* name;
    const char* appearance;  // stored before the start; none when empty
    const char* gtk_theme;   // GTK_THEME of the program; none when empty
    bool fresh;              // a new account: no data folder, no stored page state
    unsigned long background;
  };
  const Case cases[] = {
      {"light, first start", "", "", true, kLight},
      {"dark, first start", "dark", "", true, kDark},
      {"dark, second start", "dark", "", false, kDark},
      {"system on a dark desktop", "system", "Adwaita:dark", true, kDark},
      // The desktop switched between two starts: the page shows the desktop's appearance of now,
      // not the one it showed last.
      {"system, the desktop turned light since", "system", "", false, kLight},
      {"system, the desktop turned dark since", "system", "Adwaita:dark", false, kDark},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fresh) {
      fs::remove_all(dir_ + "/data/pl.halvertin.velmora");
      fs::remove_all(dir_ + "/cache/pl.halvertin.velmora");
    }
    if (*c.appearance != '\0') store_appearance(c.appearance);
    if (*c.gtk_theme != '\0') setenv("GTK_THEME", c.gtk_theme, 1);

    Child app;
    expect_start_in(c.background, c.name, app);
    unsetenv("GTK_THEME");
    quit(app);
  }
}

// GNOME's Settings → Appearance tells the desktop portal and leaves GTK's theme alone. With
// appearance "system" the window follows the portal's colour scheme from the first frame on, and
// its switches while it runs; a portal without a preference leaves the appearance to GTK's
// settings, and so does one slow to answer, without holding the start back, until its answer comes.
TEST_F(StartEndToEndTest, TheWindowFollowsTheDesktopPortalsColourScheme) {
#ifndef VELMORA_REAL_PAGE
  GTEST_SKIP() << "the build embeds the test page, not the page of ui/";
#endif
  using Kind = PortalStandIn::Kind;
  constexpr int kAnswer = -1;  // a step where the slow portal answers at last
  struct Step {
    int scheme;                // the portal's new colour scheme (0 none, 1 dark, 2 light), or kAnswer
    unsigned long background;  // what the window shows then
  };
  struct Case {
    const char* name;
    Kind kind;
    guint32 scheme;            // the portal's at the start
    bool gtk_dark;             // GTK's own settings prefer dark (settings.ini)
    unsigned long background;  // from the first frame on
    std::vector<Step> steps;
    const char* appearance = "system";  // stored
  };
  const Case cases[] = {
      {"the portal prefers dark, GTK light", Kind::kReadOne, 1, false, kDark, {{2, kLight}, {1, kDark}}},
      {"an older portal prefers dark", Kind::kReadOnly, 1, false, kDark, {{0, kLight}}},
      {"the portal prefers light, GTK dark", Kind::kReadOne, 2, true, kLight, {{0, kDark}, {2, kLight}}},
      {"the portal has no preference, GTK dark", Kind::kReadOne, 0, true, kDark, {{2, kLight}}},
      {"a slow portal prefers dark, GTK light",
       Kind::kSlow,
       1,
       false,
       kLight,
       {{kAnswer, kDark}, {2, kLight}}},
      // A stored choice holds against the desktop, its switches and a late answer alike.
      {"light stored, the portal prefers dark",
       Kind::kReadOne,
       1,
       false,
       kLight,
       {{2, kLight}, {1, kLight}},
       "light"},
      {"dark stored, a slow portal prefers light",
       Kind::kSlow,
       2,
       false,
       kDark,
       {{kAnswer, kDark}, {2, kDark}},
       "dark"},
      {"nothing stored, the portal prefers dark",
       Kind::kReadOne,
       1,
       true,
       kLight,
       {{2, kLight}, {1, kLight}},
       ""},
  };
  const std::string gtk_settings = dir_ + "/config/gtk-3.0/settings.ini";
  fs::create_directories(fs::path(gtk_settings).parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ + "/data/pl.halvertin.velmora");
    if (*c.appearance != '\0') store_appearance(c.appearance);
    if (c.gtk_dark) {
      std::ofstream(gtk_settings) << "[Settings]\ngtk-application-prefer-dark-theme=1\n";
    } else {
      fs::remove(gtk_settings);
    }
    PortalStandIn portal;
    ASSERT_TRUE(portal.start(bus_address_, c.kind, c.scheme));
    Child app;
    expect_start_in(c.background, c.name, app);
    EXPECT_GE(portal.reads(), 1) << "the program never asked the portal";
    const XWindow win = XWindow::find(x_, kTitle);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.scheme == kAnswer ? std::string("answered")
                                          : "switched to " + std::to_string(step.scheme));
      if (step.scheme == kAnswer) {
        portal.answer_held();
      } else {
        portal.switch_to(static_cast<guint32>(step.scheme));
      }
      // A step that changes nothing is given the time a change takes.
      if (c.background == step.background) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      const std::string variant = dark(step.background) ? "dark" : "";
      EXPECT_TRUE(wait_until(
          [&] { return share_of(window_pixels(win), step.background) > 0.1 && theme_variant() == variant; },
          10000))
          << "the window never turned " << hex(step.background) << ", its frame's variant \""
          << theme_variant() << "\"";
    }
    quit(app);
  }
}

// A window manager of GNOME's family draws the title bar and frame of an X11 window itself, in
// the variant the toplevel names: under mutter, on a dark and a light desktop, with each stored
// appearance, the frame and the page show the same appearance.
TEST_F(StartEndToEndTest, UnderMutterTheFrameMatchesThePage) {
#ifndef VELMORA_REAL_PAGE
  GTEST_SKIP() << "the build embeds the test page, not the page of ui/";
#endif
  if (!fs::exists("/usr/bin/mutter")) GTEST_SKIP() << "needs mutter (scripts/install-deps.sh)";
  Child mutter = Child::spawn({"/usr/bin/mutter", "--x11", "--replace", "--sm-disable"}, log_);
  const Atom check = XInternAtom(x_, "_NET_SUPPORTING_WM_CHECK", False);
  ASSERT_TRUE(wait_until(
      [&] {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const bool managed =
            XGetWindowProperty(x_, DefaultRootWindow(x_), check, 0, 1, False, AnyPropertyType, &type, &format,
                               &count, &after, &data) == Success &&
            count == 1;
        if (data != nullptr) XFree(data);
        return managed;
      },
      20000))
      << "mutter did not start";

  struct Case {
    guint32 desktop;  // the portal's scheme: 1 dark, 2 light
    const char* appearance;
    unsigned long background;
  };
  const Case cases[] = {
      {1, "", kLight}, {1, "light", kLight}, {1, "dark", kDark}, {1, "system", kDark},
      {2, "", kLight}, {2, "light", kLight}, {2, "dark", kDark}, {2, "system", kLight},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.desktop == 1 ? "dark" : "light") + " desktop, " +
                             (*c.appearance ? c.appearance : "nothing") + " stored";
    SCOPED_TRACE(name);
    fs::remove_all(dir_ + "/data/pl.halvertin.velmora");
    if (*c.appearance != '\0') store_appearance(c.appearance);
    PortalStandIn portal;
    ASSERT_TRUE(portal.start(bus_address_, PortalStandIn::Kind::kReadOne, c.desktop));
    Child app = Child::spawn({VELMORA_EXE}, log_);
    // Under a reparenting manager the window is its frame's child.
    XWindow win{x_, 0};
    Window frame = 0;
    ASSERT_TRUE(wait_until(
        [&] {
          win = find_managed(kTitle, frame);
          return win.window != 0 && win.mapped() && share_of(window_pixels(win), c.background) > 0.1;
        },
        30000))
        << "the page never showed " << hex(c.background);
    EXPECT_EQ(window_text_property(win, "_GTK_THEME_VARIANT"), dark(c.background) ? "dark" : "");
    // The title bar: the frame's rows above the window, away from its corners and buttons.
    XWindowAttributes inner = win.attributes();
    ASSERT_GT(inner.y, 4) << "no title bar above the window";
    auto title_bar_luma = [&] {
      const std::vector<unsigned long> framed = window_pixels(XWindow{x_, frame});
      const XWindowAttributes outer = XWindow{x_, frame}.attributes();
      double sum = 0;
      int n = 0;
      for (int y = 2; y < inner.y - 2; ++y) {
        for (int x = outer.width / 4; x < outer.width / 2; ++x) {
          const unsigned long p = framed[static_cast<std::size_t>(y) * outer.width + x];
          sum += (((p >> 16) & 0xff) * 299 + ((p >> 8) & 0xff) * 587 + (p & 0xff) * 114) / 1000.0;
          ++n;
        }
      }
      return sum / n;
    };
    // mutter draws the frame again some time after the variant changes; a loaded machine can
    // sample it before that.
    double luma = title_bar_luma();
    wait_until(
        [&] {
          luma = title_bar_luma();
          return (luma < 128) == dark(c.background);
        },
        5000);
    std::printf("%s: title bar %.0f, page %s\n", name.c_str(), luma, hex(c.background).c_str());
    EXPECT_EQ(luma < 128, dark(c.background)) << "title bar of mean grey " << luma;
    fs::create_directories(VELMORA_START_SCREENSHOTS);
    save_window_png(XWindow{x_, frame}, std::string(VELMORA_START_SCREENSHOTS) + "/mutter " + name + ".png");
    quit(app);
  }
  mutter.stop();
}

// Installed with `cmake --install` into a prefix, the program is what the desktop knows: Debian's
// own validators pass its desktop entry and its metainfo, the entry's Exec names the installed
// program by its full path (the prefix's bin/ need not be on PATH; quoted, for the prefix's
// space), and its window, started from the prefix, carries the application's identifier as its
// WM_CLASS (which the entry's StartupWMClass names), its icon at every size, and a tray entry with
// the one-colour icon of the prefix's theme folder.
// Asked for automation as WebDriver asks, the installed copy of a test build refuses it.
TEST_F(StartEndToEndTest, TheInstalledProgramIsTheOneItsDesktopEntryNames) {
  const std::string prefix = dir_ + "/the prefix";
  const std::string out = dir_ + "/install.log";
  Child install = Child::spawn({VELMORA_CMAKE, "--install", VELMORA_BINARY_DIR, "--prefix", prefix}, out);
  ASSERT_EQ(install.wait_exit_code(60000), 0) << file_text(out);

  const std::string entry = prefix + "/share/applications/pl.halvertin.velmora.desktop";
  const std::string metainfo = prefix + "/share/metainfo/pl.halvertin.velmora.metainfo.xml";
  for (const std::vector<std::string>& check :
       {std::vector<std::string>{"desktop-file-validate", entry},
        std::vector<std::string>{"appstreamcli", "validate", "--no-net", "--pedantic", metainfo}}) {
    const std::string said = dir_ + "/validate.log";
    Child validator = Child::spawn(check, said);
    EXPECT_EQ(validator.wait_exit_code(30000), 0) << check[0] << ": " << file_text(said);
    // Hints and pedantic remarks are no failure for the validators, but there should be none.
    EXPECT_EQ(file_text(said).find("hint:"), std::string::npos) << file_text(said);
    EXPECT_EQ(file_text(said).find("P:"), std::string::npos) << file_text(said);
  }
  const std::string entry_text = file_text(entry);
  EXPECT_NE(entry_text.find("\nStartupWMClass=pl.halvertin.velmora\n"), std::string::npos) << entry_text;
  EXPECT_NE(entry_text.find("\nIcon=pl.halvertin.velmora\n"), std::string::npos) << entry_text;
  // The program as GLib's launch reads it from Exec: the entry's command line split as a shell
  // would (which undoes the quoting).
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_NE(info, nullptr) << entry_text;
  gchar** argv = nullptr;
  const bool split =
      g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), nullptr, &argv, nullptr);
  g_object_unref(info);
  ASSERT_TRUE(split && argv[0] != nullptr) << entry_text;
  const std::string program = argv[0];
  g_strfreev(argv);
  EXPECT_TRUE(fs::path(program).is_absolute()) << entry_text;
  EXPECT_EQ(program, prefix + "/bin/velmora") << entry_text;
  EXPECT_TRUE(fs::is_regular_file(program)) << program;

  // Started as WebDriver starts it: the build tree's program opens its inspector server (when
  // built for that), the installed one does not.
  auto start_asking_for_automation = [&](const std::string& exe, int port, XWindow& win) {
    setenv("WEBKIT_INSPECTOR_SERVER", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    Child app = Child::spawn({exe}, log_);
    unsetenv("WEBKIT_INSPECTOR_SERVER");
    EXPECT_TRUE(
        wait_until([&] { return (win = XWindow::find(x_, kTitle)).window != 0 && win.mapped(); }, 20000));
    return app;
  };
  XWindow win;
#if VELMORA_AUTOMATION_BUILT
  {
    const int port = free_port();
    Child built = start_asking_for_automation(VELMORA_EXE, port, win);
    EXPECT_TRUE(wait_until([&] { return port_answers(port); }, 5000));
    quit(built);
  }
#endif
  const int inspector_port = free_port();
  Child app = start_asking_for_automation(prefix + "/bin/velmora", inspector_port, win);
  ASSERT_FALSE(HasFailure());
  EXPECT_FALSE(wait_until([&] { return port_answers(inspector_port); }, 2000));
  EXPECT_EQ(window_class(win),
            std::make_pair(std::string("pl.halvertin.velmora"), std::string("pl.halvertin.velmora")));
  std::vector<std::pair<long, long>> sizes;
  EXPECT_TRUE(wait_until([&] { return (sizes = window_icon_sizes(win)).size() == 8; }, 5000));
  EXPECT_EQ(sizes,
            (std::vector<std::pair<long, long>>{
                {16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}, {512, 512}}));
  EXPECT_EQ(tray_text_property("IconName"), "pl.halvertin.velmora-symbolic");
  EXPECT_EQ(tray_text_property("IconThemePath"), prefix + "/share/icons");
  EXPECT_TRUE(
      fs::is_regular_file(prefix + "/share/icons/hicolor/symbolic/apps/pl.halvertin.velmora-symbolic.svg"));
  quit(app);
}

}  // namespace
