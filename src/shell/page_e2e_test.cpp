// End-to-end runs of the real program in its window: the page from the embedded assets in
// WebKitGTK under Xvfb, two images dropped on the window from a folder, a batch run through the
// page, the outputs on disk, the history database and the Results, Settings and About views, with
// a screenshot of each view saved in the build tree; and a folder added twice around a run, the dialogs'
// titles, the key order of answers and the application icon; where the file choosers open; and the
// four ways of quitting during a job (the tray, the window's close, Ctrl+Q, SIGTERM), with what the
// history then holds.

#include "src/shell/page_e2e_drop.h"
#include "src/shell/window_e2e_harness.h"
// After the harness, which includes gtest before X11.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <sqlite3.h>
#include <webp/decode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace velmora::shell::e2e;

constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// A small picture with a gradient, so that the encoders have something to do.
bool write_picture(const std::string& path, const char* type, int width, int height) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      guchar* p = pixels + y * stride + x * 3;
      p[0] = static_cast<guchar>(x * 255 / width);
      p[1] = static_cast<guchar>(y * 255 / height);
      p[2] = static_cast<guchar>((x + y) % 64 * 4);
    }
  }
  bool ok = gdk_pixbuf_save(pixbuf, path.c_str(), type, nullptr, nullptr);
  g_object_unref(pixbuf);
  return ok;
}

struct Pixels {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

// The RGB pixels of a WebP file, or nothing when it is not one.
std::optional<Pixels> webp_pixels(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Pixels p;
  auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  uint8_t* rgb = WebPDecodeRGB(data, bytes.size(), &p.width, &p.height);
  if (rgb == nullptr) return std::nullopt;
  p.rgb.assign(rgb, rgb + static_cast<std::size_t>(p.width) * p.height * 3);
  WebPFree(rgb);
  return p;
}

// The RGB pixels of a picture that gdk-pixbuf reads, packed row by row.
std::vector<unsigned char> picture_pixels(const std::string& path) {
  std::vector<unsigned char> out;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  if (pixbuf == nullptr) return out;
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) out.push_back(pixels[y * stride + x * channels + c]);
  g_object_unref(pixbuf);
  return out;
}

// The rows of a query on the history database, each column as text ("" for NULL).
std::vector<std::vector<std::string>> query(const std::string& db_path, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db_path << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
      }
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// A picture that a test's folder starts with: its path below the folder, its type and size.
struct Photo {
  const char* relative;
  const char* type;
  int width, height;
};

class PageEndToEndTest : public WindowFixture {
 protected:
  // Writes the test's photos into photos_ and starts the program on them.
  void SetUp() override {
    WindowFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    for (const Photo& photo : photos())
      ASSERT_TRUE(write_photo(photo.relative, photo.type, photo.width, photo.height));
    wd_ = WebDriver(port_);
    win_ = start_program();
    ASSERT_FALSE(HasFailure());
    ASSERT_NE(win_.window, 0u);
  }

  // The pictures of the test's folder: a landscape PNG and a JPEG beside it.
  virtual std::vector<Photo> photos() const {
    return {{"harbour.png", "png", 320, 200}, {"meadow.jpg", "jpeg", 240, 160}};
  }

  // Starts the program in English (the page follows the system's language; "C" gives its English
  // texts), with the update check kept on the machine; the shown window once the page is up.
  XWindow start_program() {
    setenv("LANG", "C", 1);
    unsetenv("LANGUAGE");
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    // HTTPS goes to a closed loopback port.
    for (const char* name : {"https_proxy", "HTTPS_PROXY"}) setenv(name, "http://127.0.0.1:9", 1);
    for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    // The program records its exit code, which WebDriver would otherwise keep to itself.
    if (!wd_.start("/bin/sh",
                   {"-c", "\"$0\" >>\"$2\" 2>&1; echo $? > \"$1\"", VELMORA_EXE, code_file_, log_})) {
      ADD_FAILURE() << wd_.last_error();
      return {};
    }
    if (!wait_until(
            [&] {
              return wd_.script(
                         "return document.readyState === 'complete' && "
                         "!!document.querySelector('.shell');") == true;
            },
            20000, 100)) {
      ADD_FAILURE() << wd_.script("return document.documentElement.outerHTML;").dump();
      return {};
    }
    XWindow win;
    if (!wait_until(
            [&] { return (win = XWindow::find(x_, "Velmora by Halvertin")).window != 0 && win.mapped(); },
            10000))
      ADD_FAILURE() << "the window was never shown";
    return win;
  }

  // Ends the program from the tray's quit, which ends it with 0. The program may end before it
  // answers the click: the exit code it recorded tells that the click was taken.
  void quit_from_tray() {
    std::vector<std::string> labels;
    choose_tray_item("Quit Velmora", labels);
    ASSERT_TRUE(wait_until([&] { return fs::exists(code_file_) && fs::file_size(code_file_) > 0; }, 10000));
    EXPECT_EQ(file_text(code_file_), "0\n");
  }

  // A picture written by GdkPixbuf at `relative` below photos_, its folders made.
  bool write_photo(const std::string& relative, const char* format, int width, int height) {
    const std::string path = photos_ + "/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    return write_picture(path, format, width, height);
  }

  // Clicks the first element that matches the CSS selector, as a user's pointer does.
  bool click(const std::string& selector) {
    json find = {{"using", "css selector"}, {"value", selector}};
    json found = wd_.session("POST", "/element", &find);
    if (!found.is_object() || !found.contains(kElementKey)) {
      ADD_FAILURE() << "no element " << selector << ": " << found.dump();
      return false;
    }
    json none = json::object();
    json clicked = wd_.session("POST", "/element/" + found[kElementKey].get<std::string>() + "/click", &none);
    EXPECT_TRUE(clicked.is_null()) << selector << ": " << clicked.dump();
    return clicked.is_null();
  }

  // The page has drawn what it shows: its images decoded, its fonts ready, two frames painted.
  void wait_for_paint() {
    EXPECT_EQ(wd_.async_script("Promise.all([document.fonts.ready, ...[...document.images].map((i) => "
                               "i.decode().catch(() => null))]).then(() => requestAnimationFrame(() => "
                               "requestAnimationFrame(() => done(true))));"),
              true);
  }

  // A picture of the window once two captures in a row agree (the page has stopped moving).
  void screenshot(const std::string& name) {
    wait_for_paint();
    fs::create_directories(VELMORA_PAGE_SCREENSHOTS);
    const std::string path = std::string(VELMORA_PAGE_SCREENSHOTS) + "/" + name + ".png";
    std::vector<unsigned long> last;
    wait_until(
        [&] {
          std::vector<unsigned long> now = window_pixels(win_);
          bool same = !now.empty() && now == last;
          last = std::move(now);
          return same;
        },
        5000, 150);
    EXPECT_TRUE(save_window_png(win_, path)) << path;
    shots_[name] = path;
  }

