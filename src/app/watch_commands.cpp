/*
 * Passes the watch-folder commands on to storage and the watch library, all around one running
 * flag: the switch stores it, the folder setter receives it, and the host points at it.
 */
#include "src/app/watch_commands.h"

#include "src/app/messages.h"
#include "src/storage/history.h"
#include "src/watch/commands.h"
#include "src/watch/validation.h"

namespace velmora::app {

Answer load_watch_history(App& app, std::string_view id) {
  if (id.size() > watch::kMaxWatchIdBytes) return std::unexpected(std::string(kInvalidWatcher));
  return to_answer(storage::list_watch_jobs(*app.storage, id));
}

Answer set_automation_running(App& app, bool enabled) {
  app.watch_session.running.store(enabled);
  return null_answer();
}

Answer set_watch_folders(App& app, const std::vector<watch::WatchFolder>& folders) {
  return to_answer(watch::set_watch_folders(*app.storage, app.watch_session.running, folders));
}

watch::WatchHost watch_host(App& app) {
  watch::WatchHost host;
  host.jobs = job_host(app);
  // A pointer, not a copy: the app must outlive the host.
  host.running = &app.watch_session.running;
  return host;
}

}  // namespace velmora::app
