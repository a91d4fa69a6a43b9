#include "src/shell/window_app.h"

#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <optional>
#include <utility>

#include "core/log/log.h"
#include "core/platform/heap.h"
#include "core/platform/os_error.h"
#include "src/shell/app_icon.h"
#include "src/shell/asset_server.h"
#include "src/shell/automation.h"
#include "src/shell/bridge_call.h"
#include "src/shell/bridge_script.h"
#include "src/shell/desktop_gtk.h"
#include "src/shell/drop_paths.h"
#include "src/shell/gtk_start.h"
#include "src/shell/image_cache.h"
#include "src/shell/main_thread.h"
#include "src/shell/page_background.h"
#include "src/shell/shell_state.h"
#include "src/shell/x11_icon.h"

namespace velmora::shell {
namespace {

constexpr std::string_view kLogTarget = "velmora::shell";
constexpr const char* kScheme = "velmora";
constexpr const char* kDmabufOff = "WEBKIT_DISABLE_DMABUF_RENDERER";
constexpr int kExitFailedStart = 101;
// How long the first frame may wait for the desktop portal's colour scheme, from when it was asked:
// a running portal answers within milliseconds, one still being started is not waited for.
constexpr gint64 kPortalWaitUs = 500 * 1000;

// ---- application context, built on its own thread with an 8 MiB stack ----------------------

struct AppContext {
  const AppConfig* config = nullptr;
  PermissionTable permissions;
  const PageAssets* assets = nullptr;
};

struct ContextJob {
  AppContext context;
  bool failed = false;
};

std::expected<AppContext, int> build_app_context_on_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<ContextJob*>(data);
        try {
          j->context.config = &app_config();
          j->context.permissions = build_permission_table(j->context.config->siteHost);
          j->context.assets = &embedded_page_assets();
        } catch (...) {
          j->failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n",
                 platform::os_error_text(rc).c_str());
    return std::unexpected(kExitFailedStart);
  }
  pthread_join(thread, nullptr);
  if (job.failed) {
    std::fprintf(stderr, "the generated application context panicked during its creation\n");
    return std::unexpected(kExitFailedStart);
  }
  return std::move(job.context);
}

std::string random_token() {
  guint32 words[4];
  for (auto& w : words) w = g_random_int();
  char buf[33];
  std::snprintf(buf, sizeof buf, "%08x%08x%08x%08x", words[0], words[1], words[2], words[3]);
  return buf;
}

// ---- window state ------------------------------------------------------------------------------

WindowState capture_state(Shell& shell) {
  WindowState s = shell.normal;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(shell.window));
  GdkWindowState flags = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState(0);
  s.maximized = (flags & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  s.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  s.visible = gtk_widget_get_visible(GTK_WIDGET(shell.window));
  s.decorated = gtk_window_get_decorated(shell.window);
  return s;
}

void save_window_state(Shell& shell) {
  if (!shell.keepWindowState || shell.window == nullptr) return;
  auto states = read_window_states(shell.stateFolder);
  WindowStates all = states ? std::move(*states) : WindowStates{};
  all[shell.config->window.label] = capture_state(shell);
  if (auto w = write_window_states(shell.stateFolder, all); !w) {
    log::write(log::Level::Warn, kLogTarget, "cannot save the window state: " + w.error());
  }
}

bool on_some_monitor(int x, int y, int width) {
  GdkDisplay* display = gdk_display_get_default();
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkRectangle r;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
    int px = x + width / 2, py = y + 16;  // the middle of the title bar must be reachable
    if (px >= r.x && px < r.x + r.width && py >= r.y && py < r.y + r.height) return true;
  }
  return false;
}

void restore_window_state(Shell& shell) {
  auto states = read_window_states(shell.stateFolder);
  if (!states) {
    log::write(log::Level::Warn, kLogTarget, "ignoring the window state: " + states.error());
    return;
  }
  auto it = states->find(shell.config->window.label);
  if (it == states->end()) return;
  const WindowConfig& wc = shell.config->window;
  WindowState s = clamp_window_state(it->second, wc.minWidth, wc.minHeight);
  gtk_window_resize(shell.window, s.width, s.height);
  shell.normal.width = s.width;
  shell.normal.height = s.height;
  if (on_some_monitor(s.x, s.y, s.width)) {
    gtk_window_move(shell.window, s.x, s.y);
    shell.normal.x = s.x;
    shell.normal.y = s.y;
  }
  gtk_window_set_decorated(shell.window, s.decorated);
  if (s.maximized) gtk_window_maximize(shell.window);
  if (s.fullscreen) gtk_window_fullscreen(shell.window);
  // A window saved hidden still opens shown: a start that shows nothing would look like a failure.
}