  // Where the tests' pictures are, and the file the program's exit code is written to.
  const std::string photos_ = dir_ + "/photos";
  const std::string code_file_ = dir_ + "/velmora.exit";
  std::map<std::string, std::string> shots_;
  // The program's page and its window, once set-up has started it.
  WebDriver wd_{0};
  XWindow win_;
};

TEST_F(PageEndToEndTest, DropRunHistoryAndEveryView) {
  // Served from the embedded assets: every resource from our own scheme, the style sheet in force
  // (the sidebar's width), the logo decoded.
  json page = wd_.script(
      "return {href: location.href,"
      " resources: [...document.querySelectorAll('script[src], link[href], img[src]')]"
      "   .map((e) => e.src || e.href),"
      " sidebar: getComputedStyle(document.querySelector('.sidebar')).width,"
      " logo: document.querySelector('.sidebar-symbol img').naturalWidth,"
      " heading: document.querySelector('.page-heading h1').textContent};");
  EXPECT_EQ(page["href"], "velmora://localhost/") << page.dump();
  ASSERT_TRUE(page["resources"].is_array() && page["resources"].size() >= 3) << page.dump();
  for (const auto& url : page["resources"])
    EXPECT_EQ(url.get<std::string>().rfind("velmora://localhost/assets/", 0), 0u) << url;
  EXPECT_EQ(page["sidebar"], "244px") << page.dump();
  EXPECT_EQ(page["logo"], 2172) << page.dump();
  EXPECT_EQ(page["heading"], "Processing Studio") << page.dump();
  // The policy is in force: an inline script is refused by its script directive, whose policy
  // names the page's own script by hash.
  json refused = wd_.async_script(
      "document.addEventListener('securitypolicyviolation', (e) => done({directive: e.effectiveDirective,"
      " policy: e.originalPolicy, ran: !!window.__inlineRan}), {once: true});"
      "const s = document.createElement('script'); s.textContent = 'window.__inlineRan = true';"
      "document.head.appendChild(s);");
  EXPECT_EQ(refused["directive"], "script-src-elem") << refused.dump();
  EXPECT_EQ(refused["ran"], false) << refused.dump();
  EXPECT_NE(refused["policy"].get<std::string>().find("script-src 'self' 'sha256-"), std::string::npos)
      << refused.dump();

  // The folder dropped on the window, as a file manager drops it: its two images join the queue
  // with the sizes that the back end read, and their thumbnails come from the back end.
  ASSERT_EQ(drop_files(std::getenv("DISPLAY"), win_.window, 700, 500, {photos_}, 10000), "");
  ASSERT_TRUE(wait_until(
      [&] {
        return wd_.script("return document.querySelectorAll('.file-row .thumbnail-button img').length;") == 2;
      },
      20000, 100))
      << wd_.script("return document.querySelector('.shell-content').innerText;").dump();
  EXPECT_EQ(
      wd_.script(
          "return [...document.querySelectorAll('.file-row')].map((r) => "
          "[r.querySelector('.queue-name').title, r.querySelector('.queue-dimensions').innerText]).sort();"),
      json::array({json::array({photos_ + "/harbour.png", "320 × 200"}),
                   json::array({photos_ + "/meadow.jpg", "240 × 160"})}));
  screenshot("studio-queue");

  // The batch runs from the action bar (enabled once the Studio settings are read); when it is done
  // the page shows the Results view.
  ASSERT_TRUE(wait_until(
      [&] { return wd_.script("return document.querySelector('.action-process').disabled;") == false; },
      10000, 100));
  ASSERT_TRUE(click(".action-process"));
  ASSERT_TRUE(wait_until(
      [&] {
        return wd_.script("return !!document.querySelector('.shell.history-view .history-status');") == true;
      },
      30000, 100))
      << wd_.script("return document.querySelector('.shell-content').innerText;").dump();
  EXPECT_EQ(wd_.script("return document.querySelector('.shell .error') ? "
                       "document.querySelector('.shell .error').innerText : null;"),
            nullptr);

  // The outputs on disk: the default preset's lossy WebP beside the sources, in the folder
  // "Velmora"; the PNG's pixels come back close to its own.
  const std::string out_png = photos_ + "/Velmora/harbour_processed.webp";
  const std::string out_jpg = photos_ + "/Velmora/meadow_processed.webp";
  auto harbour = webp_pixels(out_png);
  ASSERT_TRUE(harbour.has_value()) << out_png;
  EXPECT_EQ(harbour->width, 320);
  EXPECT_EQ(harbour->height, 200);
  const std::vector<unsigned char> source = picture_pixels(photos_ + "/harbour.png");
  ASSERT_EQ(harbour->rgb.size(), source.size());
  double error = 0;
  for (std::size_t i = 0; i < source.size(); ++i) error += std::abs(int{harbour->rgb[i]} - int{source[i]});
  // 3.1 measured at q82 on this picture.
  EXPECT_LT(error / static_cast<double>(source.size()), 4.0) << "mean error of the lossy output";
  auto meadow = webp_pixels(out_jpg);
  ASSERT_TRUE(meadow.has_value()) << out_jpg;
  EXPECT_EQ(meadow->width, 240);
  EXPECT_EQ(meadow->height, 160);

  // The history database: the folder of the import kept for the next dialog; one job, completed,
  // with both files done and their results.
  const std::string db = dir_ + "/data/pl.halvertin.velmora/vantaloop.sqlite3";
  EXPECT_EQ(query(db, "SELECT value FROM settings WHERE key = 'lastInputDirectory'"),
            (std::vector<std::vector<std::string>>{{json(photos_).dump()}}));
  EXPECT_EQ(query(db, "SELECT id, status, error FROM jobs"),
            (std::vector<std::vector<std::string>>{{"1", "completed", ""}}));
  const auto files =
      query(db,
            "SELECT path, status, json_extract(result, '$.output'), json_extract(result, '$.size'),"
            " json_extract(result, '$.error') FROM files WHERE job_id = 1 ORDER BY path");
  EXPECT_EQ(files,
            (std::vector<std::vector<std::string>>{
                {photos_ + "/harbour.png", "done", out_png, std::to_string(fs::file_size(out_png)), ""},
                {photos_ + "/meadow.jpg", "done", out_jpg, std::to_string(fs::file_size(out_jpg)), ""},
            }));

  // The end of the job reached the desktop as a notification (without sound, the default).
  ASSERT_TRUE(wait_until([&] { return !tray_.notifications().empty(); }, 5000));
  EXPECT_EQ(tray_.notifications()[0].title, "Velmora");
  EXPECT_EQ(tray_.notifications()[0].body, "Image processing finished.");
  EXPECT_EQ(tray_.notifications()[0].sound, "");

  // The Results view shows that job: its two files, its status.
  json row = wd_.script(
      "const cells = [...document.querySelectorAll('.history-view tbody tr td')].map((c) => "
      "c.innerText.trim());"
      "return {rows: document.querySelectorAll('.history-view tbody tr').length, files: cells[3],"
      " status: document.querySelector('.history-view .history-status').innerText,"
      " output: document.querySelector('.history-view .history-session small[title]').title};");
  EXPECT_EQ(row["rows"], 1) << row.dump();
  EXPECT_EQ(row["files"], "2") << row.dump();
  EXPECT_EQ(row["status"], "Completed") << row.dump();
  EXPECT_EQ(row["output"], photos_ + "/Velmora") << row.dump();
  screenshot("results");

  // Each view from the sidebar, as the user reaches it: back in the Studio both entries are done;
  // Settings and About show their own content.
  struct View {
    const char* name;
    const char* icon;
    const char* shown;  // a script expression that holds once the view is drawn
  } views[] = {
      {"studio", "sliders-horizontal",
       "!!document.querySelector('.shell.reference-studio') && "
       "document.querySelectorAll('.file-row .status.done').length === 2"},
      {"settings", "settings",
       "!!document.querySelector('.shell.settings-view') && "
       "document.querySelector('.page-heading h1').textContent === 'Settings'"},
      {"about", "info",
       "!!document.querySelector('.shell.about-view') && "
       "document.querySelector('.about-brand h2').textContent === 'Velmora'"},
  };
  for (const View& view : views) {
    SCOPED_TRACE(view.name);
    ASSERT_TRUE(click(std::string(".sidebar-entry:has(svg.lucide-") + view.icon + ")"));
    EXPECT_TRUE(
        wait_until([&] { return wd_.script(std::string("return ") + view.shown + ";") == true; }, 10000, 100))
        << wd_.script("return document.querySelector('.shell-content').innerText;").dump();
    screenshot(view.name);
  }
  // The sidebar's tooltips under the real pointer, after the job: the one of "Studio" is drawn by
  // the page beside the sidebar, in its own colours, and the desktop opens no popup; the pointer
  // going on to "History" and clicking at once opens History.
  json boxes = wd_.script(
      "const box = (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; "
      "};"
      "return {sidebar: box(document.querySelector('.sidebar')),"
      " studio: box(document.querySelector('.sidebar-entry:has(svg.lucide-sliders-horizontal)')),"
      " history: box(document.querySelector('.sidebar-entry:has(svg.lucide-history)'))};");
  ASSERT_TRUE(boxes["studio"].is_array()) << boxes.dump();
  auto middle = [&](const char* name, int axis) {
    return static_cast<int>((boxes[name][axis].get<double>() + boxes[name][axis + 2].get<double>()) / 2);
  };
  move_pointer(win_, middle("studio", 0), middle("studio", 1));
  ASSERT_TRUE(wait_until(
      [&] {
        return wd_.script("return document.querySelector('.sidebar-tooltip')?.textContent;") == "Studio";
      },
      5000))
      << "no tooltip for the entry under the pointer";
  wait_for_paint();
  const int tip_x = static_cast<int>(boxes["sidebar"][2].get<double>()) + 14, tip_y = middle("studio", 1);
  EXPECT_TRUE(wait_until(
      [&] {
        std::vector<unsigned long> pixels = window_pixels(win_);
        return !pixels.empty() &&
               pixels[static_cast<std::size_t>(tip_y) * win_.attributes().width + tip_x] == 0x17191b;
      },
      3000))
      << "the tooltip's background beside the sidebar";
  EXPECT_EQ(other_mapped_windows(x_, win_.window), std::vector<Window>{}) << "a popup of the desktop's own";
  screenshot("sidebar-tooltip");
  move_pointer(win_, middle("history", 0), middle("history", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  click_pointer(x_);
  EXPECT_TRUE(wait_until(
      [&] { return wd_.script("return !!document.querySelector('.shell.history-view');") == true; }, 5000))
      << "the click on History was lost";

  for (const auto& [name, path] : shots_) std::cout << "screenshot " << name << ": " << path << "\n";
  for (const auto& path : {photos_ + "/harbour.png", out_png, photos_ + "/meadow.jpg", out_jpg})
    std::cout << path << ": " << fs::file_size(path) << " bytes\n";

  quit_from_tray();
}

class PageShellEndToEndTest : public PageEndToEndTest {
 protected:
  // A folder walked to any depth: one image at the top, one in a subfolder.
  std::vector<Photo> photos() const override {
    return {{"harbour.png", "png", 320, 200}, {"sub/meadow.jpg", "jpeg", 240, 160}};
  }
  // The open file dialog with this title, once it is shown.
  XWindow dialog(const std::string& title) {
    XWindow found;
    EXPECT_TRUE(
        wait_until([&] { return (found = XWindow::find(x_, title)).window != 0 && found.mapped(); }, 10000))
        << "no dialog titled " << title;
    return found;
  }

  // The folder dialog titled in the page's language, dismissed; then the folder dropped on the
  // window, which imports through the same command as the dialog's choice.
  bool add_folder(const std::string& folder) {
    if (!click(".page-heading button:has(svg.lucide-folder-plus)")) return false;
    XWindow shown = dialog("Add folder");
    if (shown.window == 0) return false;
    shown.send_close();
    if (!wait_until([&] { return !shown.mapped(); }, 5000)) return false;
    std::string dropped = drop_files(std::getenv("DISPLAY"), win_.window, 700, 500, {folder}, 10000);
    EXPECT_EQ(dropped, "");
    return dropped.empty();
  }

  // The queue as the page shows it: each row's full path, sorted.
  json queue_paths() {
    return wd_.script(
        "return [...document.querySelectorAll('.file-row .queue-name')].map((n) => n.title).sort();");
  }
};

TEST_F(PageShellEndToEndTest, AddFolderAfterARunDialogTitlesAnswerKeyOrderAndTheIcon) {
  // The icon: drawn by the build at every size, carried by the window, named by the tray entry.
  const std::string icons = fs::path(VELMORA_EXE).parent_path().string() + "/share/icons";
  for (int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
    const std::string edge = std::to_string(size);
    const std::string png = icons + "/hicolor/" + edge + "x" + edge + "/apps/pl.halvertin.velmora.png";
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
    ASSERT_NE(pixbuf, nullptr) << png;
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), size);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), size);
    g_object_unref(pixbuf);
  }
  EXPECT_EQ(window_icon_sizes(win_),
            (std::vector<std::pair<long, long>>{
                {16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}, {512, 512}}));
  EXPECT_EQ(tray_text_property("IconName"), "pl.halvertin.velmora-symbolic");
  EXPECT_EQ(tray_text_property("IconThemePath"), icons);

  // "Add images" opens its dialog under the page's own title, in the page's language, and the
  // dialog draws: its places, its buttons, no black box; closing it adds nothing.
  ASSERT_TRUE(click(".page-heading button:has(svg.lucide-plus)"));
  XWindow images = dialog("Add images");
  ASSERT_NE(images.window, 0u);
  std::string seen;
  EXPECT_TRUE(wait_until(
      [&] {
        std::map<unsigned long, std::size_t> colours;
        const std::vector<unsigned long> pixels = window_pixels(images);
        for (unsigned long p : pixels) ++colours[p];
        const double black = pixels.empty() ? 1 : static_cast<double>(colours[0]) / pixels.size();
        seen = std::to_string(colours.size()) + " colours, " + std::to_string(black * 100) + "% black";
        return colours.size() > 16 && black < 0.2;
      },
      5000, 100))
      << "the dialog never drew: " << seen;
  EXPECT_TRUE(save_window_png(images, std::string(VELMORA_PAGE_SCREENSHOTS) + "/add-images-dialog.png"));
  // Without a GPU the program's windows have the X server's own visual, as GDK without its GL gives.
  if (!fs::exists("/dev/dri")) {
    Visual* standard = DefaultVisual(x_, DefaultScreen(x_));
    EXPECT_EQ(images.attributes().visual, standard) << "the dialog's visual";
    EXPECT_EQ(win_.attributes().visual, standard) << "the window's visual";
  }
  images.send_close();
  ASSERT_TRUE(wait_until([&] { return !images.mapped(); }, 5000));

  // The folder added: both images join the queue.
  ASSERT_TRUE(add_folder(photos_));
  const json sources = {photos_ + "/harbour.png", photos_ + "/sub/meadow.jpg"};
  ASSERT_TRUE(wait_until([&] { return queue_paths() == sources; }, 20000, 100)) << queue_paths().dump();

  // The run writes into "Velmora" beside the first source.
  ASSERT_TRUE(wait_until(
      [&] { return wd_.script("return document.querySelector('.action-process').disabled;") == false; },
      10000, 100));
  ASSERT_TRUE(click(".action-process"));
  ASSERT_TRUE(wait_until(
      [&] {
        return wd_.script("return !!document.querySelector('.shell.history-view .history-status');") == true;
      },
      30000, 100));
  int outputs = 0;
  for (const auto& entry : fs::recursive_directory_iterator(photos_))
    outputs += entry.is_regular_file() && entry.path().string().find("/Velmora/") != std::string::npos;
  ASSERT_EQ(outputs, 2) << "the run's two outputs, in a folder \"Velmora\"";
  ASSERT_TRUE(wait_until([&] { return !tray_.notifications().empty(); }, 5000));
  EXPECT_EQ(tray_.notifications()[0].icon, icons + "/hicolor/128x128/apps/pl.halvertin.velmora.png");

  // Adding the folder again takes its new image and none of the run's outputs.
  ASSERT_TRUE(write_photo("sub/pier.png", "png", 64, 48));
  ASSERT_TRUE(click(".sidebar-entry:has(svg.lucide-sliders-horizontal)"));
  ASSERT_TRUE(add_folder(photos_));
  const json three = {photos_ + "/harbour.png", photos_ + "/sub/meadow.jpg", photos_ + "/sub/pier.png"};
  EXPECT_TRUE(wait_until([&] { return queue_paths() == three; }, 20000, 100)) << queue_paths().dump();
  // What the back end answers for a third import: the sources only.
  json again = wd_.invoke("import_images", {{"paths", {photos_}}, {"output", ""}});
  json found = json::array();
  for (const auto& image : again["ok"]["images"]) found.push_back(image["path"]);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, three) << again.dump();

  // Answers keep the back end's key order (ascending) at every depth, call after call.
  json report = wd_.async_script(
      "const sorted = (v) => Array.isArray(v) ? v.every(sorted) : v !== null && typeof v === 'object' ?"
      " Object.keys(v).every((k, i, ks) => i === 0 || ks[i - 1] < k) && Object.values(v).every(sorted) : "
      "true;"
      "Promise.all([1, 2, 3].map(() => window.velmoraBridge.invoke('load_report', {id: 1}))).then((r) =>"
      " done({sorted: r.every(sorted), same: r.every((x) => JSON.stringify(x) === JSON.stringify(r[0])),"
      " keys: Object.keys(r[0])}), (e) => done({error: String(e)}));");
  EXPECT_EQ(report["sorted"], true) << report.dump();
  EXPECT_EQ(report["same"], true) << report.dump();
  EXPECT_GE(report["keys"].size(), 5u) << report.dump();

  quit_from_tray();
}

