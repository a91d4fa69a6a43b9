// The real window over a folder of many photos, as a user with a camera's and a phone's folders
// meets it: the folder added through "Add folder" and the GTK chooser, the queue listed, its
// thumbnails and size estimates, a job over all of it with the Studio's default settings while the
// user clicks, and the same job in the command-line mode. Prints, per folder size: list, first
// thumbnail, first screen of thumbnails and of estimates (from the chooser's close; the queue opens
// as a grid and is switched to the table, where estimates show, once its screen of thumbnails is
// drawn), the window's CPU for each photo that scrolling brings into view, the job's wall time in
// the window and in the command-line mode, the CPU of the web process, of the window's own process
// and of the workers during the job, frame times and click latency during the job, and each
// process's peak memory.
//
//   build/bench/window/window_bench
//
// COUNTS="2000 10000"  folder sizes (default "2000")
// MP=12                megapixels of the large JPEGs (default 12); the small ones have a quarter
// SWITCH_SECONDS=N     before the job, switch between Studio and Settings for N seconds (default 0),
//                      as the user whose window crashed did
// LAYOUT=grid          stay in the grid the queue opens as (no screen of estimates) instead of the table
// SCROLL_SCREENS=N     once the first screen is drawn, scroll a screen down N times (default 0), each
//                      once the thumbnails in view are drawn, and count the window's CPU from the first
//                      scroll until its process is quiet (under 0.05 s of CPU in a second) against the
//                      photos that came into view
// PREVIEW_CLICKS=N     then N times (default 20): scroll a screen down (its rows ask for thumbnails,
//                      and in the table estimates) and click a thumbnail at once, timing the click to
//                      the preview's picture drawn in its dialog
// JOB=0                end before the job (the figures before it only)
// CLI=0                no command-line job after the window's
// PROGRAM=path         the program to run instead of this build's (e.g. the previous main's build)
// Every tenth photo is small, every twentieth a PNG screenshot (1920 × 1080), the rest large. They
// are hard links to a few distinct pictures made once with vips in build/bench-window-photos/.

#include "src/shell/window_e2e_harness.h"
// After the harness, which includes gtest before X11.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace velmora::shell::e2e;
using Clock = std::chrono::steady_clock;

constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

