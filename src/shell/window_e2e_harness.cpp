#include "src/shell/window_e2e_harness.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <tuple>

// Spawned children receive this environment as it stands at the moment of the spawn, so a variable
// must be set before the child that needs it is started.
extern char** environ;

namespace velmora::shell::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads one line from a pipe and returns it without its newline. At the deadline or at end of file
// it returns whatever has arrived, so an empty result tells the caller that the child reported
// nothing. Non-blocking mode keeps the deadline valid while the child is silent.
std::string read_line(int fd, int timeout_ms) {
  std::string out;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  while (Clock::now() < deadline) {
    // Reading one byte at a time leaves everything after the newline in the pipe.
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return out;
      out += c;
    } else if (n == 0) {
      // Zero bytes means end of file: no writer holds the pipe any more, so waiting longer would
      // bring nothing.
      return out;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return out;
}

// The id of the tray menu item with this label, from the indicator's exported menu.
std::optional<int> menu_item_id(GDBusConnection* bus, const std::string& name, const std::string& menu_path,
                                const std::string& label, std::vector<std::string>& labels) {
  // Parent 0 is the root of the menu, depth -1 asks for the whole tree, and the null name list
  // becomes an empty array, which asks for every property. The reply holds a revision number
  // followed by the root node.
  GVariant* r =
      g_dbus_connection_call_sync(bus, name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(iias)", 0, -1, nullptr), G_VARIANT_TYPE("(u(ia{sv}av))"),
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r == nullptr) return std::nullopt;
  std::optional<int> found;
  // Visits a node and then its children, depth first. The walk does not stop at a match, so labels
  // receives the text of the whole menu, and if two entries share the label the later one gives
  // the id.
  std::function<void(GVariant*)> walk = [&](GVariant* node) {
    gint32 id;
    GVariant* props;
    GVariant* children;
    // The @ formats hand over new references, which are released at the end of each visit. The
    // label text is borrowed from props, so it is used before that release.
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    const gchar* text = nullptr;
    // An entry without a label, such as a separator, is passed over, but its children are still
    // visited.
    if (g_variant_lookup(props, "label", "&s", &text)) {
      labels.emplace_back(text);
      if (label == text) found = id;
    }
    GVariantIter it;
    g_variant_iter_init(&it, children);
    GVariant* child;
    while ((child = g_variant_iter_next_value(&it)) != nullptr) {
      // Each child arrives boxed in a variant, as the array type av says; it must be unboxed
      // before it can be read as a node.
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

// Describes the two interfaces that TrayHost serves. Their order matters: serve() registers them
// by index, the watcher as 0 and the notifications as 1. The argument types must agree with the
// format strings used in the method handler.
constexpr const char* kTrayHostXml =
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

}  // namespace

// Polls on the caller's thread until the condition holds or the time is up. A running call of
// ready is not interrupted, so a slow condition can stretch the wait beyond timeout_ms.
bool wait_until(const std::function<bool()>& ready, int timeout_ms, int step_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
  // One last look after the deadline counts a condition that came true during the final sleep, and
  // checks at least once even with a timeout of 0.
  return ready();
}

// A file that cannot be opened reads as empty text, the same as an empty file.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Binding to port 0 lets the kernel pick an unused loopback port, and getsockname reads back which
// one. The socket is closed before returning, so that another process can bind the port.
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

// Tells whether something accepts TCP connections on this loopback port. The connection is closed
// at once, without sending anything; the close-on-exec flag keeps the socket out of programs
// started meanwhile.
bool port_answers(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool answered = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return answered;
}

// Starts a program found through PATH, with empty input and with output and errors both going to
// the log. If fd3_read is given, the child's descriptor 3 becomes the write end of a pipe and the
// caller owns the read end, which it must close. A failed start is recorded as a test failure.
Child Child::spawn(const std::vector<std::string>& args, const std::string& log, int* fd3_read) {
  Child c;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Append mode lets several children share one log without overwriting each other's output.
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
  // The parent gives up its copy of the write end; while it held one, the reader would not see end
  // of file when the child exits.
  if (fd3_read != nullptr) {
    ::close(p[1]);
    *fd3_read = p[0];
  }
  return c;
}

// Checks without blocking and reaps the child once it has ended. The wait status is kept because a
// process can be reaped just once; later calls answer from the stored value and do not ask about a
// pid that may since belong to another process.
bool Child::running() {
  if (status) return false;
  int s = 0;
  if (::waitpid(pid, &s, WNOHANG) == pid) status = s;
  return !status;
}

// Gives the exit code only for a normal exit. No value means either that the child still runs
// after the timeout or that a signal ended it; running() tells the two apart.
std::optional<int> Child::wait_exit_code(int timeout_ms) {
  wait_until([&] { return !running(); }, timeout_ms);
  if (!status || !WIFEXITED(*status)) return std::nullopt;
  return WEXITSTATUS(*status);
}

// Asks the child to end, waits up to 3 seconds, and then kills it. A child that was not started or
// has already been reaped is left alone.
void Child::stop() {
  if (pid > 0 && running()) {
    ::kill(pid, SIGTERM);
    // A child ended by SIGTERM itself also yields no exit code, so running() is asked as well
    // before resorting to SIGKILL.
    if (wait_exit_code(3000) == std::nullopt && running()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

// Sends one HTTP request and returns the JSON reply. A transport error, a timeout or a reply that
// is not JSON gives no value. An HTTP error status does not count as a failure here, so a
// WebDriver error object reaches the caller as ordinary JSON.
std::optional<json> WebDriver::call(const std::string& method, const std::string& path, const json* body,
                                    long timeout_s) {
  CURL* curl = curl_easy_init();
  std::string url = base_ + path, out, text = body ? body->dump() : "";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
  // Bypasses any proxy set in the environment.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
  // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
  // needs. Returning the full byte count tells curl to go on; a smaller count would abort the
  // transfer.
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
  // With exceptions switched off, bad input comes back as a discarded value, checked next, instead
  // of a throw.
  auto parsed = json::parse(out, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// Opens the session that later calls work in, having the driver launch the given program with its
// arguments. The limit of 40 seconds leaves time for that launch. On failure the driver's reply,
// or "no answer", is kept in last_error_.
bool WebDriver::start(const std::string& binary, const std::vector<std::string>& args) {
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

// Sends a request below the current session and unwraps its "value" member, so start() must have
// succeeded first. With no reply the result is the string "no answer", which a caller comparing
// values will see as a mismatch.
json WebDriver::session(const std::string& method, const std::string& path, const json* body) {
  auto r = call(method, session_ + path, body);
  return r ? (*r)["value"] : json("no answer");
}

// WebDriver passes its completion callback as the last argument of an asynchronous script. The
// added first line names it done, and the script must call done(result) to finish.
json WebDriver::async_script(const std::string& script) {
  json body = {{"script", "const done = arguments[arguments.length - 1];\n" + script},
               {"args", json::array()}};
  return session("POST", "/execute/async", &body);
}

json WebDriver::script(const std::string& script) {
  json body = {{"script", script}, {"args", json::array()}};
  return session("POST", "/execute/sync", &body);
}

// Both the name and the arguments are inserted as JSON text, which also reads as a JavaScript
// literal, so quotes in them stay escaped. A resolved call returns {ok: value}; a rejected one
// returns {err: error, type: ...}, where type shows, for example, whether the error was a string
// or an object.
json WebDriver::invoke(const std::string& cmd, const json& args) {
  return async_script("window.velmoraBridge.invoke(" + json(cmd).dump() + ", " + args.dump() +
                      ").then((v) => done({ok: v}), (e) => done({err: e, type: typeof e}));");
}

bool TrayHost::start(const std::string& address) {
  return service_.start(address, "org.kde.StatusNotifierWatcher",
                        [this](GDBusConnection* bus) { serve(bus); });
}

// Returns a copy of the last registered item, bus name first and object path second, or no value
// if none has registered. The mutex covers item_ and notifications_, which the D-Bus handlers
// write.
std::optional<std::pair<std::string, std::string>> TrayHost::item() {
  std::lock_guard lock(mu_);
  return item_;
}

// Clears the remembered item, so that a later wait for item() is met by a new registration and not
// by the old one.
void TrayHost::forget_item() {
  std::lock_guard lock(mu_);
  item_.reset();
}

std::vector<ShownNotification> TrayHost::notifications() {
  std::lock_guard lock(mu_);
  return notifications_;
}

void TrayHost::serve(GDBusConnection* bus) {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kTrayHostXml, nullptr);
  // One table of handlers serves both interfaces and tells calls apart by method name. It is
  // static and holds no state; the TrayHost comes in through the user data given at registration.
  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
          GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
        auto* self = static_cast<TrayHost*>(data);
        if (g_strcmp0(method, "Notify") == 0) {
          const gchar *icon = nullptr, *title = nullptr, *body = nullptr, *sound = nullptr;
          GVariant* hints = nullptr;
          // The strings are borrowed from params and are copied into the record below while the
          // call is still being handled. Null places skip the arguments that are not recorded:
          // application name, replaced id, actions and timeout.
          g_variant_get(params, "(&su&s&s&s^a&s@a{sv}i)", nullptr, nullptr, &icon, &title, &body, nullptr,
                        &hints, nullptr);
          g_variant_lookup(hints, "sound-name", "&s", &sound);
          {
            std::lock_guard lock(self->mu_);
            self->notifications_.push_back({title, body, sound ? sound : "", icon});
          }
          g_variant_unref(hints);
          // Every notification is answered with the id 1.
          g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
          return;
        }
        if (g_strcmp0(method, "GetCapabilities") == 0) {
          const gchar* caps[] = {"body", "sound", nullptr};
          g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
          return;
        }
        if (g_strcmp0(method, "GetServerInformation") == 0) {
          g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "test", "velmora", "1", "1.2"));
          return;
        }
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
          const gchar* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          // An item may register with an object path or with a bus name. A path is kept as given,
          // while a name means the standard path. So "/a/b" sent by :1.7 is stored as (":1.7",
          // "/a/b"), and "some.name" as (":1.7", "/StatusNotifierItem").
          std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
          std::lock_guard lock(self->mu_);
          self->item_ = std::make_pair(std::string(sender), path);
        }
        // The empty reply completes the registration and also answers the methods without a result
        // that have no branch above; without a reply the caller would wait until its timeout.
        g_dbus_method_invocation_return_value(inv, nullptr);
      },
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
          gpointer) -> GVariant* {
        // Reports a tray host as present, so that a program asking the watcher finds a place for
        // its icon.
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
      },
      nullptr,
      {}};
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                    nullptr, nullptr);
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[1], &vtable, this,
                                    nullptr, nullptr);
  g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                               nullptr, nullptr, nullptr);
  // Each registration holds its own reference to its interface description, so the parsed node can
  // be released here.
  g_dbus_node_info_unref(info);
}