// The queue's search field, reached with the real Tab key from the stop before it, shows that it
// has the focus, as every other stop does: the focus ring round its box, in both appearances.
// The page's own choice in Settings turns GTK's parts with it: the window's theme variant (from
// which the window manager draws its frame) and the folder chooser's, on a light desktop.
TEST_F(PageShellEndToEndTest, GtksPartsFollowThePagesOwnChoice) {
  auto variant = [](const XWindow& w) { return window_text_property(w, "_GTK_THEME_VARIANT"); };
  ASSERT_TRUE(click(".sidebar-entry:has(svg.lucide-settings)"));
  struct Choice {
    int button;  // of light, dark, system
    const char* shown;
  };
  for (const Choice& c : {Choice{2, "dark"}, Choice{1, "light"}, Choice{3, "light"}, Choice{2, "dark"}}) {
    SCOPED_TRACE(std::to_string(c.button) + " → " + c.shown);
    ASSERT_TRUE(click(".appearance-options button:nth-child(" + std::to_string(c.button) + ")"));
    const std::string expected = std::string(c.shown) == "dark" ? "dark" : "";
    EXPECT_TRUE(wait_until(
        [&] {
          return wd_.script("return document.documentElement.dataset.appearance;") == c.shown &&
                 variant(win_) == expected;
        },
        10000, 100))
        << "the window's variant is \"" << variant(win_) << "\"";
  }
  // The chooser opened now is a toplevel of its own, in the page's dark too.
  ASSERT_TRUE(click(".sidebar-entry:has(svg.lucide-sliders-horizontal)"));
  ASSERT_TRUE(click(".page-heading button:has(svg.lucide-folder-plus)"));
  XWindow chooser = dialog("Add folder");
  ASSERT_NE(chooser.window, 0u);
  EXPECT_EQ(variant(chooser), "dark");
  chooser.send_close();
  EXPECT_TRUE(wait_until([&] { return !chooser.mapped(); }, 5000));
  quit_from_tray();
}