const std::string& program() {
  static const std::string path = std::getenv("PROGRAM") != nullptr ? std::getenv("PROGRAM") : VELMORA_EXE;
  return path;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

std::vector<int> counts() {
  std::vector<int> out;
  std::istringstream in(std::getenv("COUNTS") != nullptr ? std::getenv("COUNTS") : "2000");
  for (int n; in >> n;) out.push_back(n);
  return out;
}

bool run(const std::string& command) {
  if (std::system(command.c_str()) == 0) return true;
  ADD_FAILURE() << "failed: " << command;
  return false;
}

// The distinct pictures the folders link to: large and small JPEGs, PNG screenshots.
struct Sources {
  std::vector<std::string> large, small, screenshots;
};

Sources make_sources() {
  const int mp = env_int("MP", 12);
  const int large_w = static_cast<int>(std::lround(std::sqrt(mp * 1e6 * 4 / 3))), large_h = large_w * 3 / 4;
  const std::string dir =
      std::string(VELMORA_BUILD_DIR) + "/bench-window-photos/" + std::to_string(mp) + "mp";
  fs::create_directories(dir);
  const std::string examples = std::string(VELMORA_SOURCE_DIR) + "/examples/images/";
  Sources s;
  for (int k = 0; k < 6; ++k) {
    const std::string base = examples + (k % 2 ? "lake.jpg" : "dusk.jpg");
    for (auto [list, w, h, tag] : {std::tuple{&s.large, large_w, large_h, "large"},
                                   std::tuple{&s.small, large_w / 2, large_h / 2, "small"}}) {
      const std::string out = dir + "/" + tag + "-" + std::to_string(k) + ".jpg";
      if (!fs::exists(out)) {
        // Shifted and mirrored at the edges, so that no two are alike.
        run("vips thumbnail " + base + " " + dir + "/tmp.v " + std::to_string(w) + " --height " +
            std::to_string(h) + " --size force && vips embed " + dir + "/tmp.v '" + out + "[Q=92]' " +
            std::to_string(k * 37) + " " + std::to_string(k * 23) + " " + std::to_string(w) + " " +
            std::to_string(h) + " --extend mirror");
      }
      list->push_back(out);
    }
    const std::string shot = dir + "/screenshot-" + std::to_string(k) + ".png";
    if (!fs::exists(shot)) {
      run("vips thumbnail " + examples + "tiles.png " + dir +
          "/tmp.v 1920 --height 1080 --size force && vips embed " + dir + "/tmp.v " + shot + " " +
          std::to_string(k * 41) + " 0 1920 1080 --extend mirror");
    }
    s.screenshots.push_back(shot);
  }
  fs::remove(dir + "/tmp.v");
  return s;
}

// `count` photos in `folder`, linked to the sources in turn.
void fill_folder(const std::string& folder, int count, const Sources& s) {
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    const std::string* from = i % 20 == 0   ? &s.screenshots[i / 20 % s.screenshots.size()]
                              : i % 10 == 5 ? &s.small[i / 10 % s.small.size()]
                                            : &s.large[i % s.large.size()];
    char name[64];
    std::snprintf(name, sizeof name, "/IMG_%05d%s", i, i % 20 == 0 ? ".png" : ".jpg");
    std::error_code ec;
    fs::create_hard_link(*from, folder + name, ec);
    if (ec) fs::copy_file(*from, folder + name, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
}

// One process as /proc shows it.
struct Proc {
  double cpu_s = 0;  // user + system
  long peak_kb = 0;  // VmHWM
  long rss_kb = 0;   // VmRSS
  bool alive = false;
};

Proc read_proc(pid_t pid) {
  Proc p;
  if (pid <= 0) return p;
  const std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
  const auto closing = stat.rfind(')');
  if (closing == std::string::npos) return p;
  std::istringstream in(stat.substr(closing + 2));
  std::string field;
  std::vector<std::string> fields;
  while (in >> field) fields.push_back(field);
  if (fields.size() < 13 || fields[0] == "Z") return p;
  p.alive = true;
  p.cpu_s = (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::istringstream status(file_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) p.peak_kb = std::stol(line.substr(6));
    if (line.starts_with("VmRSS:")) p.rss_kb = std::stol(line.substr(6));
  }
  return p;
}

// The processes whose parent is `parent`, with their command lines.
std::vector<std::pair<pid_t, std::string>> children_of(pid_t parent) {
  std::vector<std::pair<pid_t, std::string>> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = file_text(entry.path().string() + "/stat");
    const auto closing = stat.rfind(')');
    if (closing == std::string::npos) continue;
    std::istringstream in(stat.substr(closing + 2));
    std::string state;
    pid_t ppid = 0;
    in >> state >> ppid;
    if (ppid != parent || state == "Z") continue;
    std::string cmdline = file_text(entry.path().string() + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    out.emplace_back(static_cast<pid_t>(std::stol(name)), cmdline);
  }
  return out;
}

std::string query_one(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      if (text != nullptr) out = reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

class WindowBench : public WindowFixture, public ::testing::WithParamInterface<int> {
 protected:
  // The chooser opens in Pictures: the folder of photos.
  std::string user_dirs() const override {
    return WindowFixture::user_dirs() + "XDG_PICTURES_DIR=\"" + photos_ + "\"\n";
  }

  bool click(const std::string& selector) {
    json find = {{"using", "css selector"}, {"value", selector}};
    json found = wd_.session("POST", "/element", &find);
    if (!found.is_object() || !found.contains(kElementKey)) return false;
    json none = json::object();
    return wd_.session("POST", "/element/" + found[kElementKey].get<std::string>() + "/click", &none)
        .is_null();
  }

  const std::string photos_ = dir_ + "/photos";
  WebDriver wd_{0};
};

// What the page shows of the queue: the count in its heading, and whether the rows on screen have
// their thumbnails and estimates.
constexpr const char* kQueueProbe = R"js(
const heading = document.querySelector('.queue-heading h2')?.textContent ?? '';
const panel = document.querySelector('.queue-panel')?.getBoundingClientRect();
const rows = [...document.querySelectorAll('.file-row')];
const shown = panel ? rows.filter((r) => { const b = r.getBoundingClientRect();
  return b.width > 0 && b.bottom > panel.top && b.top < Math.min(panel.bottom, innerHeight); }) : [];
const drawn = (r) => { const i = r.querySelector('.thumbnail-button img'); return !!i && i.complete && i.naturalWidth > 0; };
const estimated = (r) => { const e = r.querySelector('.estimate-file'); return !!e && (e.textContent.includes('→') || !!e.title); };
return {heading, any: rows.some(drawn), screen: shown.length > 0 && shown.every(drawn),
        table: !document.querySelector('.queue-grid'),
        estimates: shown.length > 0 && shown.every(estimated), shown: shown.length};
)js";

// Frame times and the click's effect, recorded by the page: every frame's time, and for each
// change of the queue options' pressed state the time of the frame that drew it.
constexpr const char* kRecorder = R"js(
window.__bench = {frames: [], changes: []};
const frame = (t) => { window.__bench.frames.push(t); if (!window.__bench.stop) requestAnimationFrame(frame); };
requestAnimationFrame(frame);
new MutationObserver(() => requestAnimationFrame(() =>
  window.__bench.changes.push(performance.timeOrigin + performance.now())))
  .observe(document.body, {subtree: true, attributes: true, attributeFilter: ['aria-pressed']});
window.velmoraBridge.listen('job-started', (p) => { window.__bench.pipeline = p && p.pipeline; });
return true;
)js";

// The middle one of the thumbnails in view of the scrolled column, in screen pixels.
constexpr const char* kShownThumbnail = R"js(
const panel = document.querySelector('.queue-panel')?.getBoundingClientRect();
const view = document.querySelector('.studio-files')?.getBoundingClientRect();
if (!panel || !view) return null;
const shown = [...document.querySelectorAll('.file-row .thumbnail-button')].filter((e) => {
  const r = e.getBoundingClientRect();
  return r.width > 0 && r.top > Math.max(panel.top, view.top) + 10 &&
    r.bottom < Math.min(panel.bottom, view.bottom, innerHeight) - 10; });
if (shown.length === 0) return null;
const r = shown[Math.floor(shown.length / 2)].getBoundingClientRect(), k = window.devicePixelRatio || 1;
return [(r.left + r.width / 2) * k, (r.top + r.height / 2) * k];
)js";