// ---- close, tray, second instance ------------------------------------------------------------

void handle_close_request(Shell& shell) {
  save_window_state(shell);
  // Hidden only where the tray can bring it back; without a tray host the close is a close.
  if (shell.hooks.minimize_to_tray && shell.hooks.minimize_to_tray() && shell.tray && shell.tray->shown()) {
    gtk_widget_hide(GTK_WIDGET(shell.window));
    return;
  }
  request_exit(shell, 0);
}

void handle_tray_menu(Shell& shell, std::string_view id) {
  if (id == "show") {
    present_main_window(shell);
  } else if (id == "quit") {
    request_exit(shell, 0);
  }
}

// ---- the page: custom scheme, navigation, bridge ------------------------------------------------

// Finishes a request of the program's scheme with a body of bytes; main loop only.
void finish_with_body(WebKitURISchemeRequest* request, guint status, std::shared_ptr<const std::string> body,
                      const char* type,
                      std::initializer_list<std::pair<const char*, const char*>> headers = {}) {
  auto* holder = new std::shared_ptr<const std::string>(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      (*holder)->data(), (*holder)->size(),
      [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, soup_status_get_phrase(status));
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* fields = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(fields, "Content-Type", type);
  for (const auto& [name, value] : headers) soup_message_headers_append(fields, name, value);
  webkit_uri_scheme_response_set_http_headers(response, fields);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_with_body(WebKitURISchemeRequest* request, guint status, std::string body, const char* type,
                      std::initializer_list<std::pair<const char*, const char*>> headers = {}) {
  finish_with_body(request, status, std::make_shared<const std::string>(std::move(body)), type, headers);
}

void finish_not_found(WebKitURISchemeRequest* request, const std::string& why) {
  GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", why.c_str());
  webkit_uri_scheme_request_finish_error(request, e);
  g_error_free(e);
}

// The request's body, up to a limit far above any call of the page.
std::optional<std::string> read_request_body(WebKitURISchemeRequest* request) {
  constexpr std::size_t kMaxBody = 256u << 20;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  std::string body;
  if (stream == nullptr) return body;
  char chunk[64 * 1024];
  for (;;) {
    gssize n = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr);
    if (n < 0 || body.size() + static_cast<std::size_t>(n) > kMaxBody) {
      g_object_unref(stream);
      return std::nullopt;
    }
    if (n == 0) break;
    body.append(chunk, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

void serve_bridge_call(Shell& shell, WebKitURISchemeRequest* request);
void serve_dropped_image(Shell& shell, WebKitURISchemeRequest* request, std::string_view id);

void serve_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!g_str_has_prefix(uri, (shell.pageOrigin + "/").c_str())) {
    finish_not_found(request, std::string("unknown origin: ") + uri);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (path != nullptr && path == kBridgePath) {
    if (method == nullptr || std::strcmp(method, "POST") != 0) {
      finish_with_body(request, 405, "", "text/plain", {{"Allow", "POST"}});
      return;
    }
    serve_bridge_call(shell, request);
    return;
  }
  if (path != nullptr && std::string_view(path).starts_with(kImagePath)) {
    // Only an id of the cache: nothing the page names here reaches the file system.
    auto image = method != nullptr && std::strcmp(method, "GET") == 0
                     ? shell.images.get(std::string_view(path).substr(kImagePath.size()))
                     : std::nullopt;
    if (!image) {
      if (method != nullptr && std::strcmp(method, "GET") == 0) {
        serve_dropped_image(shell, request, std::string_view(path).substr(kImagePath.size()));
      } else {
        finish_with_body(request, 404, "", "text/plain", {{"Cache-Control", "no-store"}});
      }
      return;
    }
    // An id names its bytes for good, so the web view may keep them as long as it likes.
    finish_with_body(request, 200, image->bytes, image->contentType.c_str(),
                     {{"Cache-Control", "private, max-age=31536000, immutable"}});
    return;
  }
  auto reply = serve_page_asset(*shell.assets, path != nullptr ? path : "/", shell.config->csp);
  if (!reply) {
    finish_not_found(request, reply.error());
    return;
  }
  if (reply->csp) {
    finish_with_body(request, 200, std::move(reply->body), reply->contentType.c_str(),
                     {{"Content-Security-Policy", reply->csp->c_str()}});
  } else {
    finish_with_body(request, 200, std::move(reply->body), reply->contentType.c_str());
  }
}

bool is_local_uri(const Shell& shell, const char* uri) {
  return uri != nullptr && g_str_has_prefix(uri, (shell.pageOrigin + "/").c_str());
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_local_uri(shell, uri) ||
       (uri != nullptr && g_str_has_prefix(uri, ("blob:" + shell.pageOrigin + "/").c_str())))) {
    // Our own documents, and the page's own blobs (its exported files arrive as downloads of them).
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION &&
      webkit_navigation_action_is_user_gesture(action) && uri != nullptr) {
    // A link the user opened in a new window goes to the system, within the opener's scope.
    std::string_view u = uri;
    if (u.starts_with("http:") || u.starts_with("https:") || u.starts_with("mailto:") ||
        u.starts_with("tel:")) {
      auto entry =
          check_command(shell.permissions, "plugin:opener|open_url", {shell.config->window.label, true});
      if (entry && (*entry)->scopeId) {
        auto allowed = check_open_url(shell.permissions.scopes[*(*entry)->scopeId], u);
        if (allowed) {
          (void)shell.desktop.open_url(u);
        } else {
          log::write(log::Level::Debug, kLogTarget, allowed.error());
        }
      }
    }
  }
  log::write(log::Level::Debug, kLogTarget, std::string("navigation refused: ") + (uri ? uri : ""));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A download of the page (an exported file) goes to the user's download folder under its
// suggested name, made unique; never over an existing file.
gboolean decide_download_destination(WebKitDownload* download, const gchar* suggested, gpointer) {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::string dir = folder != nullptr ? folder : std::string(g_get_home_dir()) + "/Downloads";
  g_mkdir_with_parents(dir.c_str(), 0700);
  gchar* base = g_path_get_basename(suggested != nullptr && *suggested != '\0' ? suggested : "download");
  std::string name = base;
  g_free(base);
  if (name == "." || name == ".." || name == "/") name = "download";
  auto dot = name.rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  std::string path = dir + "/" + name;
  for (int i = 1; g_file_test(path.c_str(), G_FILE_TEST_EXISTS) && i < 10000; ++i) {
    path = dir + "/" + stem + " (" + std::to_string(i) + ")" + ext;
  }
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

// The answer travels as one JSON text in the body of the call's own request, which the page
// parses: no script value of ours ever reaches WebKit. The request's reference goes with it.
void answer_and_release(WebKitURISchemeRequest* request,
                        const std::expected<std::string, std::string>& answer) {
  finish_with_body(request, 200, bridge_answer_text(answer), "application/json",
                   {{"Cache-Control", "no-store"}});
  g_object_unref(request);
}

// One call of the page, answered exactly once: the first answer takes the request; a call dropped
// unanswered takes it for its refusal.
struct PendingReply {
  WebKitURISchemeRequest* request = nullptr;
  std::string command;
  std::atomic<bool> answered{false};

  WebKitURISchemeRequest* take() { return answered.exchange(true) ? nullptr : request; }
};

CommandReply make_reply(WebKitURISchemeRequest* request, std::string command) {
  auto* raw = new PendingReply;
  raw->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  raw->command = std::move(command);
  // The last holder may be any thread; the request is only finished on the main loop.
  std::shared_ptr<PendingReply> pending(raw, [](PendingReply* p) {
    if (auto* taken = p->take()) {
      run_on_main([taken, command = std::move(p->command)] {
        answer_and_release(taken, std::unexpected("command " + command + " gave no answer"));
      });
    }
    delete p;
  });
  return [pending](std::expected<std::string, std::string> answer) {
    if (auto* taken = pending->take()) {
      run_on_main([taken, answer = std::move(answer)] { answer_and_release(taken, answer); });
    }
  };
}

bool makes_pictures(std::string_view command) {
  return command == "inspect_image" || command == "compare_image" || command == "compare_sample_image";
}

// The answer's pictures as URLs of the image cache, each remembered with the call that made it.
std::string lift_pictures(Shell& shell, const std::string& command, const std::string& args,
                          std::string answer, std::string_view wanted_key = {},
                          std::string* wanted_id = nullptr) {
  static constexpr std::string_view kPictures[] = {"preview", "before", "after"};
  return lift_data_images(std::move(answer), kPictures, shell.images,
                          shell.pageOrigin + std::string(kImagePath),
                          [&](std::string_view key, std::string_view id) {
                            shell.recipes.remember(id, {command, args, std::string(key)});
                            if (wanted_id != nullptr && key == wanted_key) *wanted_id = std::string(id);
                          });
}

// A picture the cache dropped while the page still names it: its call runs again and the request
// gets what it makes now (kept from the web view's cache, as it may differ from what the id named),
// or a 404 when the call fails or no call is known. The request's reference goes with it.
void serve_dropped_image(Shell& shell, WebKitURISchemeRequest* request, std::string_view id) {
  auto recipe = shell.recipes.find(id);
  if (!recipe || !shell.hooks.commands) {
    finish_with_body(request, 404, "", "text/plain", {{"Cache-Control", "no-store"}});
    return;
  }
  struct Pending {
    WebKitURISchemeRequest* request;
    std::atomic<bool> answered{false};
    ~Pending() {
      if (!answered.exchange(true)) {
        run_on_main([r = request] {
          finish_with_body(r, 404, "", "text/plain", {{"Cache-Control", "no-store"}});
          g_object_unref(r);
        });
      }
    }
  };
  auto pending = std::make_shared<Pending>(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
  CommandReply reply = [&shell, pending, recipe = *recipe](std::expected<std::string, std::string> a) {
    if (pending->answered.exchange(true)) return;
    std::optional<CachedImage> image;
    if (a) {
      std::string fresh;
      lift_pictures(shell, recipe.command, recipe.args, std::move(*a), recipe.key, &fresh);
      if (!fresh.empty()) image = shell.images.get(fresh);
    }
    run_on_main([r = pending->request, image = std::move(image)] {
      if (image) {
        finish_with_body(r, 200, image->bytes, image->contentType.c_str(), {{"Cache-Control", "no-store"}});
      } else {
        finish_with_body(r, 404, "", "text/plain", {{"Cache-Control", "no-store"}});
      }
      g_object_unref(r);
    });
  };
  if (!shell.hooks.commands(recipe->command, recipe->args, reply)) reply(std::unexpected("not found"));
}

// One call of the page: framework commands after the permission check, the rest to the command
// layer. Only the embedded page reaches the command layer.
void dispatch_page_call(Shell& shell, const std::string& name, const std::string& args, bool local,
                        CommandReply answer) {
  if (name.starts_with("plugin:")) {
    auto entry = check_command(shell.permissions, name, {shell.config->window.label, local});
    if (!entry) {
      answer(std::unexpected(entry.error()));
      return;
    }
    serve_framework_command(shell, name, args, **entry, std::move(answer));
    return;
  }
  if (!local) {
    answer(std::unexpected("Command " + name + " not allowed by ACL"));
    return;
  }
  if (makes_pictures(name)) {
    // Pictures go to the page as URLs of the window's image cache, not inside the answer.
    answer = [&shell, name, args, inner = std::move(answer)](std::expected<std::string, std::string> a) {
      if (a) *a = lift_pictures(shell, name, args, std::move(*a));
      inner(std::move(a));
    };
  }
  if (!shell.hooks.commands || !shell.hooks.commands(name, args, answer)) {
    answer(std::unexpected("Command " + name + " not found"));
  }
}

void serve_bridge_call(Shell& shell, WebKitURISchemeRequest* request) {
  auto body = read_request_body(request);
  auto call = body ? parse_bridge_call(*body) : std::unexpected(std::string("unreadable call"));
  if (!call || call->token != shell.token || webkit_uri_scheme_request_get_web_view(request) != shell.view) {
    // Not our bridge script (another view, or a forged call): nothing is served.
    make_reply(request, "")(std::unexpected("Not allowed"));
    return;
  }
  bool local = shows_local_page(shell);
  if (call->kind == "ready") {
    if (local) shell.pump->set_ready();
    make_reply(request, "ready")(std::string("null"));
    return;
  }
  dispatch_page_call(shell, call->cmd, call->args, local, make_reply(request, call->cmd));
}

// ---- files dropped on the view ------------------------------------------------------------------

bool offers_files(GtkWidget* widget, GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;  // a drag inside the page itself
  (void)widget;
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  }
  return false;
}

void emit_drag(Shell& shell, const char* type, const std::vector<std::string>* paths = nullptr) {
  shell.pump->push("drag-drop", drag_drop_payload(type, paths));
}

void connect_drop_handling(Shell& shell) {
  GtkWidget* view = GTK_WIDGET(shell.view);
  g_signal_connect(
      view, "drag-motion",
      G_CALLBACK(+[](GtkWidget* w, GdkDragContext* c, gint, gint, guint time, gpointer data) -> gboolean {
        auto& s = *static_cast<Shell*>(data);
        if (!offers_files(w, c)) return FALSE;
        if (!s.dragActive) {
          s.dragActive = true;
          emit_drag(s, "enter");
        }
        gint64 now = g_get_monotonic_time();
        if (now - s.lastOver >= 50000) {
          s.lastOver = now;
          emit_drag(s, "over");
        }
        gdk_drag_status(c, GDK_ACTION_COPY, time);
        return TRUE;
      }),
      &shell);
  g_signal_connect(view, "drag-leave", G_CALLBACK(+[](GtkWidget* w, GdkDragContext*, guint, gpointer data) {
                     auto& s = *static_cast<Shell*>(data);
                     if (!s.dragActive) return;
                     s.dragActive = false;
                     emit_drag(s, "leave");
                     g_signal_stop_emission_by_name(w, "drag-leave");
                   }),
                   &shell);
  g_signal_connect(
      view, "drag-drop",
      G_CALLBACK(+[](GtkWidget* w, GdkDragContext* c, gint, gint, guint time, gpointer data) -> gboolean {
        auto& s = *static_cast<Shell*>(data);
        if (!offers_files(w, c)) return FALSE;
        s.dropPending = true;
        gtk_drag_get_data(w, c, gdk_atom_intern_static_string("text/uri-list"), time);
        return TRUE;
      }),
      &shell);
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* w, GdkDragContext* c, gint, gint, GtkSelectionData* sel, guint,
                                  guint time, gpointer data) {
                     auto& s = *static_cast<Shell*>(data);
                     if (!s.dropPending) return;
                     s.dropPending = false;
                     s.dragActive = false;
                     gchar** uris = gtk_selection_data_get_uris(sel);
                     std::vector<std::string> paths = paths_from_uris(uris);
                     g_strfreev(uris);
                     emit_drag(s, "drop", &paths);
                     gtk_drag_finish(c, TRUE, FALSE, time);
                     g_signal_stop_emission_by_name(w, "drag-data-received");
                   }),
                   &shell);
}