TEST_F(PageShellEndToEndTest, TheQueueSearchFieldShowsItsFocusWhenTabbedTo) {
  for (const char* appearance : {"light", "dark"}) {
    SCOPED_TRACE(appearance);
    // The page starts in the appearance stored, with an empty queue.
    ASSERT_EQ(wd_.invoke("save_value", {{"key", "preferences"}, {"value", {{"appearance", appearance}}}}),
              json({{"ok", nullptr}}));
    wd_.script("location.reload(); return true;");
    ASSERT_TRUE(wait_until(
        [&] {
          return wd_.script(
                     "return document.readyState === 'complete' && !!document.querySelector('.shell') &&"
                     " document.documentElement.dataset.appearance;") == appearance;
        },
        20000, 100));
    ASSERT_EQ(drop_files(std::getenv("DISPLAY"), win_.window, 700, 500, {photos_}, 10000), "");
    ASSERT_TRUE(wait_until([&] { return queue_paths().size() == 2; }, 20000, 100)) << queue_paths().dump();
    ASSERT_TRUE(click(".queue-heading button[aria-pressed]"));
    // The stop before the field has the focus; the user presses Tab.
    json box = wd_.script(
        "const field = document.querySelector('.queue-search input');"
        "const stops = [...document.querySelectorAll('button, input, [tabindex], a[href]')].filter((e) =>"
        "  e.tabIndex >= 0 && !e.disabled && e.getClientRects().length > 0);"
        "stops[stops.indexOf(field) - 1].focus();"
        "const r = field.closest('.queue-search').getBoundingClientRect(), ratio = window.devicePixelRatio "
        "|| 1;"
        "return {x: r.left * ratio, y: r.top * ratio, w: r.width * ratio, h: r.height * ratio,"
        " ring: getComputedStyle(document.documentElement).getPropertyValue('--focus-ring').trim()};");
    ASSERT_TRUE(box.is_object() && box.contains("ring")) << box.dump();
    wait_for_paint();
    // The pixels of a band round the field's box, where a ring is drawn.
    const int x0 = static_cast<int>(box["x"].get<double>()), y0 = static_cast<int>(box["y"].get<double>());
    const int x1 = static_cast<int>(box["x"].get<double>() + box["w"].get<double>());
    const int y1 = static_cast<int>(box["y"].get<double>() + box["h"].get<double>());
    const unsigned long ring = std::stoul(box["ring"].get<std::string>().substr(1), nullptr, 16);
    auto ring_pixels = [&] {
      const int width = win_.attributes().width;
      const std::vector<unsigned long> pixels = window_pixels(win_);
      int count = 0;
      for (int y = y0 - 4; y < y1 + 4; ++y)
        for (int x = x0 - 4; x < x1 + 4; ++x) {
          const bool band = x < x0 || x >= x1 || y < y0 || y >= y1;
          const std::size_t at = static_cast<std::size_t>(y) * width + x;
          if (band && at < pixels.size() && pixels[at] == ring) ++count;
        }
      return count;
    };
    const int before = ring_pixels();
    ASSERT_TRUE(focus_window(win_));
    press_keys(x_, "Tab");
    EXPECT_TRUE(wait_until(
        [&] { return wd_.script("return document.activeElement.matches('.queue-search input');") == true; },
        5000))
        << wd_.script("return document.activeElement.outerHTML.slice(0, 160);").dump();
    wait_for_paint();
    // A ring along the whole box: at least once round it.
    const int perimeter = 2 * ((x1 - x0) + (y1 - y0));
    int after = 0;
    EXPECT_TRUE(wait_until([&] { return (after = ring_pixels()) - before >= perimeter; }, 3000))
        << "ring pixels before " << before << ", focused " << after << ", perimeter " << perimeter;
    screenshot(std::string("queue-search-focused-") + appearance);
  }
  quit_from_tray();
}

