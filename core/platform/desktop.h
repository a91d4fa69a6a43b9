#pragma once
// Desktop: what the command layer asks of the desktop it runs on (notifications, opening paths
// and links, ending or restarting the process). The window supplies the real one; tests hand in
// their own.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// One desktop notification. `sound` is a sound-theme name ("message-new-instant"); none = silent.
struct DesktopNotification {
  std::string title;
  std::string body;
  std::optional<std::string> sound;
};

// Every member may be called from any thread. Members left empty count as "not available":
// callers treat an empty `notify` as a notification that could not be shown and an empty opener as
// an opener failure.
struct Desktop {
  // Shows the notification asynchronously; returns at once. Failures are dropped silently.
  std::function<void(DesktopNotification notification)> notify;

  // The permission state of the notification facility: "Granted", "Denied", "Prompt" or
  // "PromptWithRationale". The desktop facility answers "Granted".
  std::function<std::string()> notification_permission;

  // Opens a file or folder (a folder shows in the file manager) with the system's default
  // handler. Returns once the handler has taken the path, or the handler's error text.
  std::function<std::expected<void, std::string>(std::string_view path)> open_path;

  // Opens a web address (http, https, mailto, tel, ...) with the system's default handler.
  std::function<std::expected<void, std::string>(std::string_view url)> open_url;

  // Ends the window application with this exit code: the event loop stops, the window state is
  // saved and the process exits. Returns at once; the exit happens on the main thread.
  std::function<void(int code)> exit;

  // Ends the window application and starts the program again with the same arguments.
  std::function<void()> restart;
};

}  // namespace velmora