// ---- building the window -------------------------------------------------------------------------

// A script of ours that runs at the start of every document of the top frame, before its own.
void add_start_script(Shell& shell, const std::string& source) {
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(shell.content, script);
  webkit_user_script_unref(script);
}

WebKitWebView* create_view(Shell& shell, bool automation) {
  gchar* data_dir =
      g_build_filename(g_get_user_data_dir(), shell.config->identifier.c_str(), "webview", nullptr);
  gchar* cache_dir =
      g_build_filename(g_get_user_cache_dir(), shell.config->identifier.c_str(), "webview", nullptr);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  // Without GDK's GL, WebKit's DMA-BUF renderer cannot show its frames in this process: WebKit
  // would find that out with a warning at every start and draw without it. It is told so instead,
  // while it makes the web context and its view, which is when it decides; later processes
  // (workers, opened applications) never see the variable.
  const bool choose_renderer = shell.withoutGl && g_getenv(kDmabufOff) == nullptr;
  if (choose_renderer) g_setenv(kDmabufOff, "1", TRUE);
  shell.webContext = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  webkit_web_context_register_uri_scheme(shell.webContext, kScheme, serve_scheme_request, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell.webContext);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  g_signal_connect(shell.webContext, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                     g_signal_connect(download, "decide-destination", G_CALLBACK(decide_download_destination),
                                      nullptr);
                   }),
                   nullptr);

  if (automation) {
    // Only for the project's WebDriver tests, which set WEBKIT_INSPECTOR_SERVER.
    webkit_web_context_set_automation_allowed(shell.webContext, TRUE);
    g_signal_connect(shell.webContext, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       log::write(log::Level::Debug, kLogTarget, "automation session started");
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "Velmora");
                       webkit_application_info_set_version(info, 0, 1, 2);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(
                           session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                             return static_cast<Shell*>(d)->view;
                           }),
                           data);
                     }),
                     &shell);
  }

  shell.content = webkit_user_content_manager_new();
  add_start_script(shell, bridge_script(shell.token));

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.webContext, "user-content-manager",
                   shell.content, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  if (choose_renderer) g_unsetenv(kDmabufOff);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), &shell);
  g_signal_connect(
      view, "create",
      G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
      nullptr);
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(view, "permission-request",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* r, gpointer) -> gboolean {
                     webkit_permission_request_deny(r);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_STARTED) static_cast<Shell*>(data)->pump->reset();
                   }),
                   &shell);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer data) {
                     // Reload once per ten seconds at most, so a page that kills its process
                     // every time does not spin.
                     auto& s = *static_cast<Shell*>(data);
                     gint64 now = g_get_monotonic_time();
                     if (s.lastReload != 0 && now - s.lastReload < 10 * G_USEC_PER_SEC) {
                       log::write(log::Level::Error, kLogTarget,
                                  "the page's process ended again; not reloading");
                       return;
                     }
                     s.lastReload = now;
                     log::write(log::Level::Error, kLogTarget, "the page's process ended; reloading");
                     webkit_web_view_reload(v);
                   }),
                   &shell);
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     handle_close_request(*static_cast<Shell*>(data));
                   }),
                   &shell);
  return view;
}