// The choosers as a user meets them on a desktop with a Pictures folder: "Add images" and "Add
// folder" open in the folder of the last import while it exists, else in Pictures, else in home,
// never on "Recent", where a folder cannot be chosen. The user answers each by keyboard, as the
// choosers offer it: "Open" (Alt+O) in the folder chooser takes the folder shown, Ctrl+L and a name take a
// file there.
class PageChooserEndToEndTest : public PageShellEndToEndTest {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) home_ = home;
    setenv("HOME", (photos_ + "/home").c_str(), 1);
    PageShellEndToEndTest::SetUp();
  }
  void TearDown() override {
    PageShellEndToEndTest::TearDown();
    if (home_) {
      setenv("HOME", home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  std::string user_dirs() const override {
    return PageShellEndToEndTest::user_dirs() + "XDG_PICTURES_DIR=\"" + photos_ + "/Pictures\"\n";
  }
  std::vector<Photo> photos() const override {
    return {{"Pictures/sunrise.png", "png", 64, 48},
            {"home/porch.png", "png", 64, 48},
            {"last/first.png", "png", 64, 48},
            {"last/second.png", "png", 64, 48}};
  }

  // Clicks the heading's button `button`, and answers the chooser titled `title` that opens with
  // `keys` (a chord, or "type:" and a text); the chooser has taken the answer once it is gone.
  void answer_chooser(const std::string& button, const std::string& title,
                      const std::vector<std::string>& keys, const std::string& shot) {
    ASSERT_TRUE(click(".page-heading button:has(svg.lucide-" + button + ")"));
    XWindow chooser = dialog(title);
    ASSERT_NE(chooser.window, 0u);
    // Drawn, with its folder listed, before the user answers.
    wait_until(
        [&] {
          std::set<unsigned long> colours;
          for (unsigned long p : window_pixels(chooser)) colours.insert(p);
          return colours.size() > 16;
        },
        5000, 100);
    EXPECT_TRUE(save_window_png(chooser, std::string(VELMORA_PAGE_SCREENSHOTS) + "/" + shot + ".png"));
    ASSERT_TRUE(focus_window(chooser));
    for (const std::string& key : keys) {
      if (key.starts_with("type:")) {
        type_text(x_, key.substr(5));
      } else {
        press_keys(x_, key);
      }
    }
    EXPECT_TRUE(wait_until([&] { return !chooser.mapped(); }, 10000))
        << "the chooser took no answer; it opened elsewhere: " << shot;
    if (chooser.mapped()) chooser.send_close();
  }

  std::optional<std::string> home_;
};

TEST_F(PageChooserEndToEndTest, ChoosersOpenInTheLastFolderElsePicturesElseHome) {
  fs::create_directories(VELMORA_PAGE_SCREENSHOTS);
  const std::string db = dir_ + "/data/pl.halvertin.velmora/vantaloop.sqlite3";
  json queue = json::array();
  auto queued = [&](const std::string& relative) {
    queue.push_back(photos_ + "/" + relative);
    std::sort(queue.begin(), queue.end());
    EXPECT_TRUE(wait_until([&] { return queue_paths() == queue; }, 20000, 100)) << queue_paths().dump();
  };

  // Nothing imported yet: Pictures.
  answer_chooser("folder-plus", "Add folder", {"Alt_L+o"}, "chooser-pictures");
  queued("Pictures/sunrise.png");

  // The last import's folder, from a file dropped on the window.
  ASSERT_EQ(drop_files(std::getenv("DISPLAY"), win_.window, 700, 500, {photos_ + "/last/first.png"}, 10000),
            "");
  queued("last/first.png");
  EXPECT_EQ(query(db, "SELECT value FROM settings WHERE key = 'lastInputDirectory'"),
            (std::vector<std::vector<std::string>>{{json(photos_ + "/last").dump()}}));
  answer_chooser("plus", "Add images", {"Control_L+l", "type:second.png", "Return"}, "chooser-last-folder");
  queued("last/second.png");

  // That folder gone: Pictures again.
  fs::remove_all(photos_ + "/last");
  ASSERT_TRUE(write_photo("Pictures/dusk.png", "png", 64, 48));
  answer_chooser("plus", "Add images", {"Control_L+l", "type:dusk.png", "Return"}, "chooser-pictures-again");
  queued("Pictures/dusk.png");

  // No Pictures folder either: home.
  fs::remove_all(photos_ + "/Pictures");
  answer_chooser("folder-plus", "Add folder", {"Alt_L+o"}, "chooser-home");
  queued("home/porch.png");

  quit_from_tray();
}

// The seen markers of an automatic job are stored with the job's end: the tray's quit right after
// the job, with the markers of many files to rewrite, still leaves its file marked, so that it
// does not run again at the next start.
// A picture that the window's 64 MiB image cache dropped while the page still names it is made
// again by the call that made it, not a 404: the first of previews at every size from 700 to
// 1,600 pixels, each fetched once as it comes (so that the first is the least recently used),
// until more than the cache's budget has come after it.
TEST_F(PageEndToEndTest, APictureTheImageCacheDroppedIsMadeAgain) {
  const std::string path = photos_ + "/harbour.png";
  wd_.script("window.__drop = {first: null, firstSize: 0, after: 0, edge: 700}; return true;");
  json seen;
  // In rounds, each well within WebDriver's wait for one script.
  for (int round = 0; round < 100; ++round) {
    seen = wd_.async_script(
        "const path = " + json(path).dump() +
        ", d = window.__drop;"
        "const size = (url) => fetch(url).then((r) => (r.ok ? r.blob().then((b) => b.size) : -r.status));"
        "(async () => {"
        "  for (let n = 0; n < 20 && d.edge <= 1600 && d.after <= 72 * 1048576; n++, d.edge++) {"
        "    const url = (await window.velmoraBridge.invoke('inspect_image', {path, maxEdge: "
        "d.edge})).preview;"
        "    const bytes = await size(url);"
        "    if (d.first === null) { d.first = url; d.firstSize = bytes; } else d.after += bytes;"
        "  }"
        "  done({...d, again: d.edge > 1600 || d.after > 72 * 1048576 ? await size(d.first) : null});"
        "})().catch((e) => done({error: String(e)}));");
    if (!seen.is_object() || seen.contains("error") || !seen["again"].is_null()) break;
  }
  ASSERT_TRUE(seen.is_object() && !seen.contains("error")) << seen.dump();
  ASSERT_GT(seen["after"].get<double>(), 72.0 * 1048576)
      << "not enough pictures to fill the cache: " << seen.dump();
  EXPECT_GT(seen["firstSize"].get<double>(), 0) << seen.dump();
  EXPECT_EQ(seen["again"], seen["firstSize"]) << "the dropped picture, made again: " << seen.dump();
  quit_from_tray();
}

TEST_F(PageEndToEndTest, AQuitRightAfterAnAutomaticJobKeepsItsFileSeen) {
  const std::string in = dir_ + "/watched";
  fs::create_directories(in);
  constexpr std::size_t kSeen = 40000;
  for (std::size_t i = 0; i < kSeen; ++i) std::ofstream(in + "/seen-" + std::to_string(i) + ".png");
  const json ok = {{"ok", nullptr}};
  const json folder = {{"id", "w"},
                       {"folder", in},
                       {"enabled", true},
                       {"stabilityDelay", 1},
                       {"pipeline",
                        {{"format", "png"},
                         {"quality", 80},
                         {"maxWidth", 1920},
                         {"maxHeight", 1920},
                         {"resize", false},
                         {"crop", false},
                         {"workers", 1},
                         {"output", dir_ + "/watched-out"}}}};
  ASSERT_EQ(wd_.invoke("set_watch_folders", {{"folders", {folder}}}), ok);
  ASSERT_EQ(wd_.invoke("save_value", {{"key", "preferences"}, {"value", {{"automationEnabled", true}}}}), ok);
  ASSERT_EQ(wd_.invoke("set_automation_running", {{"enabled", true}}), ok);

  const std::string fresh = in + "/fresh.png";
  ASSERT_TRUE(write_picture(fresh, "png", 32, 24));
  const std::string db = dir_ + "/data/pl.halvertin.velmora/vantaloop.sqlite3";
  ASSERT_TRUE(wait_until(
      [&] {
        const auto rows = query(db, "SELECT status FROM jobs");
        return !rows.empty() && rows[0][0] != "running";
      },
      30000, 10));
  quit_from_tray();

  std::set<std::string> markers;
  for (const auto& row : query(db, "SELECT path FROM seen_markers WHERE marker_key = 'watchSeen-w'"))
    markers.insert(row[0]);
  EXPECT_TRUE(markers.contains(fresh)) << "the processed file is not marked as seen";
  EXPECT_EQ(markers.size(), kSeen + 1);
}

// A portrait photo and a landscape one.
class PageTilesEndToEndTest : public PageEndToEndTest {
 protected:
  std::vector<Photo> photos() const override {
    return {{"tower.jpg", "jpeg", 240, 640}, {"harbour.png", "png", 320, 200}};
  }
};

// A portrait photo's tile in the queue grid paints its picture across the whole tile, as a
// landscape one does: the picture is cropped to the tile, not pushed out of it.
TEST_F(PageTilesEndToEndTest, PortraitAndLandscapeTilesPaintTheirPictures) {
  ASSERT_EQ(drop_files(std::getenv("DISPLAY"), win_.window, 700, 500, {photos_}, 10000), "");
  ASSERT_TRUE(wait_until(
      [&] {
        return wd_.script(
                   "return [...document.querySelectorAll('.queue-grid .file-row .thumbnail-button img')]"
                   ".filter((i) => i.complete && i.naturalWidth > 0).length;") == 2;
      },
      20000, 100))
      << wd_.script("return document.querySelector('.shell-content').innerText;").dump();
  screenshot("studio-portrait");

  // Each tile's box in window pixels and its empty background colour.
  json tiles = wd_.script(
      "const ratio = window.devicePixelRatio || 1;"
      "return [...document.querySelectorAll('.queue-grid .file-row')].map((row) => {"
      "  const b = row.querySelector('.thumbnail-button'); const r = b.getBoundingClientRect();"
      "  return {name: row.querySelector('.queue-name').innerText, x: r.left * ratio, y: r.top * ratio,"
      "    w: r.width * ratio, h: r.height * ratio,"
      "    bg: getComputedStyle(b).backgroundColor.match(/\\d+/g).slice(0, 3).map(Number)};"
      "});");
  ASSERT_TRUE(tiles.is_array() && tiles.size() == 2) << tiles.dump();
  const int width = win_.attributes().width;
  const std::vector<unsigned long> pixels = window_pixels(win_);
  ASSERT_FALSE(pixels.empty());
  const int height = static_cast<int>(pixels.size() / width);
  for (const json& tile : tiles) {
    SCOPED_TRACE(tile.dump());
    const int x0 = static_cast<int>(tile["x"].get<double>()) + 4,
              y0 = static_cast<int>(tile["y"].get<double>()) + 4;
    const int x1 = static_cast<int>(tile["x"].get<double>() + tile["w"].get<double>()) - 4;
    const int y1 = static_cast<int>(tile["y"].get<double>() + tile["h"].get<double>()) - 4;
    ASSERT_TRUE(x0 >= 0 && y0 >= 0 && x1 <= width && y1 <= height && x1 - x0 > 40 && y1 - y0 > 20);
    const int bg[3] = {tile["bg"][0], tile["bg"][1], tile["bg"][2]};
    // The share of the tile, row by row, that shows only the empty background.
    int blank_rows = 0;
    for (int y = y0; y < y1; ++y) {
      int blank = 0;
      for (int x = x0; x < x1; ++x) {
        const unsigned long p = pixels[static_cast<std::size_t>(y) * width + x];
        const int rgb[3] = {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff),
                            static_cast<int>(p & 0xff)};
        if (std::abs(rgb[0] - bg[0]) + std::abs(rgb[1] - bg[1]) + std::abs(rgb[2] - bg[2]) < 12) ++blank;
      }
      if (blank * 2 > x1 - x0) ++blank_rows;
    }
    EXPECT_EQ(blank_rows, 0) << "of " << (y1 - y0) << " rows";
  }
  quit_from_tray();
}

// Thirty small photos, made large by the test's pipeline so that each takes a moment.
class PageQuitEndToEndTest : public PageEndToEndTest {
 protected:
  std::vector<Photo> photos() const override {
    static const std::vector<std::string> names = [] {
      std::vector<std::string> n;
      for (int i = 0; i < 30; ++i)
        n.push_back("p-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".png");
      return n;
    }();
    std::vector<Photo> list;
    for (const std::string& name : names) list.push_back({name.c_str(), "png", 96, 64});
    return list;
  }

  // The running processes of the program under test (its window and its worker), found by its
  // executable and this test's data folder.
  std::vector<pid_t> program_processes() const {
    std::vector<pid_t> found;
    const std::string mark = "APPDATA=" + dir_ + "/data";
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      if (fs::read_symlink(entry.path() / "exe", ec) != fs::path(VELMORA_EXE)) continue;
      const std::string environ = file_text(entry.path().string() + "/environ");
      if (environ.find(mark + '\0') == std::string::npos) continue;
      std::string stat = file_text(entry.path().string() + "/stat");
      const auto closing = stat.rfind(')');
      if (closing != std::string::npos && stat.substr(closing + 2, 1) == "Z") continue;
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
  }

  // The window's process: the one that is not a worker.
  pid_t window_process() const {
    for (pid_t pid : program_processes()) {
      if (file_text("/proc/" + std::to_string(pid) + "/cmdline").find("--velmora-worker") ==
          std::string::npos)
        return pid;
    }
    return -1;
  }
};

std::set<std::string> outputs_in(const std::string& folder, bool hidden) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().starts_with('.') == hidden) names.insert(entry.path().string());
  }
  return names;
}