// Looks through the direct children of the root window, which is where top-level windows sit when
// no window manager puts frames around them. If several carry the title, the last one in stacking
// order wins; if none does, the returned window is 0.
XWindow XWindow::find(Display* d, const std::string& title) {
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

XWindowAttributes XWindow::attributes() const {
  // Zeroed first, so a window that has vanished reads as 0 × 0 and unmapped when the query fails.
  XWindowAttributes a{};
  XGetWindowAttributes(display, window, &a);
  return a;
}

bool XWindow::mapped() const {
  return attributes().map_state == IsViewable;
}

// Sends the message a window manager sends when the user clicks the close button. It is a request
// that the program may answer by closing or by hiding, and the window is not destroyed from here.
void XWindow::send_close() const {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &ev);
  // Xlib only queues the event; the flush sends it to the server now.
  XFlush(display);
}

// Returns the colours row by row as 0xRRGGBB, so the pixel at (x, y) has the index y * width + x.
// The result is empty if the window has no size or its image cannot be read.
std::vector<unsigned long> window_pixels(const XWindow& win) {
  XWindowAttributes a = win.attributes();
  if (a.width <= 0 || a.height <= 0) return {};
  XImage* image = XGetImage(win.display, win.window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (image == nullptr) return {};
  std::vector<unsigned long> pixels;
  pixels.reserve(static_cast<std::size_t>(a.width) * a.height);
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) pixels.push_back(XGetPixel(image, x, y) & 0xffffff);
  XDestroyImage(image);
  return pixels;
}

