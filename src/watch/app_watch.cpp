/*
 * Adapts the watch code to the application's service table: both folder services parse the JSON
 * argument first and hand back a parse error as it is, and only set_watch_folders goes on to write
 * storage.
 */
#include "src/watch/app_watch.h"

#include "src/watch/commands.h"
#include "src/watch/watch_folder.h"

namespace velmora::watch {

WatchHost watch_host(app::App& app) {
  WatchHost host;
  host.jobs = app::job_host(app);
  // The session's own flag, not a copy, so raising it in set_watch_folders reaches the watch
  // thread.
  host.running = &app.watch_session.running;
  return host;
}

app::WatchServices watch_services() {
  app::WatchServices services;
  services.check_folders = [](const json::Value& folders) -> std::expected<void, std::string> {
    auto list = watch_folders_from_value(folders);
    if (!list) return std::unexpected(std::move(list.error()));
    return {};
  };
  services.set_watch_folders = [](app::App& app,
                                  const json::Value& folders) -> std::expected<void, std::string> {
    auto list = watch_folders_from_value(folders);
    if (!list) return std::unexpected(std::move(list.error()));
    return set_watch_folders(*app.storage, app.watch_session.running, *list);
  };
  services.start_automation = [](app::App& app) { start_automation(watch_host(app)); };
  return services;
}

}  // namespace velmora::watch
