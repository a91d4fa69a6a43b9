#pragma once
// supervise_worker_job: the window application's side of one running worker. It records the
// job and its files, announces the job, sends the request, records and forwards every result
// line, judges how the worker ended and closes the job's history row.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/pipeline.h"
#include "core/model/result_entry.h"
#include "core/platform/event_sink.h"
#include "core/platform/process.h"
#include "src/jobs/job_control.h"
#include "src/jobs/job_end.h"
#include "src/jobs/messages.h"
#include "src/jobs/quit_gate.h"
#include "src/jobs/record_results.h"
#include "src/storage/jobs.h"
#include "src/storage/storage.h"

namespace velmora::jobs {

struct SupervisedJob {
  std::shared_ptr<storage::Storage> storage;
  std::vector<std::string> paths;
  Pipeline pipeline;  // as completed by the runner
  EventSink events;
  std::shared_ptr<JobControl> control;
  platform::ChildProcess child;
  storage::CollectImages collect;  // sizes and dimensions of the file rows
  QuitGate* quit_gate = nullptr;   // none: nothing waits for the job's end
  std::function<void(const JobEnd&)> record_end;
  std::function<void(const ResultEntry&)> record_result;  // before each result line's row
  RecordResults record_results;                           // unset: storage::record_file_results
};

// Success (the job ended 'completed' or 'cancelled') or the job's error text. On every failure
// after the job row exists the worker is killed and reaped and the job closed as 'error'; but a
// job stopped because the process ends (JobControl::ending) whose worker then ends without its
// report, or is killed, is closed as 'cancelled' unless files failed. The closing of the row and
// `record_end` pass the quit gate as one.
std::expected<void, std::string> supervise_worker_job(SupervisedJob job);

}  // namespace velmora::jobs
