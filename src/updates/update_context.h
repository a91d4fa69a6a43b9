#pragma once
// What the update operations need of the application: its updater section and gateway origin,
// the running version, the settings store, the event sink, and the installer and restart hooks.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/event_sink.h"
#include "src/updates/settings_store.h"
#include "src/updates/updater.h"

namespace velmora::updates {

inline constexpr std::string_view kRunningVersion = "0.1.2";

// Starts the verified package, whose file it takes over. The system installer ends the process
// once the start succeeded; an installer that returns success leads to the update history entry
// and a restart.
using Installer =
    std::function<std::expected<void, std::string>(PackageFile package, const UpdateRelease& release)>;

struct UpdateContext {
  std::optional<UpdaterSection> updater;  // absent: this build has no updater
  std::string gateway_origin;
  std::string running_version{kRunningVersion};
  std::string ca_file;  // trusted authorities of the updater's requests; empty means the system's
  TransferLimits limits;
  std::string package_base;  // where downloaded packages go; empty means update_folder_base()
  SettingsStore settings;
  EventSink events;
  Installer install;
  std::function<void()> restart;
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

// The build's updater section: the stable endpoint on the gateway and the configured key, or
// nothing when the build has no key.
std::optional<UpdaterSection> configured_updater_section();

// The context of the running program: build settings, the system installer and restart.
UpdateContext system_update_context(SettingsStore settings, EventSink events);

// Emits an event; a sink that fails is ignored.
void emit_event(const EventSink& events, std::string_view name, const json::Value& payload);

}  // namespace velmora::updates