std::vector<std::pair<long, long>> window_icon_sizes(const XWindow& win) {
  std::vector<std::pair<long, long>> sizes;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(win.display, win.window, XInternAtom(win.display, "_NET_WM_ICON", False), 0,
                         1L << 24, False, XA_CARDINAL, &type, &format, &count, &after, &data) != Success ||
      data == nullptr)
    return sizes;
  // Xlib delivers 32-bit property items as an array of long, even where a long has 64 bits.
  const auto* values = reinterpret_cast<const long*>(data);
  for (unsigned long at = 0; at + 2 <= count;) {
    const long w = values[at], h = values[at + 1];
    sizes.emplace_back(w, h);
    // Each icon is a width, a height and then width * height pixels. With a 16 × 16 icon followed
    // by a 32 × 32 one, the second starts at 2 + 256 = 258 and the list ends at 258 + 2 + 1024 =
    // 1284.
    at += 2 + static_cast<unsigned long>(w * h);
  }
  XFree(data);
  return sizes;
}

// Reads a property of type UTF8_STRING. One that is missing or has another type gives an empty
// string. The count is in bytes because such text has 8-bit items.
std::string window_text_property(const XWindow& win, const std::string& name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(win.display, win.window, XInternAtom(win.display, name.c_str(), False), 0, 1L << 16,
                         False, XInternAtom(win.display, "UTF8_STRING", False), &type, &format, &count,
                         &after, &data) != Success ||
      data == nullptr)
    return {};
  std::string out(reinterpret_cast<const char*>(data), count);
  XFree(data);
  return out;
}

