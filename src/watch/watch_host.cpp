#include "src/watch/watch_host.h"

#include "core/json/parse.h"

namespace velmora::watch {

std::expected<std::unique_ptr<platform::DirWatcher>, std::string> start_dir_watcher(
    const std::string& folder, bool recursive, platform::DirWatchHandler handler) {
  auto watcher = platform::DirWatcher::create(std::move(handler));
  if (!watcher) return std::unexpected(std::move(watcher.error()));
  if (auto started = (*watcher)->start(folder, recursive); !started) return std::unexpected(started.error());
  return std::move(*watcher);
}

void emit_watch_status(const WatchHost& host, const json::Value& payload) {
  if (!host.jobs.events) return;
  try {
    host.jobs.events("watch-status", json::to_text(payload));
  } catch (...) {
    // A lost status event never stops the watch thread.
  }
}

}  // namespace velmora::watch