// Every size of the icon as the default of the program's windows; without it, a warning.
void set_default_window_icon(const std::optional<AppIcon>& icon) {
  GList* pixbufs = nullptr;
  for (int size : kAppIconSizes) {
    if (size > 256) break;  // GDK leaves larger ones out of the window's icon property
    GdkPixbuf* p = icon ? gdk_pixbuf_new_from_file(icon->file(size).c_str(), nullptr) : nullptr;
    if (p != nullptr) pixbufs = g_list_append(pixbufs, p);
  }
  if (pixbufs == nullptr) {
    log::write(log::Level::Warn, kLogTarget, "the application icon is missing; the window has none");
    return;
  }
  gtk_window_set_default_icon_list(pixbufs);
  g_list_free_full(pixbufs, g_object_unref);
}

// Ctrl+Q quits as the tray's "quit" does; Ctrl+W closes as the close button does. Accelerators of
// the window come before the page sees the key.
void add_window_keys(Shell& shell) {
  GtkAccelGroup* keys = gtk_accel_group_new();
  gtk_accel_group_connect(keys, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
                          g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType,
                                                        gpointer data) -> gboolean {
                                           handle_tray_menu(*static_cast<Shell*>(data), "quit");
                                           return TRUE;
                                         }),
                                         &shell, nullptr));
  gtk_accel_group_connect(keys, GDK_KEY_w, GDK_CONTROL_MASK, GtkAccelFlags(0),
                          g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType,
                                                        gpointer data) -> gboolean {
                                           handle_close_request(*static_cast<Shell*>(data));
                                           return TRUE;
                                         }),
                                         &shell, nullptr));
  gtk_window_add_accel_group(shell.window, keys);
  g_object_unref(keys);
}

