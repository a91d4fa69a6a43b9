#pragma once
// read_application_logs, open_local_folder and request_notification_permission.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/app/answer.h"
#include "src/app/app.h"

namespace velmora::app {

inline constexpr std::uint64_t kLogTailBytes = 64'000;

// The last 64,000 bytes of the newest "*.log" file of `folder` as text (invalid UTF-8 replaced),
// "" when there is none, or the I/O error's text.
std::expected<std::string, std::string> read_log_tail(const std::string& folder);

Answer read_application_logs(App& app);

// kind "logs" opens the log folder; otherwise `path`, which must name an existing folder.
Answer open_local_folder(App& app, const std::optional<std::string>& path,
                         const std::optional<std::string>& kind);

Answer request_notification_permission(App& app);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace velmora::app
