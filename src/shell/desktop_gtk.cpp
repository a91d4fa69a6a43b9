/*
 * Fills a Desktop with callbacks over libnotify and GIO. Each notification gets its own thread,
 * with a shared mutex to take turns at libnotify; opening a path or link runs on the caller's
 * thread and returns GIO's error text on failure.
 */
#include "src/shell/desktop_gtk.h"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <mutex>
#include <string>
#include <thread>

namespace velmora::shell {
namespace {

std::mutex& notify_mutex() {
  static std::mutex mu;
  return mu;
}

void show_notification(const DesktopNotification& n, const std::string& icon) {
  std::lock_guard lock(notify_mutex());
  // Initialised on first use, under the lock, so that two threads cannot both find it undone. If
  // it fails, this notification is dropped and the next one tries again.
  if (!notify_is_initted() && !notify_init("Velmora")) return;
  NotifyNotification* note =
      notify_notification_new(n.title.c_str(), n.body.c_str(), icon.empty() ? nullptr : icon.c_str());
  if (note == nullptr) return;
  if (n.sound) notify_notification_set_hint_string(note, "sound-name", n.sound->c_str());
  GError* error = nullptr;
  notify_notification_show(note, &error);  // failures are dropped
  if (error != nullptr) g_error_free(error);
  g_object_unref(note);
}

std::expected<void, std::string> launch_uri(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string message = error != nullptr ? error->message : "cannot open " + uri;
  if (error != nullptr) g_error_free(error);
  return std::unexpected(message);
}

}  // namespace

Desktop make_gtk_desktop(std::string icon, std::function<void(int)> exit, std::function<void()> restart) {
  Desktop d;
  d.notify = [icon = std::move(icon)](DesktopNotification n) {
    // Showing waits for a D-Bus reply, which must not hold up the caller. The detached thread owns
    // its copies of n and icon.
    std::thread([n = std::move(n), icon] { show_notification(n, icon); }).detach();
  };
  d.notification_permission = [] { return std::string("Granted"); };
  d.open_path = [](std::string_view path) -> std::expected<void, std::string> {
    GFile* file = g_file_new_for_path(std::string(path).c_str());
    gchar* uri = g_file_get_uri(file);
    g_object_unref(file);
    std::string text = uri;
    g_free(uri);
    return launch_uri(text);
  };
  d.open_url = [](std::string_view url) { return launch_uri(std::string(url)); };
  d.exit = std::move(exit);
  d.restart = std::move(restart);
  return d;
}

}  // namespace velmora::shell
