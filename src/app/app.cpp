/*
 * Builds the application handle from the build's settings, the process's environment and the
 * engine's functions, and serves what jobs and commands draw from it. make_app leaves storage,
 * events and desktop at their defaults, so set-up has to fill them before job_host is called,
 * which takes them over as they are at that moment.
 */
#include "src/app/app.h"

#include "core/base/status_macros.h"
#include "core/engine/collect.h"
#include "core/engine/estimate.h"
#include "core/engine/inspect.h"
#include "core/engine/preview.h"
#include "core/engine/self_test.h"
#include "core/json/parse.h"
#include "core/platform/folders.h"
#include "src/updates/build_settings.h"
#include "src/updates/update_context.h"

#ifndef VELMORA_VERSION
#error "VELMORA_VERSION is the project's version"
#endif

namespace velmora::app {

AppInfo build_app_info() {
  AppInfo info;
  info.version = VELMORA_VERSION;
  info.identifier = std::string(platform::kApplicationIdentifier);
  info.updaterConfigured = updates::configured_updater_section().has_value();
  info.siteBase = "https://" + std::string(updates::build_settings().site_host);
  return info;
}

AppFolders environment_folders() {
  platform::FolderEnvironment env = platform::process_folder_environment();
  return {platform::application_data_folder(env), platform::application_log_folder(env),
          platform::application_cache_folder(env)};
}

EngineServices engine_services() {
  EngineServices e;
  e.collect_images = engine::collect_images;
  e.inspect_image_file = engine::inspect_image_file;
  e.estimate_output_size = engine::estimate_output_size;
  e.compare_image_preview = engine::compare_image_preview;
  // Wrapped because the engine answers with its own result type while the service promises a JSON
  // value; an error is passed on.
  e.run_codec_self_test = []() -> std::expected<json::Value, std::string> {
    VELMORA_TRY(auto result, engine::run_codec_self_test());
    return engine::self_test_value(result);
  };
  return e;
}

std::unique_ptr<App> make_app() {
  auto app = std::make_unique<App>();
  app->info = build_app_info();
  app->folders = environment_folders();
  app->engine = engine_services();
  return app;
}

// The host points into app.state, so the app has to outlive the host and the jobs run with it.
jobs::JobHost job_host(App& app) {
  jobs::JobHost host;
  host.storage = app.storage;
  host.state = &app.state;
  host.events = app.events;
  host.desktop = app.desktop;
  host.worker_program = app.worker_program;
  host.collect = app.engine.collect_images;
  return host;
}

void emit(const App& app, std::string_view name, const json::Value& payload) {
  if (!app.events) return;
  // Turning the payload into text is inside the try as well, so a failure there also costs only
  // the event.
  try {
    app.events(name, json::to_text(payload));
  } catch (...) {
    // A lost event never stops the work that sent it.
  }
}

}  // namespace velmora::app
