#pragma once
// Window mode: runs the desktop window with its page until the application ends. The command
// layer plugs in through WindowHooks; this is the only entry into GTK and WebKit.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/platform/desktop.h"
#include "core/platform/event_sink.h"
#include "src/shell/app_config.h"

namespace velmora::shell {

// The answer to one command: compact JSON text of the result, or the error text. Call it exactly
// once, from any thread; a reply dropped unanswered rejects the page's call.
using CommandReply = std::function<void(std::expected<std::string, std::string> answer)>;

// Serves one application command of the page: its name, its argument object as JSON text, and the
// reply. Called on the main thread. Answers false when it does not know the name (the shell then
// rejects the call with "Command <name> not found"); true once the call is its own.
using CommandHandler =
    std::function<bool(std::string_view name, std::string_view args_json, CommandReply reply)>;

// What set-up gets from the window: the desktop services and the event sink that delivers to
// the page (both usable from any thread, and for the whole life of the process).
struct SetupContext {
  const AppConfig& config;
  Desktop desktop;
  EventSink events;
};

// What set-up tells the window.
struct SetupResult {
  bool restoreWindow = true;  // false only when the preference restoreWindow is exactly false
  std::string dataDirectory;  // the application data folder; it keeps ".window-state.json"
  std::string appearance;     // the preference: "light", "dark", "system", or "" (the page's default)
};

struct WindowHooks {
  CommandHandler commands;
  // Called once on the main thread before the tray exists and before any command is served:
  // updater, data folder, database, preferences, log level. An error ends the start with
  // "Failed to setup app: <error>" and exit code 101.
  std::function<std::expected<SetupResult, std::string>(const SetupContext& context)> setup;
  // Called on the main thread after the tray is built: the watch thread and the start-up update task.
  std::function<void()> started;
  // Called on the main thread at every close request of the window: true hides the window
  // instead of closing it (the preference minimizeToTray is exactly true), when a tray host holds
  // the tray icon; without one the window closes.
  std::function<bool()> minimize_to_tray;
  // Called on the main thread once the event loop has ended, before the process restarts or
  // ends: waits for what must not be cut off.
  std::function<void()> ending;
};

// Runs window mode; returns the process exit code: 0 after the tray's "quit" (or Ctrl+Q), a close
// of the window (or Ctrl+W) or a second launch handing over; 101 when the start fails.
int run_window_app(int argc, char** argv, WindowHooks hooks);

// Ends window mode as the tray's "quit" does; from any thread and at any time (a quit signal):
// before the window runs, it ends as soon as it has started.
void quit_window_app();

}  // namespace velmora::shell
