#include "src/jobs/supervision.h"

#include "core/base/status_macros.h"
#include "core/json/parse.h"
#include "core/model/event.h"
#include "src/jobs/left_work.h"
#include "src/jobs/line_batches.h"
#include "src/jobs/worker_input.h"
#include "src/jobs/worker_temporaries.h"

namespace velmora::jobs {
namespace {

void emit(const EventSink& events, std::string_view name, std::string_view payload) {
  if (events) events(name, payload);
}

// What the reading loop saw: a final status ("completed", "cancelled"), the failed files, the
// files finished, and whether the worker itself reported an error.
struct Reading {
  std::optional<std::string> status;
  std::uint64_t failed = 0;
  std::vector<std::string> finished;
  bool refused = false;
};

std::expected<void, std::string> read_events(SupervisedJob& job, std::int64_t job_id, platform::UniqueFd out,
                                             Reading& reading) {
  platform::LineReader reader(std::move(out), 8192);
  LineBatches batches(reader);
  for (;;) {
    VELMORA_TRY(auto lines, batches.next());
    if (lines.empty()) return {};
    WorkerEvents batch = read_worker_events(lines);
    // The batch's results in one commit; each is announced, and its source may go, only once it
    // is on record.
    if (job.record_result)
      for (const ResultEntry& entry : batch.results) job.record_result(entry);
    auto recorded = job.record_results ? job.record_results(job_id, batch.results)
                                       : storage::record_file_results(*job.storage, job_id, batch.results);
    std::size_t result_index = 0;
    for (Event& event : batch.events) {
      if (auto* finished = std::get_if<Event::Finished>(&event.value)) {
        if (finished->error) {
          reading.refused = true;
          return std::unexpected(std::move(*finished->error));
        }
        reading.status = finished->cancelled ? "cancelled" : "completed";
        continue;
      }
      const ResultEntry& entry = std::get<Event::Result>(event.value).entry;
      if (entry.error) ++reading.failed;
      if (entry.error || entry.output) reading.finished.push_back(entry.path);
      if (result_index++ == recorded.stored) return std::unexpected(std::move(*recorded.error));
      // The worker keeps a file's outputs, and removes its source, only once its line is on
      // record; one that has ended needs no word.
      confirm_recorded(*job.control);
      emit(job.events, "image-result", result_entry_json(entry));
    }
    if (batch.error) return std::unexpected(std::string(kIpcErrorPrefix) + *batch.error);
  }
}

// Closes the job's row with `close`, then records what the starter records with it; a quit
// comes before both or after both.
std::expected<void, std::string> end_job(SupervisedJob& job, const Reading& reading,
                                         const std::function<std::expected<void, std::string>()>& close) {
  std::expected<void, std::string> closed;
  auto end = [&] {
    closed = close();
    if (job.record_end) job.record_end(JobEnd{job_ending(*job.control), reading.finished});
  };
  if (job.quit_gate != nullptr) {
    job.quit_gate->pass(end);
  } else {
    end();
  }
  return closed;
}

// The error path: the worker is killed and reaped, the job closed as 'error'.
std::expected<void, std::string> fail_job(SupervisedJob& job, std::int64_t job_id, const Reading& reading,
                                          std::string error) {
  const platform::ProcessId pid = job.child.pid();
  (void)job.child.terminate();
  (void)job.child.wait();
  remove_worker_temporaries(job.pipeline, pid);
  VELMORA_RETURN_IF_ERROR(end_job(job, reading, [&]() -> std::expected<void, std::string> {
    VELMORA_RETURN_IF_ERROR(storage::set_job_error(*job.storage, job_id, error));
    return storage::finish_job(*job.storage, job_id, "error");
  }));
  emit(job.events, "history-changed", std::to_string(job_id));
  return std::unexpected(std::move(error));
}

// The success path: the job closed with `status`.
std::expected<void, std::string> close_job(SupervisedJob& job, std::int64_t job_id, const Reading& reading,
                                           const std::string& status) {
  VELMORA_RETURN_IF_ERROR(
      end_job(job, reading, [&] { return storage::finish_job(*job.storage, job_id, status); }));
  emit(job.events, "history-changed", std::to_string(job_id));
  return {};
}

// A job stopped because the process ends: its worker was asked to stop and may have been killed
// before its report. Its own report stands when it gave one; else it ended as cancelled, its
// files under way with it. A worker that stopped at once left the temporary files of those.
std::expected<void, std::string> end_for_quit(SupervisedJob& job, std::int64_t job_id,
                                              const Reading& reading) {
  const platform::ProcessId pid = job.child.pid();
  auto code = job.child.wait();
  const bool reported = code && *code == 0 && reading.status;
  if (!reported) {
    (void)job.child.terminate();
    (void)job.child.wait();
  }
  remove_worker_temporaries(job.pipeline, pid);
  if (reading.failed > 0) return fail_job(job, job_id, reading, failed_files_text(reading.failed));
  return close_job(job, job_id, reading, reported ? *reading.status : std::string("cancelled"));
}

}  // namespace

std::expected<void, std::string> supervise_worker_job(SupervisedJob job) {
  json::Value pipeline_value = pipeline_to_value(job.pipeline);
  auto created = storage::create_job(*job.storage, job.paths, pipeline_value, job.collect);
  if (!created) {
    (void)job.child.terminate();
    (void)job.child.wait();
    return std::unexpected(std::move(created.error()));
  }
  const std::int64_t job_id = *created;
  Reading reading;
  if (auto stored =
          storage::set_job_worker_pid(*job.storage, job_id, static_cast<std::uint32_t>(job.child.pid()));
      !stored) {
    return fail_job(job, job_id, reading, std::move(stored.error()));
  }

  json::Array paths;
  for (const std::string& path : job.paths) paths.emplace_back(path);
  json::Value started(json::Object::from_members(
      {{"paths", json::Value(std::move(paths))}, {"pipeline", std::move(pipeline_value)}}));
  emit(job.events, "job-started", json::to_text(started));

  // A history whose record cannot be read leaves nothing to finish: every file is done anew.
  auto left = LeftWork::read(*job.storage, job_id, job.pipeline);
  if (auto written = write_request_and_queued(*job.control, Request{job.paths, job.pipeline},
                                              left ? left->line() : LeftWork().line());
      !written) {
    if (job_ending(*job.control)) return end_for_quit(job, job_id, reading);
    return fail_job(job, job_id, reading, std::move(written.error()));
  }
  platform::UniqueFd out = job.child.take_stdout();
  if (!out) return fail_job(job, job_id, reading, std::string(kNoWorkerStdout));

  auto read = read_events(job, job_id, std::move(out), reading);
  if (job_ending(*job.control) && !reading.refused) return end_for_quit(job, job_id, reading);
  if (!read) return fail_job(job, job_id, reading, std::move(read.error()));

  auto code = job.child.wait();
  if (!code) return fail_job(job, job_id, reading, std::move(code.error()));
  if (*code != 0) return fail_job(job, job_id, reading, std::string(kWorkerCrashed));
  if (reading.failed > 0) return fail_job(job, job_id, reading, failed_files_text(reading.failed));
  if (!reading.status) return fail_job(job, job_id, reading, std::string(kWorkerNoReport));
  // A worker stopped at once by a signal (one sent to the whole session or group, before this
  // process knew) leaves the temporary files of its files under way.
  if (*reading.status == "cancelled") remove_worker_temporaries(job.pipeline, job.child.pid());
  return close_job(job, job_id, reading, *reading.status);
}

}  // namespace velmora::jobs
