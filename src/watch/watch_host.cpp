/*
 * Supplies the platform's folder watcher and the status events of the watch loop. A payload is
 * built first, then turned into text and given to the job host's event sink.
 */
#include "src/watch/watch_host.h"

#include "core/base/status_macros.h"
#include "core/json/parse.h"

namespace velmora::watch {

std::expected<std::unique_ptr<platform::DirWatcher>, std::string> start_dir_watcher(
    const std::string& folder, bool recursive, platform::DirWatchHandler handler) {
  VELMORA_TRY(auto watcher, platform::DirWatcher::create(std::move(handler)));
  // A failed start returns here and destroys the watcher, so callers receive a started one or an
  // error.
  VELMORA_RETURN_IF_ERROR(watcher->start(folder, recursive));
  return watcher;
}

void emit_watch_status(const WatchHost& host, const json::Value& payload) {
  // Calling an empty std::function would throw.
  if (!host.jobs.events) return;
  try {
    host.jobs.events("watch-status", json::to_text(payload));
  } catch (...) {
    // A lost status event never stops the watch thread.
  }
}

json::Value watch_status_payload(std::string_view id, std::string_view status, json::Value error) {
  return json::Value(json::Object::from_members(
      {{"error", std::move(error)}, {"id", json::Value(id)}, {"status", json::Value(status)}}));
}

}  // namespace velmora::watch
