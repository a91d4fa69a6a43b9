/*
 * Turns the stored channel preference into a gateway endpoint, asks it for a release through an
 * updater made for that one check, and replaces the selection in Updates under its lock. A failure
 * before that replacement leaves the earlier selection and package as they were, while clock and
 * settings failures come after it and leave the new selection in place. The status answer reads
 * the same state under the same lock, so release and package are seen together.
 */
#include "src/updates/update_check.h"

#include "core/base/status_macros.h"
#include "src/updates/messages.h"
#include "src/updates/url.h"

namespace velmora::updates {
namespace {

// An absent text becomes JSON null, so its key still appears in the answer.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

}  // namespace

json::Value check_form(const UpdateStatus& status) {
  json::Object o;
  o.insert("available", status.available);
  if (status.available) {
    o.insert("date", optional_text(status.date));
    o.insert("notes", optional_text(status.notes));
    o.insert("version", status.version);
  }
  return o;
}

std::string channel_endpoint(std::string_view gateway_origin, std::string_view channel) {
  while (!gateway_origin.empty() && gateway_origin.back() == '/') gateway_origin.remove_suffix(1);
  return std::string(gateway_origin) + "/v1/apps/velmora/updates/" + std::string(channel) +
         "/{{target}}/{{arch}}/{{current_version}}";
}

std::expected<UpdateStatus, std::string> check_for_update(const UpdateContext& app, Updates& updates) {
  if (!app.updater) return std::unexpected(std::string(kSigningKeyNotConfigured));

  json::Value preferences = load_preferences(app.settings);
  std::string channel = "stable";
  // A missing or non-text channel keeps "stable", so 5 counts as stable while the text "Beta" is
  // refused.
  if (const json::Value* v = preferences.find("updateChannel"); v && v->is_string()) channel = v->as_string();
  if (channel != "stable" && channel != "beta") return std::unexpected(std::string(kInvalidUpdateChannel));

  const std::string endpoint = channel_endpoint(app.gateway_origin, channel);
  // Parsed early so that a bad origin is answered with the parser's message before an updater is
  // made.
  VELMORA_RETURN_IF_ERROR(parse_url(endpoint));
  UpdaterSection section = *app.updater;
  section.endpoints = {endpoint};
  VELMORA_TRY(auto updater, make_updater(section, endpoint, app.running_version, app.ca_file, app.limits));

  VELMORA_TRY(auto found, run_update_check(updater));

  UpdateStatus status;
  if (found) {
    status.available = true;
    status.version = found->version;
    status.notes = found->notes;
    if (found->date) status.date = format_release_date(*found->date);
  }

  auto stored = platform::run_locked(updates.lock, [&]() -> std::expected<void, std::string> {
    updates.release = std::move(found);
    // The package goes even when the same version is found again, so a download must follow each
    // successful check.
    updates.package.reset();
    return {};
  });
  VELMORA_RETURN_IF_ERROR(std::move(stored));

  auto since_epoch = app.now().time_since_epoch();
  if (since_epoch.count() < 0) return std::unexpected(std::string(kClockBeforeEpoch));
  // The cast drops the fraction: 1748779200750 ms becomes 1748779200 s and is stored as
  // 1748779200000.
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  VELMORA_RETURN_IF_ERROR(app.settings.put("lastUpdateCheck", json::Value(seconds * 1000)));
  return status;
}

std::expected<json::Value, std::string> app_update_status(Updates& updates) {
  return platform::run_locked(updates.lock, [&]() -> std::expected<json::Value, std::string> {
    json::Object o;
    o.insert("available", updates.release.has_value());
    o.insert("downloaded", updates.release.has_value() && updates.package.has_value());
    if (updates.release) {
      o.insert("notes", optional_text(updates.release->notes));
      o.insert("version", updates.release->version);
    }
    return json::Value(std::move(o));
  });
}

}  // namespace velmora::updates
