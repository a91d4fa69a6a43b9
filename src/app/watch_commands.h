#pragma once
// The watch-folder commands that the command layer answers itself (load_watch_history,
// set_automation_running) and the answers that hold until the watch folders are built in.

#include <string_view>

#include "src/app/answer.h"
#include "src/app/app.h"

namespace velmora::app {

inline constexpr std::size_t kMaxWatchFolders = 12;
inline constexpr std::size_t kMaxWatchIdBytes = 40;

Answer load_watch_history(App& app, std::string_view id);
Answer set_automation_running(App& app, bool enabled);

// Whether automation runs from the start: automationEnabled and automationOnStartup both true.
bool automation_on_startup(const json::Value& preferences);

}  // namespace velmora::app
