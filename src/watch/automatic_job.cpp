#include "src/watch/automatic_job.h"

#include <atomic>
#include <memory>

#include "src/storage/runtime_preferences.h"
#include "src/watch/commands.h"
#include "src/watch/seen_markers.h"

namespace velmora::watch {

Pipeline automatic_job_pipeline(const WatchFolder& folder, const json::Value& preferences) {
  Pipeline pipeline = folder.pipeline;
  RuntimeOptions runtime = storage::runtime_options_from_preferences(preferences);
  runtime.inputRoot = folder.folder;
  runtime.watchId = folder.id;
  runtime.stopOnError = !folder.continueOnError;
  runtime.collision = "suffix";
  runtime.notificationPolicy = folder.notifications;
  pipeline.runtime = std::move(runtime);
  return pipeline;
}

AutomaticJobOutcome run_automatic_job(const WatchHost& host, const WatchFolder& folder,
                                      const FolderSnapshot& snapshot, const FolderSnapshot& gone,
                                      std::string_view marker_key, const std::vector<std::string>& ready,
                                      FolderPending& pending) {
  storage::Storage& db = *host.jobs.storage;
  if (!host.running->load()) return AutomaticJobOutcome::kDeclined;
  const json::Value preferences = storage::load_preferences(db);
  if (!preference_true(preferences, "automationEnabled")) return AutomaticJobOutcome::kDeclined;
  if (jobs::job_slot_occupied(*host.jobs.state)) return AutomaticJobOutcome::kDeclined;

  emit_watch_status(host, json::Value(json::Object::from_members(
                              {{"count", ready.size()}, {"id", folder.id}, {"status", "processing"}})));

  // The runner's own events pass through; "job-started" tells that a worker got the files.
  auto started = std::make_shared<std::atomic<bool>>(false);
  jobs::JobHost job_host = host.jobs;
  job_host.events = [started, sink = host.jobs.events](std::string_view name, std::string_view payload) {
    if (name == "job-started") started->store(true);
    if (sink) sink(name, payload);
  };
  // The files become seen together with the job's end in the history, so that a quit cannot
  // leave a finished job whose files would run again after a restart.
  bool recorded = false;
  const std::vector<std::string>* seen = &ready;
  auto record = [&] {
    FolderSnapshot handled;
    for (const std::string& path : *seen) {
      if (auto s = snapshot.find(path); s != snapshot.end()) handled[path] = s->second;
    }
    // A file that comes back after it left is new.
    (void)record_seen_markers(db, marker_key, handled, gone);
    recorded = true;
  };
  // A job stopped because the program ends leaves the files it did not finish unseen: they run
  // after the next start.
  std::vector<std::string> finished;
  job_host.record_end = [&](const jobs::JobEnd& end) {
    if (!started->load()) return;
    if (end.quit) {
      finished = end.finished;
      seen = &finished;
    }
    record();
  };
  auto result = jobs::run_processing_job(job_host, ready, automatic_job_pipeline(folder, preferences));

  // A refused or failed start (another job took the slot, the worker could not be spawned)
  // processed nothing: the files stay pending and are offered again.
  const bool ran = started->load();
  if (ran) {
    if (!recorded) record();  // the supervision failed before the job's end
    for (const std::string& path : ready) pending.erase(path);
  }

  if (result) {
    emit_watch_status(host, watch_status_payload(folder.id, "completed", nullptr));
  } else {
    emit_watch_status(host, watch_status_payload(folder.id, "error", json::Value(result.error())));
  }
  return ran ? AutomaticJobOutcome::kRan : AutomaticJobOutcome::kNotStarted;
}

}  // namespace velmora::watch
