// End-to-end test of the window: velmora-shell-test under Xvfb, a private session bus and
// WebKitWebDriver. The test process itself plays the desktop's tray host (a status-notifier
// watcher) so that it can choose "Quit Velmora" from the tray menu.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
// X11 after gtest: its macros (None, Bool, Status) would break gtest's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

bool wait_until(const std::function<bool()>& ready, int timeout_ms, int step_ms = 50) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
  return ready();
}

// A child process; its output goes to `log`. With `fd3` the child's descriptor 3 is a pipe whose
// read end is returned in `fd3_read`.
struct Child {
  pid_t pid = -1;
  std::optional<int> status;

  static Child spawn(const std::vector<std::string>& args, const std::string& log, int* fd3_read = nullptr) {
    Child c;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int p[2] = {-1, -1};
    if (fd3_read != nullptr) {
      EXPECT_EQ(::pipe(p), 0);
      posix_spawn_file_actions_adddup2(&fa, p[1], 3);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawnp(&c.pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << args[0];
    if (fd3_read != nullptr) {
      ::close(p[1]);
      *fd3_read = p[0];
    }
    return c;
  }

  bool running() {
    if (status) return false;
    int s = 0;
    if (::waitpid(pid, &s, WNOHANG) == pid) status = s;
    return !status;
  }
  std::optional<int> wait_exit_code(int timeout_ms) {
    wait_until([&] { return !running(); }, timeout_ms);
    if (!status || !WIFEXITED(*status)) return std::nullopt;
    return WEXITSTATUS(*status);
  }
  void stop() {
    if (pid > 0 && running()) {
      ::kill(pid, SIGTERM);
      if (wait_exit_code(3000) == std::nullopt && running()) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
};

std::string read_line(int fd, int timeout_ms) {
  std::string out;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  while (Clock::now() < deadline) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return out;
      out += c;
    } else if (n == 0) {
      return out;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return out;
}

int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// WebDriver over HTTP on the loopback.
class WebDriver {
 public:
  explicit WebDriver(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {}

  std::optional<json> call(const std::string& method, const std::string& path, const json* body = nullptr,
                           long timeout_s = 20) {
    CURL* curl = curl_easy_init();
    std::string url = base_ + path, out, text = body ? body->dump() : "";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
          static_cast<std::string*>(u)->append(p, s * n);
          return s * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return std::nullopt;
    auto parsed = json::parse(out, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  }

  bool start(const std::string& binary, const std::vector<std::string>& args) {
    json caps = {{"capabilities",
                  {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
    auto r = call("POST", "/session", &caps, 40);
    if (!r || !(*r)["value"].contains("sessionId")) {
      last_error_ = r ? r->dump() : "no answer";
      return false;
    }
    session_ = "/session/" + (*r)["value"]["sessionId"].get<std::string>();
    return true;
  }

  json session(const std::string& method, const std::string& path, const json* body = nullptr) {
    auto r = call(method, session_ + path, body);
    return r ? (*r)["value"] : json("no answer");
  }
  // Runs an async script; `done` is the last argument.
  json async_script(const std::string& script) {
    json body = {{"script", "const done = arguments[arguments.length - 1];\n" + script},
                 {"args", json::array()}};
    return session("POST", "/execute/async", &body);
  }
  json script(const std::string& script) {
    json body = {{"script", script}, {"args", json::array()}};
    return session("POST", "/execute/sync", &body);
  }
  // invoke(cmd, args) from the page: {"ok": value} or {"err": text}.
  json invoke(const std::string& cmd, const json& args) {
    return async_script("window.velmoraBridge.invoke(" + json(cmd).dump() + ", " + args.dump() +
                        ").then((v) => done({ok: v}), (e) => done({err: e, type: typeof e}));");
  }
  const std::string& last_error() const { return last_error_; }

 private:
  std::string base_;
  std::string session_;
  std::string last_error_;
};

// What the desktop offers on the session bus: a status-notifier watcher (the tray host that the
// indicator registers with) and a notification server that records what it is asked to show.
struct ShownNotification {
  std::string title, body, sound;
};

class TrayHost {
 public:
  bool start(const std::string& address) {
    thread_ = std::thread([this, address] { run(address); });
    return wait_until([this] { return owned_.load() || failed_.load(); }, 5000) && owned_;
  }
  ~TrayHost() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
  }
  // The bus name and object path of the registered item, once there is one.
  std::optional<std::pair<std::string, std::string>> item() {
    std::lock_guard lock(mu_);
    return item_;
  }
  void forget_item() {
    std::lock_guard lock(mu_);
    item_.reset();
  }
  GDBusConnection* bus() { return bus_; }
  std::vector<ShownNotification> notifications() {
    std::lock_guard lock(mu_);
    return notifications_;
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface>"
      "<interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "</interface></node>";

  void run(std::string address) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_ == nullptr) {
      failed_ = true;
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
            GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
          auto* self = static_cast<TrayHost*>(data);
          if (g_strcmp0(method, "Notify") == 0) {
            const gchar *title = nullptr, *body = nullptr, *sound = nullptr;
            GVariant* hints = nullptr;
            g_variant_get(params, "(&su&s&s&s^a&s@a{sv}i)", nullptr, nullptr, nullptr, &title, &body, nullptr,
                          &hints, nullptr);
            g_variant_lookup(hints, "sound-name", "&s", &sound);
            {
              std::lock_guard lock(self->mu_);
              self->notifications_.push_back({title, body, sound ? sound : ""});
            }
            g_variant_unref(hints);
            g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
            return;
          }
          if (g_strcmp0(method, "GetCapabilities") == 0) {
            const gchar* caps[] = {"body", "sound", nullptr};
            g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
            return;
          }
          if (g_strcmp0(method, "GetServerInformation") == 0) {
            g_dbus_method_invocation_return_value(inv,
                                                  g_variant_new("(ssss)", "test", "velmora", "1", "1.2"));
            return;
          }
          if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
            std::lock_guard lock(self->mu_);
            self->item_ = std::make_pair(std::string(sender), path);
          }
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
            gpointer) -> GVariant* {
          if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
          if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", info->interfaces[1], &vtable,
                                      this, nullptr, nullptr);
    g_bus_own_name_on_connection(bus_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                 nullptr, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    g_bus_own_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<TrayHost*>(data)->owned_ = true; },
        +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<TrayHost*>(data)->failed_ = true; },
        this, nullptr);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::atomic<bool> owned_{false};
  std::atomic<bool> failed_{false};
  std::mutex mu_;
  std::optional<std::pair<std::string, std::string>> item_;
  std::vector<ShownNotification> notifications_;
};

// The id of the tray menu item with this label, from the indicator's exported menu.
std::optional<int> menu_item_id(GDBusConnection* bus, const std::string& name, const std::string& menu_path,
                                const std::string& label, std::vector<std::string>& labels) {
  GVariant* r =
      g_dbus_connection_call_sync(bus, name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(iias)", 0, -1, nullptr), G_VARIANT_TYPE("(u(ia{sv}av))"),
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r == nullptr) return std::nullopt;
  std::optional<int> found;
  std::function<void(GVariant*)> walk = [&](GVariant* node) {
    gint32 id;
    GVariant* props;
    GVariant* children;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) {
      labels.emplace_back(text);
      if (label == text) found = id;
    }
    GVariantIter it;
    g_variant_iter_init(&it, children);
    GVariant* child;
    while ((child = g_variant_iter_next_value(&it)) != nullptr) {
      GVariant* inner = g_variant_get_variant(child);
      walk(inner);
      g_variant_unref(inner);
      g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
  };
  GVariant* layout = g_variant_get_child_value(r, 1);
  walk(layout);
  g_variant_unref(layout);
  g_variant_unref(r);
  return found;
}

// The top-level X window with this title.
struct XWindow {
  Display* display = nullptr;
  Window window = 0;

  static XWindow find(Display* d, const std::string& title) {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned n = 0;
    XWindow found{d, 0};
    if (XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &n)) {
      for (unsigned i = 0; i < n; ++i) {
        char* name = nullptr;
        if (XFetchName(d, children[i], &name) && name != nullptr) {
          if (title == name) found.window = children[i];
          XFree(name);
        }
      }
      if (children) XFree(children);
    }
    return found;
  }
  XWindowAttributes attributes() const {
    XWindowAttributes a{};
    XGetWindowAttributes(display, window, &a);
    return a;
  }
  bool mapped() const { return attributes().map_state == IsViewable; }
  void send_close() const {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &ev);
    XFlush(display);
  }
};

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes what the X server shows of the window as a PNG file.
bool save_window_png(const XWindow& win, const std::string& path) {
  XWindowAttributes a = win.attributes();
  XImage* image = XGetImage(win.display, win.window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, a.width, a.height);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      guchar* out = pixels + y * stride + x * 3;
      out[0] = (p >> 16) & 0xff;
      out[1] = (p >> 8) & 0xff;
      out[2] = p & 0xff;
    }
  }
  XDestroyImage(image);
  bool ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return ok;
}

class WindowEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* sub : {"data", "cache", "config", "run", "services"})
      fs::create_directories(dir_ + "/" + sub);
    ::chmod((dir_ + "/run").c_str(), 0700);
    log_ = dir_ + "/processes.log";

    // A bus of our own that starts no desktop services (a portal would stall the start).
    std::ifstream conf_in("/usr/share/dbus-1/session.conf");
    std::stringstream conf;
    conf << conf_in.rdbuf();
    std::string text = conf.str();
    auto at = text.find("<standard_session_servicedirs");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, text.find('>', at) - at + 1, "<servicedir>" + dir_ + "/services</servicedir>");
    std::ofstream(dir_ + "/bus.conf") << text;

    setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
    setenv("APPDATA", (dir_ + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    std::ofstream(dir_ + "/config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << dir_ << "/downloads\"\n";
    setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    setenv("VELMORA_SHELL_TEST_MINIMIZE", "1", 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("WEBKIT_INSPECTOR_SERVER");

    int fd = -1;
    dbus_ = Child::spawn(
        {"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork", "--print-address=3"}, log_, &fd);
    std::string address = read_line(fd, 5000);
    ::close(fd);
    ASSERT_FALSE(address.empty()) << "dbus-daemon gave no address";
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    xvfb_ = Child::spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1200x24", "-nolisten", "tcp"},
                         log_, &fd);
    std::string display = read_line(fd, 10000);
    ::close(fd);
    ASSERT_FALSE(display.empty()) << "Xvfb gave no display";
    setenv("DISPLAY", (":" + display).c_str(), 1);
    x_ = XOpenDisplay(nullptr);
    ASSERT_NE(x_, nullptr);

    ASSERT_TRUE(tray_.start(address));

    port_ = free_port();
    driver_ = Child::spawn({"WebKitWebDriver", "--port=" + std::to_string(port_)}, log_);
    WebDriver probe(port_);
    ASSERT_TRUE(wait_until([&] { return probe.call("GET", "/status", nullptr, 2).has_value(); }, 10000, 100));
  }

  void TearDown() override {
    driver_.stop();
    if (x_ != nullptr) XCloseDisplay(x_);
    xvfb_.stop();
    dbus_.stop();
    if (HasFailure()) {
      std::ifstream in(log_);
      std::stringstream s;
      s << in.rdbuf();
      std::cerr << "---- process output ----\n" << s.str() << "\n";
    }
    fs::remove_all(dir_);
  }

  // Chooses the tray menu item with this label, as a tray host does on a click; `labels` gets
  // the labels of the whole menu.
  bool choose_tray_item(const std::string& label, std::vector<std::string>& labels) {
    if (!wait_until([&] { return tray_.item().has_value(); }, 5000)) {
      ADD_FAILURE() << "the tray icon never registered";
      return false;
    }
    auto [name, item_path] = *tray_.item();
    GVariant* menu = g_dbus_connection_call_sync(
        tray_.bus(), name.c_str(), item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (menu == nullptr) return false;
    GVariant* inner = nullptr;
    g_variant_get(menu, "(v)", &inner);
    std::string menu_path = g_variant_get_string(inner, nullptr);
    g_variant_unref(inner);
    g_variant_unref(menu);
    auto id = menu_item_id(tray_.bus(), name, menu_path, label, labels);
    if (!id) return false;
    GVariant* clicked = g_dbus_connection_call_sync(
        tray_.bus(), name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    if (clicked != nullptr) g_variant_unref(clicked);
    return clicked != nullptr;
  }

  std::string dir_, log_;
  Child dbus_, xvfb_, driver_;
  Display* x_ = nullptr;
  TrayHost tray_;
  int port_ = 0;
};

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

  // Closing with minimizeToTray hides the window; a second launch shows it again and ends with 0.
  win.send_close();
  ASSERT_TRUE(wait_until([&] { return !win.mapped(); }, 3000));
  Child second = Child::spawn({exe, "--some", "argument"}, log_);
  EXPECT_EQ(second.wait_exit_code(15000), 0);
  EXPECT_TRUE(wait_until([&] { return win.mapped(); }, 5000));
  EXPECT_FALSE(fs::exists(code_file)) << "the first instance must still run";

  // Hidden again, the tray's "show" brings it back.
  win.send_close();
  ASSERT_TRUE(wait_until([&] { return !win.mapped(); }, 3000));
  std::vector<std::string> show_labels;
  ASSERT_TRUE(choose_tray_item("Velmora", show_labels));
  EXPECT_TRUE(wait_until([&] { return win.mapped(); }, 5000));

  // The tray's "quit" ends the first instance with 0.
  std::vector<std::string> labels;
  ASSERT_TRUE(choose_tray_item("Quit Velmora", labels));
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
    std::vector<std::string> labels;
    EXPECT_TRUE(choose_tray_item("Quit Velmora", labels));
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
    EXPECT_TRUE(choose_tray_item("Quit Velmora", labels));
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

}  // namespace