// Returns the instance name and then the class name from WM_CLASS, or two empty strings if the
// window has none.
std::pair<std::string, std::string> window_class(const XWindow& win) {
  XClassHint hint{};
  if (XGetClassHint(win.display, win.window, &hint) == 0) return {};
  std::pair<std::string, std::string> out{hint.res_name != nullptr ? hint.res_name : "",
                                          hint.res_class != nullptr ? hint.res_class : ""};
  XFree(hint.res_name);
  XFree(hint.res_class);
  return out;
}

// Takes a point inside the window and translates it, because XTest moves the pointer in root
// coordinates: (10, 20) in a window at (100, 50) becomes (110, 70). The sync makes sure the server
// has handled the move before the next step.
void move_pointer(const XWindow& win, int x, int y) {
  int root_x = 0, root_y = 0;
  Window child = 0;
  XTranslateCoordinates(win.display, win.window, DefaultRootWindow(win.display), x, y, &root_x, &root_y,
                        &child);
  XTestFakeMotionEvent(win.display, -1, root_x, root_y, CurrentTime);
  XSync(win.display, False);
}

// Presses and releases the left button wherever the pointer stands, so move_pointer comes first.
void click_pointer(Display* display) {
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
}

namespace {

// One key down or up.
void key_event(Display* display, KeySym symbol, bool down) {
  const KeyCode code = XKeysymToKeycode(display, symbol);
  EXPECT_NE(code, 0) << "no key for " << XKeysymToString(symbol);
  XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
}

}  // namespace

// Takes X key symbol names joined by "+". For "Control_L+q" it presses Control_L, then q, and
// releases q, then Control_L, so the modifier is held during the whole stroke. The plus key itself
// has to be written as "plus".
void press_keys(Display* display, const std::string& chord) {
  std::vector<KeySym> keys;
  std::stringstream names(chord);
  for (std::string name; std::getline(names, name, '+');) {
    const KeySym symbol = XStringToKeysym(name.c_str());
    EXPECT_NE(symbol, static_cast<KeySym>(NoSymbol)) << name;
    keys.push_back(symbol);
  }
  for (KeySym key : keys) key_event(display, key, true);
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) key_event(display, *key, false);
  XSync(display, False);
}