// Before: the window ended 0.2 s after the quit while its worker went on; the job stayed "running"
// until the next start marked it and its files "interrupted", and outputs existed for files that
// were not recorded done. Now the tray's quit, closing the window, Ctrl+Q and SIGTERM (a logout)
// each cancel the job, record what it finished with its outputs, and end with 0 with no process left.
TEST_F(PageQuitEndToEndTest, QuittingDuringAJobRecordsWhatItDid) {
  const std::string db = dir_ + "/data/pl.halvertin.velmora/vantaloop.sqlite3";
  const std::vector<std::string> ways = {"tray", "close", "Ctrl+Q", "SIGTERM"};
  for (std::size_t n = 0; n < ways.size(); ++n) {
    SCOPED_TRACE(ways[n]);
    if (n > 0) {
      wd_.session("DELETE", "");  // the ended program's
      fs::remove(code_file_);
      win_ = start_program();
      ASSERT_NE(win_.window, 0u);
    }
    const std::string out = dir_ + "/out-" + std::to_string(n);
    json paths = json::array();
    for (const Photo& photo : photos()) paths.push_back(photos_ + "/" + photo.relative);
    const json pipeline = {{"format", "png"},   {"quality", 80},  {"maxWidth", 2000},
                           {"maxHeight", 2000}, {"resize", true}, {"allowUpscale", true},
                           {"crop", false},     {"workers", 2},   {"output", out}};
    wd_.script("window.velmoraBridge.invoke('process_images', " +
               json({{"paths", paths}, {"pipeline", pipeline}}).dump() + "); return true;");
    ASSERT_TRUE(wait_until([&] { return outputs_in(out, false).size() >= 3; }, 60000, 10));

    const auto asked = std::chrono::steady_clock::now();
    if (ways[n] == "tray") {
      std::vector<std::string> labels;
      ASSERT_TRUE(choose_tray_item("Quit Velmora", labels));
    } else if (ways[n] == "close") {
      win_.send_close();
    } else if (ways[n] == "Ctrl+Q") {
      ASSERT_TRUE(focus_window(win_));
      press_keys(x_, "Control_L+q");
    } else {
      const pid_t window = window_process();
      ASSERT_GT(window, 0);
      ASSERT_EQ(::kill(window, SIGTERM), 0);
    }
    ASSERT_TRUE(
        wait_until([&] { return fs::exists(code_file_) && fs::file_size(code_file_) > 0; }, 15000, 10));
    std::cout << "[ figure ] " << ways[n] << ": from the quit to the end of the process: "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count() << " s\n";
    EXPECT_EQ(file_text(code_file_), "0\n");
    EXPECT_TRUE(wait_until([&] { return program_processes().empty(); }, 5000)) << "a process was left";

    const std::string id = std::to_string(n + 1);
    const auto job = query(db, "SELECT status FROM jobs WHERE id = " + id);
    ASSERT_EQ(job.size(), 1u);
    EXPECT_EQ(job[0][0], "cancelled");
    std::set<std::string> recorded;
    int done = 0, cancelled = 0;
    for (const auto& row :
         query(db, "SELECT status, coalesce(result, 'null') FROM files WHERE job_id = " + id)) {
      if (row[0] == "done") {
        ++done;
        const json result = json::parse(row[1]);
        for (const auto& output : result["outputs"]) recorded.insert(output.get<std::string>());
      } else {
        EXPECT_EQ(row[0], "cancelled");
        ++cancelled;
      }
    }
    EXPECT_GE(done, 3);
    EXPECT_GE(cancelled, 1) << "the quit came too late to cut the job";
    EXPECT_EQ(recorded, outputs_in(out, false)) << "every output on disk is recorded, and only they";
    EXPECT_TRUE(outputs_in(out, true).empty()) << "temporary files were left";
  }
  // A start after the last quit changes none of them.
  wd_.session("DELETE", "");
  fs::remove(code_file_);
  win_ = start_program();
  EXPECT_EQ(query(db, "SELECT group_concat(status) FROM jobs")[0][0],
            "cancelled,cancelled,cancelled,cancelled");
  quit_from_tray();
}

