#pragma once
// The update check: the channel from the preferences, the channel endpoint on the gateway,
// the selected release in `Updates`, lastUpdateCheck, and the status answers.

#include <expected>
#include <optional>
#include <string>

#include "core/json/value.h"
#include "src/updates/update_context.h"

namespace velmora::updates {

// The answer of a check.
struct UpdateStatus {
  bool available = false;
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // "2025-03-01 9:05:00.0 +00:00:00"
};

// {"available":false} or {"available":true,"date":…,"notes":…,"version":…}.
json::Value check_form(const UpdateStatus& status);

// `gateway_origin` without trailing "/", "/v1/apps/velmora/updates/", the channel and the
// placeholder path.
std::string channel_endpoint(std::string_view gateway_origin, std::string_view channel);

std::expected<UpdateStatus, std::string> check_for_update(const UpdateContext& app, Updates& updates);

// The status form: {"available":…,"downloaded":…[,"notes":…,"version":…]}; no request, no storage.
std::expected<json::Value, std::string> app_update_status(Updates& updates);

}  // namespace velmora::updates
