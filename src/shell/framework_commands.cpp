// The framework commands that the shell serves itself: the native open dialog, the link opener,
// restart, and the application and window queries.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json/parse.h"
#include "src/shell/bridge_call.h"
#include "src/shell/js_text.h"
#include "src/shell/shell_state.h"

namespace velmora::shell {
namespace {

using json::Value;

// Null in gives null out, so lookups can be chained without a check at each step, even when the
// arguments did not parse.
const Value* member(const Value* object, std::string_view name) {
  return object != nullptr ? object->find(name) : nullptr;
}

// A missing key and a value of another type look the same to the caller: `{"title":5}` gives
// nothing, and the dialog falls back to its default title.
std::optional<std::string> string_member(const Value* object, std::string_view name) {
  const Value* v = member(object, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// Only a literal `true` counts; a missing key, 1 or "true" all read as false.
bool bool_member(const Value* object, std::string_view name) {
  const Value* v = member(object, name);
  return v != nullptr && v->is_bool() && v->as_bool();
}

std::string bool_json(bool b) {
  return b ? "true" : "false";
}

// File names are bytes that need not be UTF-8, while the answer must be valid JSON. Invalid bytes
// become U+FFFD, so such a path reaches the page altered. The result is already quoted.
std::string path_text(const char* filename) {
  gchar* text = g_utf8_make_valid(filename, -1);
  std::string out = js_string_literal(text);
  g_free(text);
  return out;
}

// "*.jpg" for "jpg", matching any letter case.
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    // Each ASCII letter becomes a two-letter set: "jpg" gives "*.[jJ][pP][gG]" and "7z" gives
    // "*.7[zZ]".
    if (g_ascii_isalpha(c)) {
      pattern += '[';
      pattern += g_ascii_tolower(c);
      pattern += g_ascii_toupper(c);
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // Inside brackets a glob character stands for itself, so an extension holding "*" matches a
      // real asterisk and does not widen the filter.
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// Where a chooser opens: the folder it is given when that exists, else the user's Pictures
// folder, else home; never GTK's "Recent", where a folder cannot be chosen.
std::string start_folder(const std::string& given) {
  if (!given.empty() && g_file_test(given.c_str(), G_FILE_TEST_IS_DIR)) return given;
  // Null when no such folder is configured. The string belongs to GLib and must not be freed.
  const char* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES);
  if (pictures != nullptr && g_file_test(pictures, G_FILE_TEST_IS_DIR)) return pictures;
  return g_get_home_dir();
}

// What the response handler needs after `open_dialog` has returned. It is allocated when the
// dialog is set up and freed by the handler.
struct DialogCall {
  GtkFileChooserNative* dialog = nullptr;
  bool multiple = false;
  CommandReply reply;
};

// Shows the chooser and returns without waiting; the reply is sent later from the response
// handler. The page gets null when nothing was chosen, one quoted path, or an array of them when
// `multiple` was asked for.
void open_dialog(Shell& shell, const Value* args, CommandReply reply) {
  const Value* options = member(args, "options");
  // Options that are not an object are treated as missing, so every setting below takes its
  // default.
  const Value* o = options != nullptr && options->is_object() ? options : nullptr;
  bool directory = bool_member(o, "directory");
  bool multiple = bool_member(o, "multiple");
  std::string title = string_member(o, "title").value_or(directory ? "Wybierz folder" : "Wybierz pliki");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), shell.window,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  // The answer consists of file system paths, so the choice is limited to files that have one.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  const std::string start = string_member(o, "defaultPath").value_or("");
  // A default path naming an existing file opens its folder with the file selected; anything else
  // goes through `start_folder`, which also copes with an empty or missing path.
  if (!start.empty() && g_file_test(start.c_str(), G_FILE_TEST_IS_REGULAR)) {
    gtk_file_chooser_set_filename(chooser, start.c_str());
  } else {
    gtk_file_chooser_set_current_folder(chooser, start_folder(start).c_str());
  }
  if (const Value* filters = member(o, "filters"); filters != nullptr && filters->is_array()) {
    for (const Value& f : filters->as_array()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, string_member(&f, "name").value_or("").c_str());
      if (const Value* exts = member(&f, "extensions"); exts != nullptr && exts->is_array()) {
        for (const Value& e : exts->as_array()) {
          // The first entry that is not a string ends this filter's list; the patterns added
          // before it stay.
          if (!e.is_string()) break;
          gtk_file_filter_add_pattern(filter, any_case_pattern(e.as_string()).c_str());
        }
      }
      // The chooser takes over the new filter's floating reference, so there is no unref here.
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  auto* pending = new DialogCall{dialog, multiple, std::move(reply)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     // Ownership comes back from the raw pointer at once, so the call is freed
                     // however the handler ends. The handler also drops the creation reference to
                     // the dialog, so it must run once per dialog.
                     std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
                     std::string answer = "null";
                     // Cancelling or closing the dialog leaves the answer at null.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       std::vector<std::string> paths;
                       for (GSList* f = files; f != nullptr; f = f->next) {
                         paths.push_back(path_text(static_cast<const char*>(f->data)));
                       }
                       // The caller owns both the list and its strings; `path_text` has already
                       // copied what is needed.
                       g_slist_free_full(files, g_free);
                       if (call->multiple) {
                         answer = "[";
                         // The paths are already JSON literals, so joining them is enough: two
                         // files give `["/a","/b"]`.
                         for (std::size_t i = 0; i < paths.size(); ++i) answer += (i ? "," : "") + paths[i];
                         answer += "]";
                       } else if (!paths.empty()) {
                         answer = paths.front();
                       }
                     }
                     call->reply(answer);
                     g_object_unref(d);
                   }),
                   pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Replies exactly once: with an error if the url is missing, refused by the scope or cannot be
// opened, else with null. The scope comes from the permission entry that admitted the command.
void open_url(Shell& shell, const Value* args, const PermissionEntry& entry, CommandReply reply) {
  auto url = string_member(args, "url");
  if (!url) {
    reply(std::unexpected("invalid args `url` for command `open_url`: missing required key url"));
    return;
  }
  // Serves both an entry without a scope id and an id absent from the table, so `check_open_url`
  // always gets a scope to judge by.
  static const UrlScope kNothing;
  const UrlScope* scope = &kNothing;
  if (entry.scopeId) {
    if (auto it = shell.permissions.scopes.find(*entry.scopeId); it != shell.permissions.scopes.end()) {
      scope = &it->second;
    }
  }
  // The test for `with` below applies only to a url that passed here, so the scope's own error
  // text is kept when it refuses.
  auto allowed = check_open_url(*scope, *url);
  // Only the system's default handler; a named program is never started from the page.
  if (allowed && string_member(args, "with")) allowed = std::unexpected("Not allowed to open url " + *url);
  if (!allowed) {
    reply(std::unexpected(allowed.error()));
    return;
  }
  auto opened = shell.desktop.open_url(*url);
  if (!opened) {
    reply(std::unexpected(opened.error()));
    return;
  }
  reply(std::string("null"));
}

std::string size_json(int w, int h) {
  return "{\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) + "}";
}
std::string position_json(int x, int y) {
  return "{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + "}";
}

// {"name":…,"position":{x,y},"size":{width,height},"scaleFactor":…} in physical pixels.
std::string monitor_json(GdkMonitor* m) {
  GdkRectangle r;
  // GDK reports logical pixels, so position and size are multiplied by the scale: 1920x1080 at
  // scale 2 is answered as 3840x2160.
  gdk_monitor_get_geometry(m, &r);
  int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return "{\"name\":" + (model != nullptr ? js_string_literal(model) : std::string("null")) +
         ",\"position\":" + position_json(r.x * scale, r.y * scale) +
         ",\"size\":" + size_json(r.width * scale, r.height * scale) +
         ",\"scaleFactor\":" + std::to_string(scale) + "}";
}

// Window queries answer in physical pixels, like the rest of the framework's window interface.
std::optional<std::string> window_query(Shell& shell, std::string_view command) {
  GtkWindow* w = shell.window;
  GtkWidget* widget = GTK_WIDGET(w);
  // GTK and GDK measure in logical pixels; each size and position below is multiplied by this
  // before it is returned.
  int scale = gtk_widget_get_scale_factor(widget);
  // Null until the window is realized. The state then reads as no flags set, and the outer size
  // and both positions as zeros.
  GdkWindow* gdk = gtk_widget_get_window(widget);
  GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState(0);
  if (command == "title") return js_string_literal(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
  if (command == "inner_size") {
    // The inner size is that of the web view, not of the whole GTK window, which may hold more
    // than the page.
    GtkWidget* view = GTK_WIDGET(shell.view);
    return size_json(gtk_widget_get_allocated_width(view) * scale,
                     gtk_widget_get_allocated_height(view) * scale);
  }
  if (command == "outer_size") {
    int width = 0, height = 0;
    if (gdk != nullptr) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      width = frame.width;
      height = frame.height;
    }
    return size_json(width * scale, height * scale);
  }
  if (command == "inner_position" || command == "outer_position") {
    int x = 0, y = 0;
    if (gdk != nullptr) {
      // The origin is the corner of the GDK window itself, while the frame extents also take in
      // the window manager's border and title bar.
      if (command == "inner_position") {
        gdk_window_get_origin(gdk, &x, &y);
      } else {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        x = frame.x;
        y = frame.y;
      }
    }
    return position_json(x * scale, y * scale);
  }
  if (command == "is_visible") return bool_json(gtk_widget_get_visible(widget));
  if (command == "is_focused") return bool_json(gtk_window_is_active(w));
  // The state is a bit mask; any nonzero result of the test converts to true.
  if (command == "is_maximized") return bool_json(state & GDK_WINDOW_STATE_MAXIMIZED);
  if (command == "is_minimized") return bool_json(state & GDK_WINDOW_STATE_ICONIFIED);
  if (command == "is_fullscreen") return bool_json(state & GDK_WINDOW_STATE_FULLSCREEN);
  if (command == "is_decorated") return bool_json(gtk_window_get_decorated(w));
  if (command == "is_resizable") return bool_json(gtk_window_get_resizable(w));
  if (command == "is_always_on_top") return bool_json(state & GDK_WINDOW_STATE_ABOVE);
  // Fixed answers, not read from the window.
  if (command == "is_closable" || command == "is_maximizable" || command == "is_minimizable" ||
      command == "is_enabled") {
    return bool_json(true);
  }
  if (command == "scale_factor") return std::to_string(scale);
  if (command == "get_all_windows") return "[" + js_string_literal(shell.config->window.label) + "]";
  if (command == "theme") {
    // Must be a `gboolean`: `g_object_get` writes an int-sized value through the untyped pointer,
    // which would overrun a C++ `bool`.
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return js_string_literal(dark ? "dark" : "light");
  }
  // Unlike the queries around it, this changes the window. The state read at the top decides the
  // direction.
  if (command == "internal_toggle_maximize") {
    if (state & GDK_WINDOW_STATE_MAXIMIZED) {
      gtk_window_unmaximize(w);
    } else {
      gtk_window_maximize(w);
    }
    return "null";
  }
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (command == "cursor_position") {
    int x = 0, y = 0;
    // A display may lack a seat or a pointer; the position is then answered as 0,0.
    GdkSeat* seat = gdk_display_get_default_seat(display);
    if (GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr) {
      gdk_device_get_position(pointer, nullptr, &x, &y);
    }
    return position_json(x * scale, y * scale);
  }
  if (command == "current_monitor" || command == "primary_monitor") {
    // An unrealized window has no monitor of its own, so the primary one answers for it.
    GdkMonitor* m = command == "primary_monitor" || gdk == nullptr
                        ? gdk_display_get_primary_monitor(display)
                        : gdk_display_get_monitor_at_window(display, gdk);
    // A desktop may have no primary monitor set. The first one is used then, and null is answered
    // only if there is none at all.
    if (m == nullptr && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    return m != nullptr ? monitor_json(m) : "null";
  }
  if (command == "available_monitors") {
    std::string out = "[";
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      if (i > 0) out += ',';
      out += monitor_json(gdk_display_get_monitor(display, i));
    }
    return out + "]";
  }
  // No value means the command is unknown and becomes an error in the caller, unlike the text
  // "null", which is a valid answer.
  return std::nullopt;
}

// Follows the same contract as `window_query`: JSON text for a known command, no value for
// another.
std::optional<std::string> app_query(Shell& shell, std::string_view command) {
  if (command == "name") return js_string_literal(shell.config->productName);
  if (command == "version") return js_string_literal(shell.config->version);
  if (command == "identifier") return js_string_literal(shell.config->identifier);
  // Answers with the version of the WebKitGTK library in use at run time, its three numbers joined
  // by dots.
  if (command == "framework_version") {
    return js_string_literal(std::to_string(webkit_get_major_version()) + "." +
                             std::to_string(webkit_get_minor_version()) + "." +
                             std::to_string(webkit_get_micro_version()));
  }
  if (command == "supports_multiple_windows") return bool_json(false);
  return std::nullopt;
}

}  // namespace