// The rows in view of the scrolled column, by their place in the list, and whether their
// thumbnails are drawn.
constexpr const char* kRowsInView = R"js(
const view = document.querySelector('.studio-files')?.getBoundingClientRect();
if (!view) return {rows: [], drawn: false};
// A sliver of a row at an edge (under 8 px) does not count: the page may not see it as in view.
const shown = [...document.querySelectorAll('.file-row')].filter((r) => { const b = r.getBoundingClientRect();
  return b.width > 0 && b.bottom > view.top + 8 && b.top < Math.min(view.bottom, innerHeight) - 8; });
const drawn = (r) => { const i = r.querySelector('.thumbnail-button img'); return !!i && i.complete && i.naturalWidth > 0; };
return {rows: shown.map((r) => Number(r.getAttribute('aria-posinset'))), drawn: shown.length > 0 && shown.every(drawn)};
)js";

constexpr const char* kPreviewDrawn = R"js(
const i = document.querySelector('.preview-dialog .preview-image img');
return !!i && i.complete && i.naturalWidth > 0;
)js";

TEST_P(WindowBench, BigFolder) {
  const int count = GetParam();
  const Sources sources = make_sources();
  ASSERT_FALSE(HasFailure());
  fill_folder(photos_, count, sources);
  if (env_int("CLI", 1) != 0) fill_folder(dir_ + "/photos-cli", count, sources);
  ASSERT_FALSE(HasFailure());
  std::map<std::string, double> figure;

  setenv("LANG", "C", 1);
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) unsetenv(name);
  for (const char* name : {"https_proxy", "HTTPS_PROXY"}) setenv(name, "http://127.0.0.1:9", 1);
  const std::string code_file = dir_ + "/velmora.exit";
  wd_ = WebDriver(port_);
  ASSERT_TRUE(
      wd_.start("/bin/sh", {"-c", "\"$0\" >>\"$2\" 2>&1; echo $? > \"$1\"", program(), code_file, log_}))
      << wd_.last_error();
  ASSERT_TRUE(wait_until(
      [&] {
        return wd_.script(
                   "return document.readyState === 'complete' && !!document.querySelector('.shell');") ==
               true;
      },
      30000, 100));
  XWindow win;
  ASSERT_TRUE(wait_until(
      [&] { return (win = XWindow::find(x_, "Velmora by Halvertin")).window != 0 && win.mapped(); }, 10000));
  // The window's process: the program's child under the shell that records the exit code.
  pid_t window = -1;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& [shell_pid, cmd] : children_of(getpid()))
          for (const auto& [pid, c] : children_of(shell_pid))
            for (const auto& [p, line] : children_of(pid))
              if (line.starts_with(program())) window = p;
        return window > 0;
      },
      5000));
  auto helper = [&](const char* name) {
    for (const auto& [pid, cmd] : children_of(window))
      if (cmd.find(name) != std::string::npos) return pid;
    return pid_t(-1);
  };
  const pid_t web = helper("WebKitWebProcess"), network = helper("WebKitNetworkProcess");
  ASSERT_GT(web, 0);
  ASSERT_EQ(wd_.script(kRecorder), true);

  // "Add folder", the chooser in the folder of photos, "Open".
  ASSERT_TRUE(click(".page-heading button:has(svg.lucide-folder-plus)"));
  XWindow chooser;
  ASSERT_TRUE(wait_until(
      [&] { return (chooser = XWindow::find(x_, "Add folder")).window != 0 && chooser.mapped(); }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the chooser lists its folder
  ASSERT_TRUE(focus_window(chooser));
  press_keys(x_, "Alt_L+o");
  ASSERT_TRUE(wait_until([&] { return !chooser.mapped(); }, 10000, 5));
  const auto closed = Clock::now();
  const Proc window_at_close = read_proc(window);
  const std::string want = std::to_string(count);
  const bool grid = std::getenv("LAYOUT") != nullptr && std::string(std::getenv("LAYOUT")) == "grid";
  for (const char* key : {"list", "first thumbnail", "screen of thumbnails", "screen of estimates"})
    figure[key] = NAN;
  wait_until(
      [&] {
        json q = wd_.script(kQueueProbe);
        if (!q.is_object()) return false;
        const double t = seconds_since(closed);
        auto mark = [&](const char* key, bool now) {
          if (now && std::isnan(figure[key])) figure[key] = t;
        };
        mark("list", q["heading"].get<std::string>().find(want) != std::string::npos);
        mark("first thumbnail", q["any"] == true);
        mark("screen of thumbnails", q["screen"] == true);
        mark("screen of estimates", q["estimates"] == true);
        // Estimates show in the table only; the queue opens as a grid, its layouts among the
        // queue's options.
        if (grid) return !std::isnan(figure["screen of thumbnails"]);
        if (q["table"] == false && !std::isnan(figure["screen of thumbnails"])) {
          wd_.script(
              "if (!document.querySelector('.queue-layouts'))"
              "  document.querySelector('.queue-heading button[aria-pressed]')?.click();"
              "document.querySelector('.queue-layouts button[aria-pressed=\"false\"]')?.click(); return "
              "true;");
        }
        return !std::isnan(figure["screen of estimates"]) && !std::isnan(figure["screen of thumbnails"]);
      },
      600000, 20);

  auto s = [](double v) {
    char b[32];
    std::snprintf(b, sizeof b, std::isnan(v) ? "—" : "%.2f s", v);
    return std::string(b);
  };
  // At once: a run cut short during its job still tells these.
  std::cout
      << "\n== " << count << " photos (" << env_int("MP", 12)
      << " MP and a quarter of it, PNG screenshots) ==\n"
      << "list / first thumbnail / screen of thumbnails / screen of estimates (from the chooser's close): "
      << s(figure["list"]) << " / " << s(figure["first thumbnail"]) << " / "
      << s(figure["screen of thumbnails"]) << " / " << s(figure["screen of estimates"]) << std::endl;

  const Proc window_at_screen = read_proc(window);
  auto mb_of = [](long kb) { return std::to_string(kb / 1024) + " MB"; };

  // Screens scrolled one after another, each once its thumbnails are drawn, from and to a quiet
  // window: its CPU in a second under 0.05 s (the page's frame recorder keeps it above nothing).
  if (const int screens = env_int("SCROLL_SCREENS", 0); screens > 0) {
    auto quiet = [&](Proc& last) -> double {
      last = read_proc(window);
      for (int i = 0; i < 300; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const Proc now = read_proc(window);
        const double second = now.cpu_s - last.cpu_s;
        last = now;
        if (second < 0.05) return second;
      }
      return NAN;
    };
    Proc before;
    const double idle = quiet(before);
    std::set<int> seen;
    auto note_shown = [&] {
      json in_view = wd_.script(kRowsInView);
      if (in_view.is_object())
        for (const auto& row : in_view["rows"]) seen.insert(row.get<int>());
    };
    note_shown();
    const std::size_t at_start = seen.size();
    const Proc web_at_start = read_proc(web);
    const auto scrolling = Clock::now();
    int scrolled = 0;
    while (scrolled < screens) {
      json moved = wd_.script(
          "const f = document.querySelector('.studio-files'); if (!f) return false; const top = f.scrollTop;"
          "f.scrollTop += f.clientHeight; return f.scrollTop !== top;");
      if (moved != true) break;
      ++scrolled;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the rows of the new place drawn
      if (!wait_until([&] { return wd_.script(kRowsInView)["drawn"] == true; }, 120000, 20)) {
        ADD_FAILURE() << "the thumbnails of screen " << scrolled << " were not drawn";
        break;
      }
      note_shown();
    }
    const double scroll_wall = seconds_since(scrolling);
    Proc after;
    quiet(after);
    const double to_quiet = seconds_since(scrolling);
    const std::size_t brought = seen.size() - at_start;
    const double cpu = after.cpu_s - before.cpu_s;
    const double net = cpu - idle * to_quiet;
    std::cout << "scrolling the " << (grid ? "grid" : "table") << ": " << scrolled << " screens in "
              << s(scroll_wall) << ", " << brought << " photos brought into view; window process CPU "
              << s(cpu) << " in the " << s(to_quiet) << " to quiet, " << s(net) << " past its idle " << idle
              << " s a second (" << (brought > 0 ? net / static_cast<double>(brought) : NAN)
              << " s a photo); web process " << s(read_proc(web).cpu_s - web_at_start.cpu_s)
              << ", window peak RSS " << mb_of(after.peak_kb) << std::endl;
  }

  // Previews clicked while the rows just scrolled to ask for their thumbnails and estimates.
  std::vector<double> preview_ms;
  const int preview_clicks = env_int("PREVIEW_CLICKS", 20);
  for (int i = 0; i < preview_clicks; ++i) {
    wd_.script(
        "const f = document.querySelector('.studio-files'); if (f) f.scrollTop += f.clientHeight; return "
        "true;");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    json box = wd_.script(kShownThumbnail);
    if (!box.is_array()) {
      ADD_FAILURE() << "no thumbnail in view";
      break;
    }
    move_pointer(win, static_cast<int>(box[0].get<double>()), static_cast<int>(box[1].get<double>()));
    const auto clicked = Clock::now();
    click_pointer(x_);
    const bool drawn = wait_until([&] { return wd_.script(kPreviewDrawn) == true; }, 180000, 10);
    preview_ms.push_back(drawn ? seconds_since(clicked) * 1000 : 180000.0);  // never drawn: the limit
    std::cout << "  preview " << i + 1 << ": " << static_cast<int>(preview_ms.back()) << " ms" << std::endl;
    if (!drawn) {
      // What the click met: no dialog (the click missed), or a dialog without its picture.
      std::cout << "    never drawn, the page shows: "
                << wd_.script(
                          "const d = document.querySelector('.preview-dialog');"
                          "return d ? d.textContent.slice(0, 300) : 'no preview dialog';")
                       .dump()
                << std::endl;
    }
    press_keys(x_, "Escape");
    if (!wait_until([&] { return wd_.script("return !document.querySelector('.preview-dialog');") == true; },
                    10000, 20)) {
      ADD_FAILURE() << "the preview stayed open";
      break;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(15));  // the preview pool gives memory back
  const Proc window_settled = read_proc(window);
  if (preview_clicks > 0) {
    std::vector<double> sorted = preview_ms;
    std::cout << "previews clicked while rows ask for thumbnails and estimates: " << preview_ms.size()
              << ", click to picture median " << static_cast<int>(percentile(sorted, 0.5)) << " ms, p95 "
              << static_cast<int>(percentile(sorted, 0.95)) << " ms, max "
              << static_cast<int>(percentile(sorted, 1.0)) << " ms\n";
  }
  std::cout << "window process before the job: CPU " << s(window_settled.cpu_s - window_at_close.cpu_s)
            << " from the chooser's close (" << s(window_at_screen.cpu_s - window_at_close.cpu_s)
            << " to the screen of estimates), peak RSS " << mb_of(window_settled.peak_kb) << ", RSS "
            << mb_of(window_at_close.rss_kb) << " at the chooser's close and " << mb_of(window_settled.rss_kb)
            << " 15 s after the last preview" << std::endl;
  if (env_int("JOB", 1) == 0) {
    std::vector<std::string> quit_labels;
    choose_tray_item("Quit Velmora", quit_labels);
    wait_until([&] { return fs::exists(code_file) && fs::file_size(code_file) > 0; }, 30000);
    return;
  }

  // Studio and Settings in turn, with the whole queue in the page.
  const int switch_seconds = env_int("SWITCH_SECONDS", 0);
  int switches = 0;
  const auto switching = Clock::now();
  auto alive = [&] { return !fs::exists(code_file) || fs::file_size(code_file) == 0; };
  while (seconds_since(switching) < switch_seconds && alive()) {
    const bool studio = switches % 2 == 1;
    const std::string shown = studio ? "!!document.querySelector('.shell.reference-studio')"
                                     : "!!document.querySelector('.shell.settings-view')";
    if (!click(std::string(".sidebar-entry:has(svg.lucide-") + (studio ? "sliders-horizontal" : "settings") +
               ")") ||
        !wait_until([&] { return wd_.script("return " + shown + ";") == true; }, 30000, 20))
      break;
    ++switches;
  }
  if (switch_seconds > 0) {
    std::cout << "view switches in " << switch_seconds << " s: " << switches << "; the program "
              << (alive() ? "runs" : "ended with " + file_text(code_file)) << "\n";
    ASSERT_TRUE(alive()) << file_text(log_).substr(0, 20000);
    if (switches % 2 == 1) {
      ASSERT_TRUE(click(".sidebar-entry:has(svg.lucide-sliders-horizontal)"));
    }
  }

  // The job, with the "Web optimized" preset and a click on the queue options every second while
  // it runs.
  ASSERT_TRUE(click(".sidebar-entry[aria-label='Web optimized']"));
  ASSERT_TRUE(wait_until(
      [&] { return wd_.script("return document.querySelector('.action-process')?.disabled;") == false; },
      600000, 100));
  const std::string db = dir_ + "/data/pl.halvertin.velmora/vantaloop.sqlite3";
  // The web process with nothing to do but draw the recorder's frames: the floor under its CPU
  // during the job, which grows with the job's wall time rather than with its files.
  const Proc web_idle_from = read_proc(web);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double web_idle = (read_proc(web).cpu_s - web_idle_from.cpu_s) / 10;
  const Proc web_before = read_proc(web), window_before = read_proc(window);
  std::map<pid_t, Proc> workers;
  wd_.script("window.__bench.frames = []; window.__bench.changes = []; return true;");
  ASSERT_TRUE(click(".action-process"));
  const auto started = Clock::now();
  std::vector<double> clicks_at;
  auto last_click = Clock::now();
  std::string status;
  while (seconds_since(started) < 7200) {
    for (const auto& [pid, cmd] : children_of(window))
      if (cmd.find("--velmora-worker") != std::string::npos) {
        Proc p = read_proc(pid);
        if (p.alive) workers[pid] = p;
      }
    status = query_one(db, "SELECT status FROM jobs ORDER BY id DESC LIMIT 1");
    if (!status.empty() && status != "running") break;
    if (std::chrono::duration<double>(Clock::now() - last_click).count() >= 1.0) {
      json box = wd_.script(
          "const b = document.querySelector('.queue-heading button[aria-pressed]');"
          "if (!b) return null; const r = b.getBoundingClientRect(), k = window.devicePixelRatio || 1;"
          "return [(r.left + r.width / 2) * k, (r.top + r.height / 2) * k];");
      if (box.is_array()) {
        move_pointer(win, static_cast<int>(box[0].get<double>()), static_cast<int>(box[1].get<double>()));
        clicks_at.push_back(epoch_ms());
        click_pointer(x_);
      }
      last_click = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double job_wall = seconds_since(started);
  const Proc web_after = read_proc(web), window_after = read_proc(window);
  json recorded = wd_.script("window.__bench.stop = true; return window.__bench;");
  EXPECT_EQ(status, "completed");
  std::vector<double> frames, latencies;
  const json& times = recorded["frames"];
  for (std::size_t i = 1; i < times.size(); ++i)
    frames.push_back(times[i].get<double>() - times[i - 1].get<double>());
  // Each click's effect: the first drawn change after it.
  std::vector<double> changes;
  for (const auto& c : recorded["changes"]) changes.push_back(c.get<double>());
  for (double at : clicks_at) {
    auto drawn = std::lower_bound(changes.begin(), changes.end(), at);
    if (drawn != changes.end()) latencies.push_back(*drawn - at);
  }
  const std::size_t lost = clicks_at.size() - latencies.size();
  const double worker_cpu = [&] {
    double sum = 0;
    for (const auto& [pid, p] : workers) sum += p.cpu_s;
    return sum;
  }();
  long worker_peak = 0;
  for (const auto& [pid, p] : workers) worker_peak = std::max(worker_peak, p.peak_kb);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const Proc window_end = read_proc(window), web_end = read_proc(web), network_end = read_proc(network);

  // The same job in the command-line mode, on the same pictures under another folder.
  ASSERT_TRUE(recorded["pipeline"].is_object()) << recorded.dump().substr(0, 300);
  json pipeline = recorded["pipeline"];
  pipeline["output"] = dir_ + "/cli-out";
  const std::string pipeline_file = dir_ + "/pipeline.json";
  std::ofstream(pipeline_file) << pipeline.dump();
  std::vector<std::string> quit_labels;
  choose_tray_item("Quit Velmora", quit_labels);
  wait_until([&] { return fs::exists(code_file) && fs::file_size(code_file) > 0; }, 30000);
  double cli_wall = NAN;
  if (env_int("CLI", 1) != 0) {
    const auto cli_started = Clock::now();
    const int cli_rc = std::system((program() + " --cli --pipeline " + pipeline_file + " --input " + dir_ +
                                    "/photos-cli >" + dir_ + "/cli.log 2>&1")
                                       .c_str());
    cli_wall = seconds_since(cli_started);
    EXPECT_EQ(cli_rc, 0) << file_text(dir_ + "/cli.log").substr(0, 2000);
  }

  auto ms = [](double v) {
    return std::isnan(v) ? std::string("—") : std::to_string(static_cast<int>(v)) + " ms";
  };
  auto mb = [](long kb) { return std::to_string(kb / 1024) + " MB"; };
  std::cout << "job wall: window " << s(job_wall) << ", command-line mode " << s(cli_wall) << " (ratio "
            << job_wall / cli_wall << ")\n"
            << "CPU during the job: web process " << s(web_after.cpu_s - web_before.cpu_s) << ", worker "
            << s(worker_cpu) << " (ratio " << (web_after.cpu_s - web_before.cpu_s) / worker_cpu
            << "), window " << s(window_after.cpu_s - window_before.cpu_s) << " (ratio "
            << (window_after.cpu_s - window_before.cpu_s) / worker_cpu << "); the web process idle before it "
            << web_idle << " s a second\n"
            << "frames during the job: " << frames.size() << ", median " << ms(percentile(frames, 0.5))
            << ", p95 " << ms(percentile(frames, 0.95)) << ", max " << ms(percentile(frames, 1.0)) << "\n"
            << "clicks during the job: " << clicks_at.size() << ", effect median "
            << ms(percentile(latencies, 0.5)) << ", p95 " << ms(percentile(latencies, 0.95)) << ", max "
            << ms(percentile(latencies, 1.0)) << ", never drawn " << lost << "\n"
            << "peak memory: window " << mb(window_end.peak_kb) << ", web process " << mb(web_end.peak_kb)
            << " (after the job " << mb(web_end.rss_kb) << "), network process " << mb(network_end.peak_kb)
            << ", worker " << mb(worker_peak) << "\n";
}

INSTANTIATE_TEST_SUITE_P(Folders, WindowBench, ::testing::ValuesIn(counts()));

}  // namespace
