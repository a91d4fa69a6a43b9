#pragma once
// Downloading the selected release with progress events and signature verification, and
// installing it at once or marking it for the next start, with the update history.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "src/updates/update_context.h"

namespace velmora::updates {

// Fetches the selected release's package, emitting "update-progress" per received piece, verifies
// it, and stores it in `updates` when the selection still has its version ("update-downloaded").
std::expected<void, std::string> download_update(const UpdateContext& app, Updates& updates);

// onRestart: stores pendingUpdate. Otherwise hands the downloaded package to the installer; when
// the installer returns, appends to updateHistory and restarts.
std::expected<void, std::string> install_app_update(const UpdateContext& app, Updates& updates,
                                                    bool onRestart);

}  // namespace velmora::updates
