/*
 * Opens the stored history and builds the rest of the application on it. setup_app_asking fills
 * app.storage first; the log level, the update context and the installer wrapper come after it
 * because they read from it. The background work and the preference getters use the same storage
 * later. The exit path and the installer path share the watch flag and app.state, and both clear
 * the flag before they end the jobs.
 */
#include "src/app/setup.h"

#include <chrono>

#include "core/base/status_macros.h"
#include "core/log/log.h"
#include "core/platform/folders.h"
#include "src/app/history_upkeep.h"
#include "src/app/log_facility.h"
#include "src/app/messages.h"
#include "src/app/watch_commands.h"
#include "src/jobs/quit_jobs.h"
#include "src/storage/history_damage.h"
#include "src/storage/runtime_preferences.h"
#include "src/updates/settings_store.h"
#include "src/updates/startup_update.h"
#include "src/watch/commands.h"

namespace velmora::app {

namespace {

// Missing storage, a missing key and a value of another type all give false, whichever `value` is
// asked for: with the text "true" stored, asking for true and asking for false both answer false.
bool preference_is(App& app, std::string_view key, bool value) {
  if (!app.storage) return false;
  json::Value preferences = storage::load_preferences(*app.storage);
  const json::Value* v = preferences.find(key);
  return v != nullptr && v->is_bool() && v->as_bool() == value;
}

}  // namespace

std::expected<void, std::string> setup_app(App& app) {
  return setup_app_asking(app, nullptr);
}

std::expected<void, std::string> setup_app_asking(App& app, const HistoryQuestion& ask) {
  if (!app.folders.data) return std::unexpected(std::string(kCannotLocateDataFolder));
  VELMORA_RETURN_IF_ERROR(platform::create_folders(*app.folders.data));
  const std::string database = *app.folders.data + "/" + std::string(storage::kDatabaseFileName);
  auto opened = storage::open_looked_at_history(database, true);
  if (!opened && ask) {
    const bool move_aside = ask(database, opened.error());
    if (move_aside && opened.error().trouble == storage::HistoryTrouble::kDamaged) {
      auto moved = storage::move_history_aside(database, std::chrono::system_clock::now());
      if (!moved) {
        // Told as the question is, not only on standard error.
        (void)ask(database, moved.error());
        return std::unexpected(history_cannot_be_opened(database, storage::trouble_text(moved.error())));
      }
      log::write(log::Level::Warn, "velmora::setup", "damaged history moved aside to " + *moved);
      // The second attempt replaces `opened`, so the check below covers both openings.
      opened = storage::open_looked_at_history(database, true);
      // What keeps the new one from opening (a full disk) is told as well.
      if (!opened) (void)ask(database, opened.error());
    }
  }
  if (!opened)
    return std::unexpected(history_cannot_be_opened(database, storage::trouble_text(opened.error())));
  app.storage = std::move(*opened);
  log::set_max_level(log_level_from_preferences(storage::load_preferences(*app.storage)));
  app.update_context = updates::system_update_context(updates::storage_settings(app.storage), app.events);
  // The wrapper keeps a reference to app, so app must outlive the update context.
  app.update_context.install = installer_ending_jobs(app, std::move(app.update_context.install));
  return {};
}

void start_automation(App& app) {
  watch::start_automation(watch_host(app));
  start_history_upkeep(app.storage);
}

void spawn_startup_update_check(App& app) {
  app.tasks.submit([&app] { updates::startup_update_check(app.update_context, app.updates); });
}

bool minimize_to_tray(App& app) {
  return preference_is(app, "minimizeToTray", true);
}

bool restore_window(App& app) {
  // Negated, so that an unset preference restores the window, while minimize_to_tray needs a
  // stored true.
  return !preference_is(app, "restoreWindow", false);
}

void finish_before_exit(App& app) {
  app.watch_session.running.store(false);
  jobs::quit_jobs(app.state);
}

updates::Installer installer_ending_jobs(App& app, updates::Installer install) {
  // An empty installer stays empty; wrapped, it would look set and have nothing to call.
  if (!install) return install;
  return [&app, install = std::move(install)](updates::PackageFile package,
                                              const updates::UpdateRelease& release) {
    // exchange stops the watching and tells whether it was on, so a failed start does not switch
    // on a session that was off.
    const bool watching = app.watch_session.running.exchange(false);
    jobs::end_jobs(app.state);
    auto started = install(std::move(package), release);
    if (!started) {
      // Jobs are allowed before the watch flag returns, so watching does not resume while jobs are
      // refused.
      jobs::allow_jobs(app.state);
      if (watching) app.watch_session.running.store(true);
    }
    return started;
  };
}

std::string appearance_preference(App& app) {
  if (!app.storage) return "";
  json::Value preferences = storage::load_preferences(*app.storage);
  const json::Value* v = preferences.find("appearance");
  if (v == nullptr || !v->is_string()) return "";
  const std::string& text = v->as_string();
  return text == "light" || text == "dark" || text == "system" ? text : "";
}

}  // namespace velmora::app