void type_text(Display* display, const std::string& text) {
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  for (char c : text) {
    // Printable ASCII characters are their own key symbols.
    const KeySym symbol = static_cast<unsigned char>(c);
    const KeyCode code = XKeysymToKeycode(display, symbol);
    EXPECT_NE(code, 0) << "no key for " << c;
    int per_code = 0;
    KeySym* levels = XGetKeyboardMapping(display, code, 1, &per_code);
    // The first level is what the key gives without Shift. For "a" it equals the wanted symbol and
    // no Shift is sent; for "A" the same key's first level is "a", so Shift is held around the
    // stroke.
    const bool shifted = per_code > 0 && levels[0] != symbol;
    XFree(levels);
    if (shifted) XTestFakeKeyEvent(display, shift, True, CurrentTime);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(display, shift, False, CurrentTime);
  }
  XSync(display, False);
}

// Raises the window and gives it the keyboard focus directly, then waits up to 5 seconds for the
// server to name it as the focused window. Call it before sending keys, since they go to whichever
// window has the focus.
bool focus_window(const XWindow& win) {
  XRaiseWindow(win.display, win.window);
  XSetInputFocus(win.display, win.window, RevertToParent, CurrentTime);
  XSync(win.display, False);
  return wait_until(
      [&] {
        Window focused = 0;
        int revert = 0;
        XGetInputFocus(win.display, &focused, &revert);
        return focused == win.window;
      },
      5000);
}

// Finds further top-level windows on the screen, such as menus or dialogs, leaving out the given
// one. A window that disappears during the search is skipped.
std::vector<Window> other_mapped_windows(Display* display, Window except) {
  std::vector<Window> found;
  Window root_return, parent;
  Window* children = nullptr;
  unsigned n = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &n)) {
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a{};
      if (children[i] == except || !XGetWindowAttributes(display, children[i], &a)) continue;
      // GTK keeps a mapped 1 × 1 window of its own off the screen (for selections): not shown.
      if (a.map_state == IsViewable && a.x + a.width > 0 && a.y + a.height > 0 && a.width * a.height > 1)
        found.push_back(children[i]);
    }
    if (children) XFree(children);
  }
  return found;
}

bool save_window_png(const XWindow& win, const std::string& path) {
  const int width = win.attributes().width;
  std::vector<unsigned long> pixels = window_pixels(win);
  if (pixels.empty()) return false;
  // Derived from the pixel count: 480000 pixels at a width of 800 make 600 rows. An empty capture
  // has already returned, before this division.
  const int height = static_cast<int>(pixels.size() / width);
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  guchar* out = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned long p = pixels[static_cast<std::size_t>(y) * width + x];
      // A row in the pixbuf may be padded beyond width * 3 bytes, so rows are stepped by the
      // stride. The packed colour is then split into bytes: 0x336699 becomes 0x33, 0x66, 0x99.
      guchar* o = out + y * stride + x * 3;
      o[0] = (p >> 16) & 0xff;
      o[1] = (p >> 8) & 0xff;
      o[2] = p & 0xff;
    }
  }
  bool ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return ok;
}
void WindowFixture::SetUp() {
#if !VELMORA_AUTOMATION_BUILT
  if (drives_with_webdriver()) GTEST_SKIP() << "WebDriver needs a build with -DVELMORA_AUTOMATION=ON";
#endif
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
  // Replaces the whole tag, from its opening bracket through the closing one, with a folder of the
  // test's own.
  text.replace(at, text.find('>', at) - at + 1, "<servicedir>" + dir_ + "/services</servicedir>");
  std::ofstream(dir_ + "/bus.conf") << text;

  // These settings come before any helper is started, because children copy the environment at
  // their spawn. They point data, cache, configuration and runtime folders into the test's
  // directory.
  setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
  setenv("APPDATA", (dir_ + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  std::ofstream(dir_ + "/config/user-dirs.dirs") << user_dirs();
  setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  setenv("VELMORA_SHELL_TEST_MINIMIZE", "1", 1);
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("WEBKIT_INSPECTOR_SERVER");

  int fd = -1;
  // The daemon prints its address on descriptor 3, the pipe that spawn sets up, so reading the
  // line also waits until the bus has an address to offer.
  dbus_ = Child::spawn(
      {"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork", "--print-address=3"}, log_, &fd);
  std::string address = read_line(fd, 5000);
  ::close(fd);
  ASSERT_FALSE(address.empty()) << "dbus-daemon gave no address";
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  bus_address_ = address;

  // With -displayfd the server picks a free display number itself and writes it to descriptor 3,
  // so no fixed number has to be agreed. A reply of "99" becomes DISPLAY=":99".
  xvfb_ = Child::spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1200x24", "-nolisten", "tcp"}, log_,
                       &fd);
  std::string display = read_line(fd, 10000);
  ::close(fd);
  ASSERT_FALSE(display.empty()) << "Xvfb gave no display";
  setenv("DISPLAY", (":" + display).c_str(), 1);
  x_ = XOpenDisplay(nullptr);
  ASSERT_NE(x_, nullptr);
  // A window of a program under test may go away between two questions about it (a closed dialog,
  // a program that ends): it then reads as unmapped, instead of Xlib ending the test.
  XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });

  // The tray host starts before any program under test, so the program finds a host at its own
  // start. A fixture may decline it to test running without a tray.
  if (starts_tray_host()) {
    ASSERT_TRUE(tray_.start(address));
  }

  port_ = free_port();
  driver_ = Child::spawn({"WebKitWebDriver", "--port=" + std::to_string(port_)}, log_);
  WebDriver probe(port_);
  // The driver needs a moment before it listens; any JSON reply to /status shows that it does.
  // Each try is limited to 2 seconds within the 10 second wait.
  ASSERT_TRUE(wait_until([&] { return probe.call("GET", "/status", nullptr, 2).has_value(); }, 10000, 100));
}

