#pragma once
// run_worker_for_cli: the command-line mode's worker. The same protocol and file rows as the
// window application's supervision, with every handled line echoed to standard output, English
// texts, and a worker that is never killed but by a quit (quit_jobs on the slot it sits in).

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/pipeline.h"
#include "src/jobs/job_control.h"
#include "src/jobs/messages.h"
#include "src/storage/storage.h"

namespace velmora::jobs {

struct CliWorkerOptions {
  std::string program;                              // empty: the running executable
  std::function<void(std::string_view line)> echo;  // empty: standard output
  // Where a quit finds the worker (its only use of the slot); none: nothing stops it.
  AppState* state = nullptr;
  // The history file the run records into, which its worker may read once the run has gone.
  std::string history_file;
};

// A worker started before its job is recorded, so that its start-up overlaps the history's
// opening and writes: it waits for the request that run_worker_for_cli writes. A failed start is
// kept and told by the run. Dropped unrun, it reads the end of its input and ends by itself.
class CliWorker {
 public:
  explicit CliWorker(const CliWorkerOptions& options = {});
  ~CliWorker();
  CliWorker(const CliWorker&) = delete;
  CliWorker& operator=(const CliWorker&) = delete;

 private:
  friend std::expected<void, std::string> run_worker_for_cli(CliWorker& worker,
                                                             const std::vector<std::string>& paths,
                                                             const Pipeline& pipeline,
                                                             storage::Storage& storage, std::int64_t job_id,
                                                             const CliWorkerOptions& options);

  AppState* state_;  // whose slot the worker occupies; none for a worker that nothing stops
  std::expected<StartedWorker, std::string> started_;
};

// Runs the job on `worker`, once; the caller has created job `job_id` and closes it afterwards.
std::expected<void, std::string> run_worker_for_cli(CliWorker& worker, const std::vector<std::string>& paths,
                                                    const Pipeline& pipeline, storage::Storage& storage,
                                                    std::int64_t job_id,
                                                    const CliWorkerOptions& options = {});

}  // namespace velmora::jobs
