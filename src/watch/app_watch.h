#pragma once
// The watch folders as the command layer of the application calls them: the folders argument,
// the body of set_watch_folders and the start of automation at set-up.

#include "src/app/app.h"
#include "src/watch/watch_host.h"

namespace velmora::watch {

// What the watch folders of `app` run against: its job host and its watch session's flag.
WatchHost watch_host(app::App& app);

// The services that replace app::basic_watch_services().
app::WatchServices watch_services();

}  // namespace velmora::watch