void create_window(Shell& shell, bool automation) {
  set_default_window_icon(shell.icon);
  const WindowConfig& wc = shell.config->window;
  shell.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  if (shell.icon) give_x11_window_every_icon_size(shell.window, *shell.icon);
  gtk_window_set_title(shell.window, wc.title.c_str());
  gtk_window_set_default_size(shell.window, wc.width, wc.height);
  GdkGeometry hints{};
  hints.min_width = wc.minWidth;
  hints.min_height = wc.minHeight;
  gtk_window_set_geometry_hints(shell.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  shell.normal = WindowState{wc.width, wc.height, 0, 0, false, true, true, false};

  shell.view = create_view(shell, automation);
  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
  connect_drop_handling(shell);

  add_window_keys(shell);
  g_signal_connect(shell.window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     handle_close_request(*static_cast<Shell*>(data));
                     return TRUE;
                   }),
                   &shell);
  g_signal_connect(shell.window, "configure-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEventConfigure*, gpointer data) -> gboolean {
                     auto& s = *static_cast<Shell*>(data);
                     GdkWindow* gdk = gtk_widget_get_window(w);
                     auto flags = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState(0);
                     if ((flags & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) == 0) {
                       gtk_window_get_size(s.window, &s.normal.width, &s.normal.height);
                       gtk_window_get_position(s.window, &s.normal.x, &s.normal.y);
                     }
                     return FALSE;
                   }),
                   &shell);
}