// Splits the command name, parses the arguments and hands both to the matching branch. Successful
// answers are JSON text and failures are error strings. The reply is moved into the dialog and
// opener branches, so it must not be used here after them.
void serve_framework_command(Shell& shell, const std::string& name, const std::string& args_json,
                             const PermissionEntry& entry, CommandReply reply) {
  // "plugin:<plugin>|<command>"
  auto bar = name.find('|');
  // The prefix "plugin:" is 7 characters long and the caller must ensure that it and the bar are
  // there. In "plugin:dialog|open" the bar is at 13, so 6 characters from 7 give "dialog" and the
  // rest is "open".
  std::string plugin = name.substr(7, bar - 7);
  std::string command = name.substr(bar + 1);

  auto parsed = json::parse_value(args_json);
  // Arguments that do not parse become null, which the helpers read as having no members. The
  // pointer refers into `parsed`, so nothing that runs after this function returns may keep it.
  const Value* args = parsed ? &*parsed : nullptr;

  if (plugin == "dialog" && command == "open") return open_dialog(shell, args, std::move(reply));
  if (plugin == "opener" && command == "open_url") return open_url(shell, args, entry, std::move(reply));
  if (plugin == "process" && command == "restart") {
    shell.desktop.restart();
    return reply(std::string("null"));
  }
  if (plugin == "event" && (command == "emit" || command == "emit_to")) {
    // The one window's page is every target there is.
    auto event = string_member(args, "event");
    if (!event) return reply(std::unexpected(std::string("invalid args `event` for command `emit`")));
    // The payload as the page wrote it, so that its objects keep their key order.
    std::string payload = raw_json_member(args_json, "payload").value_or("null");
    // The page's own events share the queue with those of the back end. The null reply means the
    // event was handed to the pump, not that it was delivered.
    shell.pump->push(*event, payload);
    return reply(std::string("null"));
  }
  if (plugin == "window" && command == "set_theme") {
    // The page's appearance preference: "light", "dark", or null for the desktop's.
    const Value* value = member(args, "value");
    // A missing `value` is an error, whereas an explicit null is a valid choice.
    if (value == nullptr || (!value->is_null() && !value->is_string())) {
      return reply(std::unexpected(std::string("invalid args `value` for command `set_theme`")));
    }
    const std::string theme = value->is_null() ? "system" : value->as_string();
    if (theme != "light" && theme != "dark" && theme != "system") {
      return reply(std::unexpected("unknown theme " + theme));
    }
    // The appearance object may be absent; a valid theme is then still answered with null.
    if (shell.gtkAppearance) shell.gtkAppearance->set_preference(theme);
    return reply(std::string("null"));
  }
  // Stays empty for an unknown plugin as well as an unknown query, and both end in the error
  // below.
  std::optional<std::string> answer;
  if (plugin == "window") answer = window_query(shell, command);
  if (plugin == "app") answer = app_query(shell, command);
  if (answer) return reply(std::move(*answer));
  reply(std::unexpected("Command " + name + " is not available in this window"));
}

}  // namespace velmora::shell
