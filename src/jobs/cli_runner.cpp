#include "src/jobs/cli_runner.h"

#include <cstdio>
#include <utility>

#include "core/base/status_macros.h"
#include "core/model/event.h"
#include "core/model/request.h"
#include "core/platform/process.h"
#include "src/jobs/left_work.h"
#include "src/jobs/line_batches.h"
#include "src/jobs/messages.h"
#include "src/jobs/worker.h"
#include "src/jobs/worker_input.h"
#include "src/jobs/worker_temporaries.h"
#include "src/storage/jobs.h"

namespace velmora::jobs {
namespace {

void echo_to_stdout(std::string_view line) {
  // After a failed write (a reader that went away) the echo stops; the job runs to its end.
  if (std::ferror(stdout)) return;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The slot of a quit, held while the worker runs.
class HeldSlot {
 public:
  explicit HeldSlot(AppState* state) : state_(state) {}
  ~HeldSlot() {
    if (state_ != nullptr) (void)release_job_slot(*state_);
  }
  HeldSlot(const HeldSlot&) = delete;
  HeldSlot& operator=(const HeldSlot&) = delete;

 private:
  AppState* state_;
};

std::expected<StartedWorker, std::string> start_worker(const std::string& program, AppState* state,
                                                       const std::string& history_file) {
  // The run records every line and confirms each.
  auto spawn = [&] {
    return platform::spawn_process({program,
                                    {std::string(kWorkerFlag)},
                                    {{std::string(kHistoryVariable), history_file}},
                                    platform::ChildStderr::kInherit});
  };
  if (state != nullptr) return occupy_job_slot(*state, spawn);
  VELMORA_TRY(auto child, spawn());
  platform::UniqueFd input = child.take_stdin();
  if (!input) return std::unexpected(std::string(kCliNoStdin));
  auto control = std::make_shared<JobControl>();
  control->worker_input = std::move(input);
  return StartedWorker{std::move(control), std::move(child)};
}

}  // namespace

CliWorker::CliWorker(const CliWorkerOptions& options)
    : state_(options.state),
      started_(
          start_worker(options.program.empty() ? std::string(platform::kRunningExecutable) : options.program,
                       state_, options.history_file)) {}

CliWorker::~CliWorker() {
  // Unrun: the slot first, then the worker's input closes with the last hold on its control.
  if (state_ != nullptr && started_) (void)release_job_slot(*state_);
}

std::expected<void, std::string> run_worker_for_cli(CliWorker& worker, const std::vector<std::string>& paths,
                                                    const Pipeline& pipeline, storage::Storage& storage,
                                                    std::int64_t job_id, const CliWorkerOptions& options) {
  if (!worker.started_) return std::unexpected(worker.started_.error());
  // The run's own from here: the worker's input closes, and the slot is given back, at its end.
  StartedWorker started = std::move(*worker.started_);
  HeldSlot held(std::exchange(worker.state_, nullptr));
  // Its input is kept open until the worker has ended: its end would cancel the job. A "cancel"
  // of a quit that came first follows the request.
  platform::ChildProcess& child = started.child;
  // What the worker finds its rows by once this process has gone; without it, it keeps none of
  // the outputs this process had recorded but not yet confirmed.
  (void)storage::set_job_worker_pid(storage, job_id, static_cast<std::uint32_t>(child.pid()));
  // A history whose record cannot be read leaves nothing to finish: every file is done anew.
  auto left = LeftWork::read(storage, job_id, pipeline);
  VELMORA_RETURN_IF_ERROR(write_request_and_queued(*started.control, Request{paths, pipeline},
                                                   left ? left->line() : LeftWork().line()));
  platform::UniqueFd out = child.take_stdout();
  if (!out) return std::unexpected(std::string(kCliNoStdout));

  const auto& echo = options.echo ? options.echo : echo_to_stdout;
  platform::LineReader reader(std::move(out), 8192);
  LineBatches batches(reader);
  std::uint64_t failed = 0;
  bool finished_seen = false;
  // The first result the history could not take. The job then stops, and the worker's remaining
  // lines are still echoed: they name every file it finished.
  std::optional<std::string> unrecorded;
  for (;;) {
    VELMORA_TRY(auto lines, batches.next());
    if (lines.empty()) break;
    WorkerEvents batch = read_worker_events(lines);
    // The batch's results in one commit; each line is acted on only once it is on record.
    std::size_t recordable = 0;
    if (!unrecorded) {
      auto recorded = storage::record_file_results(storage, job_id, batch.results);
      recordable = recorded.stored;
      if (recorded.error) {
        unrecorded = std::move(recorded.error);
        close_worker_input(*started.control);
      }
    }
    std::size_t result_index = 0;
    for (std::size_t i = 0; i < batch.events.size(); ++i) {
      if (auto* finished = std::get_if<Event::Finished>(&batch.events[i].value)) {
        if (finished->cancelled) {
          // A worker stopped at once by a signal leaves the temporary files of its files under way.
          if (child.wait()) remove_worker_temporaries(pipeline, child.pid());
          return std::unexpected(unrecorded.value_or(std::string(kCliCancelled)));
        }
        if (finished->error) return std::unexpected(std::move(*finished->error));
        finished_seen = true;
      } else {
        const ResultEntry& entry = std::get<Event::Result>(batch.events[i].value).entry;
        if (entry.error) ++failed;
        // The worker keeps a file's outputs only once its line is on record; one that has ended
        // has nothing left to remove.
        if (result_index++ < recordable) confirm_recorded(*started.control);
        // The host's word on a line carried over is the history's alone: the line is echoed as
        // any result.
        if (entry.carried) {
          ResultEntry plain = entry;
          plain.carried = false;
          std::string line;
          write_worker_event(line, Event{Event::Result{std::move(plain)}});
          echo(line);
          continue;
        }
      }
      echo(lines[i]);
    }
    if (batch.error) return std::unexpected(std::move(*batch.error));
  }
  const platform::ProcessId pid = child.pid();
  VELMORA_TRY(auto code, child.wait());
  if (code != 0 || !finished_seen) {
    remove_worker_temporaries(pipeline, pid);
    if (unrecorded) return std::unexpected(std::move(*unrecorded));
    // Killed by a quit before its report.
    if (job_ending(*started.control)) return std::unexpected(std::string(kCliCancelled));
    return std::unexpected(std::string(kCliWorkerIncomplete));
  }
  if (unrecorded) return std::unexpected(std::move(*unrecorded));
  if (failed > 0) {
    return std::unexpected(cli_files_failed(failed, job_id));
  }
  return {};
}

}  // namespace velmora::jobs
