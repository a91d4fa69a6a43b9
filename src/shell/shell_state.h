#pragma once
// The running window application's state, shared by the files of window mode. Main loop only,
// except where a member says otherwise.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/desktop.h"
#include "src/shell/app_config.h"
#include "src/shell/app_icon.h"
#include "src/shell/event_pump.h"
#include "src/shell/gtk_appearance.h"
#include "src/shell/image_cache.h"
#include "src/shell/image_recipes.h"
#include "src/shell/instance_guard.h"
#include "src/shell/page_assets.h"
#include "src/shell/permissions.h"
#include "src/shell/portal_appearance.h"
#include "src/shell/tray.h"
#include "src/shell/window_app.h"
#include "src/shell/window_state.h"

namespace velmora::shell {

struct Shell {
  const AppConfig* config = nullptr;
  PermissionTable permissions;
  const PageAssets* assets = nullptr;
  WindowHooks hooks;
  std::vector<std::string> argv;
  std::string programPath;  // the executable's path at start, for a restart
  std::optional<AppIcon> icon;
  std::string pageOrigin;  // "velmora://localhost"
  std::string token;

  bool withoutGl = false;  // GDK started without its GL (no GPU render node)
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* webContext = nullptr;
  WebKitUserContentManager* content = nullptr;

  std::shared_ptr<EventPump> pump;  // any thread
  ImageCache images{64u << 20};     // any thread; the pictures that answers name by URL
  ImageRecipes recipes{16384};      // any thread; the calls that made them
  Desktop desktop;                  // any thread
  std::unique_ptr<Tray> tray;
  std::unique_ptr<InstanceGuard> instance;
  std::unique_ptr<GtkAppearance> gtkAppearance;  // GTK's parts in the page's appearance
  std::unique_ptr<PortalAppearance> portal;      // the desktop's colour scheme; none without a bus

  GMainLoop* loop = nullptr;
  bool running = false;
  bool quitRequested = false;
  int exitCode = 0;
  bool restart = false;

  bool keepWindowState = false;
  std::string stateFolder;
  WindowState normal;  // the last size and position while neither maximized nor full screen

  bool dragActive = false;
  bool dropPending = false;
  gint64 lastOver = 0;
  gint64 lastReload = 0;  // when the page was last reloaded after its process ended
};

// Ends the main loop with this exit code (main loop only).
void request_exit(Shell& shell, int code);

// Shows window "main" and gives it the focus; with the activation token of the launcher that
// started a second instance, the desktop lets it come over the window in front.
void present_main_window(Shell& shell, const std::string& launch_token = {});

// Whether the view shows our own page (the caller of the bridge is the embedded page).
bool shows_local_page(const Shell& shell);

// Serves a framework command that the permission table allowed.
void serve_framework_command(Shell& shell, const std::string& name, const std::string& args_json,
                             const PermissionEntry& entry, CommandReply reply);

}  // namespace velmora::shell
