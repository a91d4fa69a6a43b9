#pragma once
// run_processing_job: one job of the window application from its paths and pipeline to its end:
// the pipeline completed from the preferences, the output folder resolved and remembered, the
// worker started in the job slot and supervised, the slot freed, the notification raised and,
// after a success, the output folder opened.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/collect.h"
#include "core/model/pipeline.h"
#include "core/model/result_entry.h"
#include "core/platform/desktop.h"
#include "core/platform/event_sink.h"
#include "src/jobs/job_control.h"
#include "src/jobs/job_end.h"
#include "src/jobs/record_results.h"
#include "src/storage/jobs.h"
#include "src/storage/storage.h"

namespace velmora::jobs {

// What a job runs against; shared by every job of the process.
struct JobHost {
  std::shared_ptr<storage::Storage> storage;
  AppState* state = nullptr;
  EventSink events;
  Desktop desktop;
  std::string worker_program;                               // empty: the running executable
  storage::CollectImages collect = engine::collect_images;  // sizes and dimensions of file rows
  // What the job's starter records with the job's end: called on the supervising thread right
  // after the job's history row is closed (or its closing failed), before "history-changed",
  // and within the quit gate of `state` together with the closing.
  std::function<void(const JobEnd&)> record_end;
  // What the starter records with each result line of the worker (a file's start, its final
  // result): called on the supervising thread just before the line's row is written, so that
  // nothing it records for a file comes without the output the line names being in place.
  std::function<void(const ResultEntry&)> record_result;
  // How each group of rows is written, in one commit: with what the starter keeps beside them
  // (a watch folder's seen markers); unset, the rows alone.
  RecordResults record_results;
};

// Blocks until the job has ended; success, or the job's error text.
std::expected<void, std::string> run_processing_job(const JobHost& host, std::vector<std::string> paths,
                                                    Pipeline pipeline);

// The preferences' parts of a pipeline: the runtime options when it has none, and the worker
// count from parallel.
void complete_pipeline_from_preferences(Pipeline& pipeline, const json::Value& preferences);

}  // namespace velmora::jobs