Desktop desktop_for(Shell& shell) {
  Shell* s = &shell;
  return make_gtk_desktop(
      shell.icon ? shell.icon->file(128) : std::string(),
      [s](int code) { run_on_main([s, code] { request_exit(*s, code); }); },
      [s] {
        run_on_main([s] {
          s->restart = true;
          request_exit(*s, 0);
        });
      });
}

void restart_process(const Shell& shell) {
  std::vector<char*> args;
  for (const auto& a : shell.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The path, not /proc/self/exe: an update may have put a new program in its place.
  ::execv(shell.programPath.empty() ? "/proc/self/exe" : shell.programPath.c_str(), args.data());
  std::fprintf(stderr, "restart failed: %s\n", platform::os_error_message(errno).c_str());
}

// The running window, and a quit asked before there was one; main loop only.
Shell* quit_target = nullptr;
bool quit_asked = false;

}  // namespace

void quit_window_app() {
  run_on_main([] {
    if (quit_target != nullptr) {
      request_exit(*quit_target, 0);
    } else {
      quit_asked = true;
    }
  });
}

void request_exit(Shell& shell, int code) {
  shell.exitCode = code;
  shell.quitRequested = true;
  if (shell.running) g_main_loop_quit(shell.loop);
}

void present_main_window(Shell& shell, const std::string& launch_token) {
  if (shell.window == nullptr) return;
  gtk_widget_show(GTK_WIDGET(shell.window));
  // With the launcher's token the desktop lets the window come over the one in front.
  if (!launch_token.empty()) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(shell.window));
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
      gdk_wayland_display_set_startup_notification_id(display, launch_token.c_str());
    } else {
      gtk_window_set_startup_id(shell.window, launch_token.c_str());
    }
  }
  gtk_window_present(shell.window);
}

