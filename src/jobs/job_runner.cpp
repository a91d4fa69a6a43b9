/*
 * Takes one job from its request to its end. It completes the pipeline from the stored
 * preferences, settles and stores the output folder, claims the slot with a newly spawned worker,
 * supervises that worker and frees the slot. The notice and the opening of the folder come after
 * that, and both are skipped when the process is ending. An error before supervision returns at
 * once without a notice, while a supervision error is kept until the slot is free and then
 * returned.
 */
#include "src/jobs/job_runner.h"

#include "core/base/status_macros.h"
#include "core/json/convert.h"
#include "src/jobs/job_notification.h"
#include "src/jobs/messages.h"
#include "src/jobs/output_folder.h"
#include "src/jobs/supervision.h"
#include "src/jobs/worker.h"
#include "src/storage/runtime_preferences.h"
#include "src/storage/settings.h"

namespace velmora::jobs {
namespace {

std::expected<platform::ChildProcess, std::string> spawn_worker(const JobHost& host,
                                                                const json::Value& prefs) {
  std::string program =
      host.worker_program.empty() ? std::string(platform::kRunningExecutable) : host.worker_program;
  const json::Value* priority = prefs.find("priority");
  std::string level = priority != nullptr && priority->is_string() ? priority->as_string() : "normal";
  // The supervision records every line and confirms each.
  return platform::spawn_process({std::move(program),
                                  {std::string(kWorkerFlag)},
                                  {{std::string(kPriorityVariable), std::move(level)},
                                   {std::string(kHistoryVariable), storage::database_file(*host.storage)}},
                                  platform::ChildStderr::kNull});
}

std::expected<void, std::string> supervise(const JobHost& host, const std::vector<std::string>& paths,
                                           const Pipeline& pipeline, StartedWorker worker) {
  // Exceptions become error results here because the caller still has to release the slot; one
  // that escaped would leave it occupied and block later starts.
  try {
    return supervise_worker_job({host.storage, paths, pipeline, host.events, std::move(worker.control),
                                 std::move(worker.child), host.collect, &host.state->quit_gate,
                                 host.record_end, host.record_result, host.record_results});
  } catch (const std::exception& e) {
    return std::unexpected(supervision_failed(e.what()));
  } catch (...) {
    return std::unexpected(std::string(kSupervisionFailed));
  }
}

}  // namespace

void complete_pipeline_from_preferences(Pipeline& pipeline, const json::Value& preferences) {
  std::optional<std::uint64_t> parallel;
  if (const json::Value* v = preferences.find("parallel")) {
    if (auto n = json::json_value_to_u64(*v)) parallel = *n;
  }
  // With a "parallel" of 4, a pipeline without runtime options gets 4 workers whatever it asked
  // for; one that brings its options keeps a count of 3, but a count of 0 becomes 4.
  if (!pipeline.runtime) {
    pipeline.runtime = storage::runtime_options_from_preferences(preferences);
    if (parallel) pipeline.workers = *parallel;
  }
  if (pipeline.workers == 0 && parallel) pipeline.workers = *parallel;
}

std::expected<void, std::string> run_processing_job(const JobHost& host, std::vector<std::string> paths,
                                                    Pipeline pipeline) {
  storage::Storage& db = *host.storage;
  json::Value preferences = storage::load_preferences(db);
  complete_pipeline_from_preferences(pipeline, preferences);

  VELMORA_TRY(pipeline.output, resolve_output_folder(pipeline.output, paths, preferences, db));
  // Remembered even when the start is refused below.
  VELMORA_RETURN_IF_ERROR(storage::put_setting(db, kLastOutputDirectoryKey, json::Value(pipeline.output)));

  VELMORA_TRY(auto worker, occupy_job_slot(*host.state, [&] { return spawn_worker(host, preferences); }));
  const std::string policy = pipeline.runtime->notificationPolicy;
  const std::string output_folder = pipeline.output;
  // A reference of its own, since `worker` is moved away and the slot emptied before job_ending
  // reads the handle.
  const std::shared_ptr<JobControl> control = worker.control;

  auto result = supervise(host, paths, pipeline, std::move(worker));

  // The slot is freed before the notice, so a new job can start by the time it appears. If the
  // release fails, its error is returned in place of the job's result.
  VELMORA_RETURN_IF_ERROR(release_job_slot(*host.state));
  // Stopped because the process ends: nobody is left to read a notice or see a folder.
  if (job_ending(*control)) return result;
  // A policy other than "all" and "errors" shows nothing.
  if (policy == "all") {
    notify_job_finished(db, host.desktop, !result.has_value());
  } else if (policy == "errors" && !result) {
    notify_job_finished(db, host.desktop, true);
  }
  if (result) {
    const json::Value again = storage::load_preferences(db);  // changes made during the job count
    const json::Value* open = again.find("openOutput");
    if (open != nullptr && open->is_bool() && open->as_bool() && host.desktop.open_path) {
      (void)host.desktop.open_path(output_folder);
    }
  }
  return result;
}

}  // namespace velmora::jobs