// A queue of a few hundred photos in two folders: small JPEGs and some PNG screenshots.
class PageLargeQueueEndToEndTest : public PageEndToEndTest {
 protected:
  static constexpr int kPhotos = 300;

  std::vector<Photo> photos() const override {
    static const std::vector<std::string> names = [] {
      std::vector<std::string> n;
      for (int i = 0; i < kPhotos; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%s/photo-%03d.%s", i % 2 ? "phone" : "camera", i,
                      i % 20 == 0 ? "png" : "jpg");
        n.push_back(name);
      }
      return n;
    }();
    std::vector<Photo> list;
    for (const std::string& name : names)
      list.push_back({name.c_str(), name.ends_with(".png") ? "png" : "jpeg", 160, 120});
    return list;
  }

  // Clicks the first element that matches the CSS selector with the real pointer, which does not
  // wait for a busy page as WebDriver's click does.
  bool pointer_click(const std::string& selector) {
    json box = wd_.script("const r = document.querySelector(" + json(selector).dump() +
                          ")?.getBoundingClientRect(), k = window.devicePixelRatio || 1;"
                          "return r ? [(r.left + r.width / 2) * k, (r.top + r.height / 2) * k] : null;");
    if (!box.is_array()) {
      ADD_FAILURE() << "no element " << selector << ": " << box.dump();
      return false;
    }
    move_pointer(win_, static_cast<int>(box[0].get<double>()), static_cast<int>(box[1].get<double>()));
    click_pointer(x_);
    return true;
  }
  // Opens the view of the sidebar entry with this icon; whether the view was drawn.
  bool show_view(const std::string& icon, const std::string& shown) {
    return pointer_click(".sidebar-entry:has(svg.lucide-" + icon + ")") &&
           wait_until([&] { return wd_.script("return " + shown + ";") == true; }, 60000, 50);
  }
  bool show_studio() {
    return show_view("sliders-horizontal", "!!document.querySelector('.shell.reference-studio')");
  }
  bool show_settings() { return show_view("settings", "!!document.querySelector('.shell.settings-view')"); }

  // The program has not ended (a crash would have written its exit code).
  bool alive() { return !fs::exists(code_file_) || fs::file_size(code_file_) == 0; }
};

