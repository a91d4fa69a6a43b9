/*
 * Builds the running program's update context from the build settings and the caller's store and
 * sink, and passes events to that sink as JSON text. A build without a key gets no updater
 * section, which check_for_update then answers with an error.
 */
#include "src/updates/update_context.h"

#include "core/json/parse.h"
#include "src/updates/build_settings.h"
#include "src/updates/installer.h"
#include "src/updates/update_check.h"

namespace velmora::updates {

std::optional<UpdaterSection> configured_updater_section() {
  const BuildSettings& build = build_settings();
  if (build.updater_pubkey.empty()) return std::nullopt;
  UpdaterSection section;
  section.pubkey = std::string(build.updater_pubkey);
  section.endpoints.push_back(channel_endpoint(build.gateway_origin, "stable"));
  return section;
}

UpdateContext system_update_context(SettingsStore settings, EventSink events) {
  UpdateContext app;
  app.updater = configured_updater_section();
  app.gateway_origin = std::string(build_settings().gateway_origin);
  app.settings = std::move(settings);
  app.events = std::move(events);
  app.install = system_installer();
  app.restart = system_restart;
  return app;
}

void emit_event(const EventSink& events, std::string_view name, const json::Value& payload) {
  // Calling an empty std::function throws, so a context without a sink returns before any text is
  // made.
  if (!events) return;
  try {
    events(name, json::to_text(payload));
  } catch (...) {
    // Delivery failures never stop an update operation.
  }
}

}  // namespace velmora::updates
