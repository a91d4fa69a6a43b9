#pragma once
// The watch-folder commands as the command layer answers them (load_watch_history,
// set_automation_running, set_watch_folders) and what the watch folders of an App run against.

#include <string_view>
#include <vector>

#include "src/app/answer.h"
#include "src/app/app.h"
#include "src/watch/watch_folder.h"
#include "src/watch/watch_host.h"

namespace velmora::app {

Answer load_watch_history(App& app, std::string_view id);
Answer set_automation_running(App& app, bool enabled);

Answer set_watch_folders(App& app, const std::vector<watch::WatchFolder>& folders);

// What the watch folders of `app` run against: its job host and its watch session's flag.
watch::WatchHost watch_host(App& app);

}  // namespace velmora::app
