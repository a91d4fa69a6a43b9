#include "src/watch/automatic_job.h"

#include <atomic>
#include <memory>
#include <set>

#include "src/storage/runtime_preferences.h"
#include "src/watch/commands.h"
#include "src/watch/seen_markers.h"

namespace velmora::watch {
namespace {

// The signatures that the scan recorded for `paths`.
FolderSnapshot signatures_of(const FolderSnapshot& snapshot, const std::vector<std::string>& paths) {
  FolderSnapshot out;
  for (const std::string& path : paths) {
    if (auto s = snapshot.find(path); s != snapshot.end()) out.emplace(path, s->second);
  }
  return out;
}

}  // namespace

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
  // Both run on this thread, inside the runner.
  std::set<std::string> under_way, handled;
  job_host.record_result = [&](const ResultEntry& entry) {
    if (!entry.error && !entry.output) {
      under_way.insert(entry.path);
      return;
    }
    handled.insert(entry.path);
  };
  // A file's marker commits with its row: a crash before leaves neither (the worker removes the
  // output it could not report and the file runs again), after it both.
  job_host.record_results = [&](std::int64_t job_id, std::span<const ResultEntry> entries) {
    return record_rows_with_markers(db, job_id, entries, marker_key, snapshot);
  };
  bool quit = false;
  job_host.record_end = [&](const jobs::JobEnd& end) {
    if (!started->load()) return;
    quit = end.quit;
    // A file that comes back after it left is new.
    (void)record_seen_markers(db, marker_key, {}, gone);
  };
  auto result = jobs::run_processing_job(job_host, ready, automatic_job_pipeline(folder, preferences));

  // A refused or failed start (another job took the slot, the worker could not be spawned)
  // processed nothing: the files stay pending and are offered again.
  const bool ran = started->load();
  if (ran) {
    const bool progressed = !under_way.empty() || !handled.empty();
    std::vector<std::string> given_up;
    for (const std::string& path : ready) {
      auto file = pending.find(path);
      if (file == pending.end()) continue;
      if (handled.contains(path)) {
        pending.erase(file);
      } else if (!quit && (under_way.contains(path) || !progressed) && ++file->second.unfinished_jobs >= 2) {
        given_up.push_back(path);
        pending.erase(file);
      }
    }
    if (!given_up.empty()) (void)record_seen_markers(db, marker_key, signatures_of(snapshot, given_up), {});
  }

  if (result) {
    emit_watch_status(host, watch_status_payload(folder.id, "completed", nullptr));
  } else {
    emit_watch_status(host, watch_status_payload(folder.id, "error", json::Value(result.error())));
  }
  return ran ? AutomaticJobOutcome::kRan : AutomaticJobOutcome::kNotStarted;
}

}  // namespace velmora::watch