bool shows_local_page(const Shell& shell) {
  return is_local_uri(shell, webkit_web_view_get_uri(shell.view));
}

int run_window_app(int argc, char** argv, WindowHooks hooks) {
  // Before anything of WebKit starts: an inspector server is never opened unless permitted.
  const bool automation = take_automation_decision();
  // Before any thread: the preview threads, WebKit's and the command layer's would otherwise each
  // keep the peak of their work in an arena of their own.
  platform::cap_heap_arenas(4);
  platform::map_large_blocks(1 << 20);
  auto context = build_app_context_on_thread();
  if (!context) return context.error();

  const GtkStart gtk = start_gtk(&argc, &argv, context->config->identifier.c_str());
  if (!gtk.started) {
    std::fprintf(stderr, "Nie można uruchomić Velmora: %s\n", "cannot open the display");
    return kExitFailedStart;
  }

  // The running process lives until exit; threads of the command layer may still reach it. It is
  // never destroyed, and kept reachable from a static (volatile, so that the store stays) for a
  // leak checker to count it as kept, not lost.
  [[maybe_unused]] static Shell* volatile running_shell = nullptr;
  auto* shell = new Shell;
  running_shell = shell;
  quit_target = shell;
  if (quit_asked) request_exit(*shell, 0);
  shell->config = context->config;
  shell->permissions = std::move(context->permissions);
  shell->assets = context->assets;
  shell->hooks = std::move(hooks);
  shell->argv.assign(argv, argv + argc);
  if (gchar* self = g_file_read_link("/proc/self/exe", nullptr)) {
    shell->programPath = self;
    g_free(self);
  }
  shell->icon = find_app_icon(shell->programPath);
  shell->pageOrigin = std::string(kScheme) + "://localhost";
  shell->token = random_token();

  auto outcome = InstanceGuard::claim(
      shell->config->identifier, shell->argv,
      [shell](std::vector<std::string>, std::string, std::string token) {
        present_main_window(*shell, token);
      },
      shell->instance);
  if (outcome == InstanceGuard::Outcome::kHandedOver) return 0;
  // Asked now, answered while the window and set-up are made.
  const gint64 portal_asked = g_get_monotonic_time();
  shell->gtkAppearance =
      std::make_unique<GtkAppearance>(gtk_settings_get_default(), [shell](Appearance shown) {
        // Before the loop runs, the start paints what is shown once it is known.
        if (shell->running) paint_page_background(shell->window, shell->view, shown);
      });
  shell->portal =
      PortalAppearance::start(shell->instance ? shell->instance->bus() : nullptr,
                              [shell](std::optional<bool> dark) { shell->gtkAppearance->set_desktop(dark); });

  shell->loop = g_main_loop_new(nullptr, FALSE);
  shell->pump = std::make_shared<EventPump>([shell](std::string script) {
    if (shell->view == nullptr) return;
    webkit_web_view_evaluate_javascript(shell->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
  shell->desktop = desktop_for(*shell);
  shell->withoutGl = gtk.without_gl;
  create_window(*shell, automation);

  // Set-up, in its order: the command layer's part, then the window state, the tray, the rest.
  std::string appearance;
  if (shell->hooks.setup) {
    auto setup = shell->hooks.setup(SetupContext{*shell->config, shell->desktop, shell->pump->sink()});
    if (!setup) {
      std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
      return kExitFailedStart;
    }
    shell->keepWindowState = setup->restoreWindow && !setup->dataDirectory.empty();
    shell->stateFolder = setup->dataDirectory;
    appearance = setup->appearance;
  }
  if (shell->keepWindowState) restore_window_state(*shell);
  auto tray = Tray::create([shell](std::string_view id) { handle_tray_menu(*shell, id); }, shell->icon);
  if (!tray) {
    std::fprintf(stderr, "Failed to setup app: %s\n", tray.error().c_str());
    return kExitFailedStart;
  }
  shell->tray = std::move(*tray);
  if (shell->hooks.started) shell->hooks.started();

  // Until the page has drawn, the window shows the page's own background, never white.
  if (shell->portal) shell->portal->await_first_answer(portal_asked + kPortalWaitUs);
  shell->gtkAppearance->set_preference(appearance);
  const Appearance shown = shell->gtkAppearance->shown();
  paint_page_background(shell->window, shell->view, shown);
  add_start_script(*shell, appearance_start_script(shown));
  webkit_web_view_load_uri(shell->view, (shell->pageOrigin + "/").c_str());
  gtk_widget_show_all(GTK_WIDGET(shell->window));
  gtk_window_present(shell->window);

  if (!shell->quitRequested) {
    shell->running = true;
    g_main_loop_run(shell->loop);
    shell->running = false;
  }
  // The window goes at once, saved as it was, while a running job is stopped and recorded.
  save_window_state(*shell);
  gtk_widget_hide(GTK_WIDGET(shell->window));
  gdk_display_flush(gdk_display_get_default());
  // Before the instance is given up: a program started next must find the history as we left it.
  if (shell->hooks.ending) shell->hooks.ending();
  shell->pump->close();
  shell->tray.reset();
  shell->instance.reset();
  if (shell->restart) restart_process(*shell);
  return shell->exitCode;
}

}  // namespace velmora::shell