// Before: a queue of thousands switched between Studio and Settings ended in SIGABRT, and a reply
// to the page released the last reference of a JavaScript context. Now the window takes a few
// hundred photos, view switches while their thumbnails and estimates come, and a job over all of
// them with more switches while it runs, and ends as asked.
TEST_F(PageLargeQueueEndToEndTest, AFewHundredPhotosThroughViewSwitchesAndAJob) {
  ASSERT_EQ(drop_files(std::getenv("DISPLAY"), win_.window, 700, 500, {photos_}, 10000), "");
  auto heading = [&] {
    return wd_.script("return document.querySelector('.queue-heading h2')?.textContent ?? '';");
  };
  ASSERT_TRUE(wait_until(
      [&] { return heading().get<std::string>().find(std::to_string(kPhotos)) != std::string::npos; }, 60000,
      100))
      << heading().dump();

  // Switches while the page asks for thumbnails and estimates.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(show_settings());
    ASSERT_TRUE(show_studio());
  }
  ASSERT_TRUE(alive()) << file_text(code_file_);

  ASSERT_TRUE(wait_until(
      [&] { return wd_.script("return document.querySelector('.action-process').disabled;") == false; },
      60000, 100));
  ASSERT_TRUE(pointer_click(".action-process"));
  const std::string db = dir_ + "/data/pl.halvertin.velmora/vantaloop.sqlite3";
  auto job_status = [&] {
    const auto rows = query(db, "SELECT status FROM jobs WHERE id = 1");
    return rows.empty() ? std::string() : rows[0][0];
  };
  ASSERT_TRUE(wait_until([&] { return !job_status().empty(); }, 30000, 20));
  // More switches while the job's results come in, until it ends.
  int switches = 0;
  while (job_status() == "running" && switches < 40) {
    ASSERT_TRUE(switches % 2 == 0 ? show_settings() : show_studio()) << "switch " << switches;
    ++switches;
  }
  std::cout << "[ figure ] view switches during the job: " << switches << "\n";
  ASSERT_TRUE(wait_until([&] { return job_status() != "running"; }, 60000, 100));
  EXPECT_EQ(job_status(), "completed");
  EXPECT_EQ(query(db, "SELECT status, count(*) FROM files WHERE job_id = 1 GROUP BY status"),
            (std::vector<std::vector<std::string>>{{"done", std::to_string(kPhotos)}}));

  // The job in the Results view, with every file.
  ASSERT_TRUE(show_view("history", "!!document.querySelector('.shell.history-view .history-status')"));
  json row = wd_.script(
      "return [...document.querySelectorAll('.history-view tbody tr td')].map((c) => c.innerText.trim());");
  ASSERT_TRUE(row.is_array() && row.size() > 3) << row.dump();
  EXPECT_EQ(row[3], std::to_string(kPhotos)) << row.dump();
  ASSERT_TRUE(show_studio());
  ASSERT_TRUE(alive()) << file_text(code_file_);
  EXPECT_EQ(file_text(log_).find("CRITICAL"), std::string::npos) << "GLib reported a critical error";
  quit_from_tray();
}

// One preview asked for again and again, in bursts and one after another: every answer names the
// same picture of the window's image cache, which the page can show; an id the cache never gave
// is not found. Before, byte-identical answers of this kind freed a string of the web view twice.
TEST_F(PageLargeQueueEndToEndTest, OnePreviewAskedForTwoHundredTimes) {
  const std::string path = photos_ + "/camera/photo-000.png";
  json seen = wd_.async_script(
      "const path = " + json(path).dump() +
      ", urls = new Set(); let answers = 0;"
      "const ask = () => window.velmoraBridge.invoke('inspect_image', {path, maxEdge: 1400})"
      "  .then((d) => { answers++; urls.add(d.preview); });"
      "(async () => {"
      "  for (let round = 0; round < 10; round++) await Promise.all(Array.from({length: 10}, ask));"
      "  for (let i = 0; i < 100; i++) await ask();"
      "  const url = [...urls][0], picture = new Image();"
      "  picture.src = url;"
      "  await picture.decode();"
      "  const missing = await fetch(url.replace(/[0-9a-f]{32}$/, '0'.repeat(32))).then((r) => r.status);"
      "  done({answers, urls: [...urls], width: picture.naturalWidth, missing});"
      "})().catch((e) => done({error: String(e)}));");
  ASSERT_FALSE(seen.contains("error")) << seen.dump();
  EXPECT_EQ(seen["answers"], 200);
  ASSERT_EQ(seen["urls"].size(), 1u) << seen.dump();
  EXPECT_TRUE(seen["urls"][0].get<std::string>().starts_with("velmora://localhost/.image/")) << seen.dump();
  EXPECT_GT(seen["width"].get<int>(), 0);
  EXPECT_EQ(seen["missing"], 404);
  ASSERT_TRUE(show_settings());
  ASSERT_TRUE(show_studio());
  ASSERT_TRUE(alive()) << file_text(code_file_);
  quit_from_tray();
}

}  // namespace
