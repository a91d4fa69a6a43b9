// The window module's entry: window mode with the command layer behind the page. The program
// loads this library only to open the window (src/app/window_module.h).

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/base/status_macros.h"
#include "core/log/log.h"
#include "core/platform/process.h"
#include "core/platform/quit_signals.h"
#include "src/app/app.h"
#include "src/app/dispatcher.h"
#include "src/app/log_facility.h"
#include "src/app/setup.h"
#include "src/app/window_module.h"
#include "src/shell/glib_log.h"
#include "src/shell/history_trouble_dialog.h"
#include "src/shell/window_app.h"
#include "src/storage/history_damage.h"

// Read by the program before it calls the entry: a module of another build is never called.
extern "C" __attribute__((visibility("default"))) const char velmora_window_interface[] =
    VELMORA_WINDOW_INTERFACE(VELMORA_VERSION);

extern "C" __attribute__((visibility("default"))) int velmora_window_main(int argc, char** argv) {
  using namespace velmora;
  platform::ignore_write_signals();
  std::unique_ptr<app::App> application = app::make_app();
  app::App& a = *application;
  // A logout, a closed terminal or Ctrl+C ends the window as its tray's quit does. The running
  // job is stopped and recorded on the signal's own thread, so that neither a busy main loop nor
  // a dialog's own loop holds that back; the window's end then finds nothing left to wait for.
  (void)platform::watch_quit_signals([&a](int) {
    app::finish_before_exit(a);
    shell::quit_window_app();
  });
  // Until set-up reads the preferences, the level of preferences that name none: the debug
  // records of GLib's start (D-Bus, GIO modules) are kept only when the user asked for them.
  log::set_max_level(log::Level::Info);
  app::install_log_facility(a.folders.logs.value_or(""), true);
  shell::route_glib_logs();

  shell::WindowHooks hooks;
  hooks.commands = [&a](std::string_view name, std::string_view args, shell::CommandReply reply) {
    return app::dispatch_command(a, name, args, std::move(reply));
  };
  hooks.setup = [&a](const shell::SetupContext& context) -> std::expected<shell::SetupResult, std::string> {
    a.desktop = context.desktop;
    a.events = context.events;
    VELMORA_RETURN_IF_ERROR(
        app::setup_app_asking(a, [](const std::string& path, const storage::HistoryLook& trouble) {
          return shell::ask_about_history({path, std::string(storage::trouble_name(trouble.trouble)),
                                           trouble.subject, trouble.why, trouble.log_pages, trouble.changed});
        }));
    return shell::SetupResult{app::restore_window(a), *a.folders.data, app::appearance_preference(a)};
  };
  hooks.started = [&a] {
    app::start_automation(a);
    app::spawn_startup_update_check(a);
  };
  hooks.minimize_to_tray = [&a] { return app::minimize_to_tray(a); };
  hooks.ending = [&a] { app::finish_before_exit(a); };
  int code = shell::run_window_app(argc, argv, std::move(hooks));
  // The watch thread and running tasks end with the process; only the running job's end was
  // waited for.
  std::fflush(stdout);
  std::_Exit(code);
}
