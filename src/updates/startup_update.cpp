/*
 * Runs the update steps in order and returns at the first one that fails or is not wanted. A
 * pending version lets the check run even with checks off, and the download even with automatic
 * downloads off, but it is installed only if the check offers exactly that version.
 */
#include "src/updates/startup_update.h"

#include "src/updates/update_check.h"
#include "src/updates/update_install.h"

namespace velmora::updates {

void startup_update_check(const UpdateContext& app, Updates& updates) {
  json::Value preferences = load_preferences(app.settings);
  std::optional<std::string> pending;
  if (auto stored = app.settings.get("pendingUpdate"); stored && *stored && (*stored)->is_string()) {
    pending = (*stored)->as_string();
  }
  const json::Value* check_updates = preferences.find("checkUpdates");
  const bool checks_off = check_updates && check_updates->is_bool() && !check_updates->as_bool();
  if (checks_off && !pending) return;
  if (!app.updater) return;

  auto status = check_for_update(app, updates);
  if (!status) return;
  emit_event(app.events, "update-available", check_form(*status));
  if (!status->available) return;

  const json::Value* auto_download = preferences.find("autoDownload");
  const bool downloads_on = auto_download && auto_download->is_bool() && auto_download->as_bool();
  const bool pending_offered = pending && *pending == status->version;
  if (!downloads_on && !pending_offered) return;

  if (!download_update(app, updates)) return;
  // The pending entry is cleared before the install, so that a failing install is not tried again
  // at the next start.
  if (!pending_offered) return;

  (void)app.settings.put("pendingUpdate", json::Value());
  (void)install_app_update(app, updates, false);
}

}  // namespace velmora::updates