std::string WindowFixture::user_dirs() const {
  return "XDG_DOWNLOAD_DIR=\"" + dir_ + "/downloads\"\n";
}

// Runs even if SetUp stopped halfway, hence the null check. The driver ends while its display and
// bus still exist, and our X connection closes before Xvfb stops, because Xlib ends the whole
// process when its server goes away.
void WindowFixture::TearDown() {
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
}

// Asks the registered tray item for one property, waiting up to 5 seconds for the item to appear.
// No value means that no item came, that the call failed, or that the property is not a string.
std::optional<std::string> WindowFixture::tray_text_property(const std::string& property) {
  if (!wait_until([&] { return tray_.item().has_value(); }, 5000)) return std::nullopt;
  auto [name, item_path] = *tray_.item();
  GVariant* got = g_dbus_connection_call_sync(
      tray_.bus(), name.c_str(), item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", property.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (got == nullptr) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(got, "(v)", &inner);
  std::optional<std::string> text;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)) text = g_variant_get_string(inner, nullptr);
  g_variant_unref(inner);
  g_variant_unref(got);
  return text;
}

// Clicks a tray menu entry by its label. On return labels holds the entries seen in the last
// successful menu read, so a test can report what was there when the label was not found.
bool WindowFixture::choose_tray_item(const std::string& label, std::vector<std::string>& labels) {
  if (!wait_until([&] { return tray_.item().has_value(); }, 5000)) {
    ADD_FAILURE() << "the tray icon never registered";
    return false;
  }
  // The item registers before its menu is exported and filled: look until the entry is there. The
  // item is read anew each time: a program that restarted registers a new one, maybe only now.
  std::string name, item_path, menu_path;
  std::optional<int> id;
  wait_until(
      [&] {
        std::tie(name, item_path) = *tray_.item();
        GVariant* menu = g_dbus_connection_call_sync(
            tray_.bus(), name.c_str(), item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (menu == nullptr) return false;
        GVariant* inner = nullptr;
        g_variant_get(menu, "(v)", &inner);
        menu_path = g_variant_get_string(inner, nullptr);
        g_variant_unref(inner);
        g_variant_unref(menu);
        // Cleared at each look, so the list does not pile up entries from earlier tries.
        labels.clear();
        id = menu_item_id(tray_.bus(), name, menu_path, label, labels);
        return id.has_value();
      },
      // A loaded machine can take several seconds to export a new program's menu.
      15000, 100);
  if (!id) return false;
  // Sends the event a tray host sends when the user picks an entry. A true result means the
  // program answered the call; effects of the click may still follow, so the test has to wait for
  // them.
  GVariant* clicked = g_dbus_connection_call_sync(
      tray_.bus(), name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, nullptr);
  if (clicked != nullptr) g_variant_unref(clicked);
  return clicked != nullptr;
}

}  // namespace velmora::shell::e2e
