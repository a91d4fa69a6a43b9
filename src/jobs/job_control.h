#pragma once
// The job slot of the window application (AppState) and the control handle of its running job
// (JobControl): at most one job at a time, and control words that reach the worker only after
// its request. Lock order: the slot before a handle, and the slot before the storage lock.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/request.h"
#include "core/platform/poison_lock.h"
#include "core/platform/process.h"
#include "src/jobs/messages.h"
#include "src/jobs/quit_gate.h"
#include "src/storage/maintenance.h"

namespace velmora::jobs {

struct JobControl {
  platform::PoisonLock lock;
  std::vector<std::string> pending;  // words given before the request was written, oldest first
  platform::UniqueFd worker_input;   // closed with the handle: the worker reads end of input
  bool request_written = false;      // set once, after the request and the pending words
  // Set at creation, unchanged after (none where the system offers no process descriptors): asks
  // the worker to stop and sees its end.
  std::optional<platform::ChildWatch> worker;
  // Set once the job is stopped because the process ends: no notice, no folder opened, and a
  // worker that then ends without its report ended as cancelled.
  std::atomic<bool> ending{false};
};

struct AppState {
  platform::PoisonLock slot_lock;
  std::shared_ptr<JobControl> slot;  // guarded by slot_lock; empty when no job runs
  bool quitting = false;             // guarded by slot_lock: the process ends, no job starts
  QuitGate quit_gate;                // the end of a job against the end of the process
};

struct StartedWorker {
  std::shared_ptr<JobControl> control;  // the second reference; the first is in the slot
  platform::ChildProcess child;         // its standard input lives in `control`
};

using SpawnWorker = std::function<std::expected<platform::ChildProcess, std::string>()>;

// Whether the job is stopped because the process ends: by quit_jobs, or by a quit signal to the
// process, which may have reached its worker (a logout signals both, Ctrl+C the whole group)
// before quit_jobs came to the job.
bool job_ending(const JobControl& control);

// Refuses a second job (and any job once the process ends, kProgramEnding), else spawns the
// worker and stores its handle, all under the slot lock.
std::expected<StartedWorker, std::string> occupy_job_slot(AppState& state, const SpawnWorker& spawn);

// Empties the slot; a broken slot lock is an error and leaves it as it is.
std::expected<void, std::string> release_job_slot(AppState& state);

// Whether a job runs; a broken slot counts as occupied.
bool job_slot_occupied(AppState& state);

// Writes "pause", "resume" or "cancel" to the running worker, or queues it until the request is
// written. kNoActiveJob when no job runs; the system's text when the write fails.
std::expected<void, std::string> send_control_word(AppState& state, std::string_view word);

// The same for the worker of `control`.
std::expected<void, std::string> send_control_word(JobControl& control, std::string_view word);

// Closes the worker's standard input: the worker reads the end of its input, which cancels the
// job (no further file starts) and ends every wait for a record. A broken lock closes nothing.
void close_worker_input(JobControl& control);

// Tells the worker that one more of its result lines is on record. When the word cannot be
// written the worker's input is closed, so that it keeps the source it waits to remove and ends
// instead of waiting for ever.
void confirm_recorded(JobControl& control);

// The request line, then `after` when it is not empty (what earlier jobs left, for a worker whose
// host records its lines), then the queued words, each with "\n"; then request_written. The first
// failing write ends it (request_written stays false and the remaining words are dropped).
std::expected<void, std::string> write_request_and_queued(JobControl& control, const Request& request,
                                                          std::string_view after = {});

// Runs `body` holding the slot, telling it whether a job runs (the deleting commands).
std::expected<void, std::string> hold_job_slot(AppState& state, const storage::SlotBody& body);

}  // namespace velmora::jobs
