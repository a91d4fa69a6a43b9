/*
 * Ends the running job by stronger and stronger means, a cancel word, a stop request, then a kill,
 * and polls until its slot is empty. Further starts are barred before that, by a flag that
 * allow_jobs clears.
 */
#include "src/jobs/quit_jobs.h"

#include <memory>
#include <thread>

namespace velmora::jobs {

void stop_worker_for_quit(JobControl& control, const QuitTimes& times) {
  control.ending.store(true);
  // A write that fails (the worker has ended) leaves nothing to stop.
  (void)send_control_word(control, "cancel");
  if (!control.worker) return;
  if (control.worker->wait_end(times.finish)) return;
  control.worker->ask_to_stop();
  if (control.worker->wait_end(times.stop)) return;
  control.worker->kill();
  (void)control.worker->wait_end(times.stop);
}

void end_jobs(AppState& state, const QuitTimes& times) {
  using Clock = std::chrono::steady_clock;
  auto running =
      platform::run_locked(state.slot_lock, [&]() -> std::expected<std::shared_ptr<JobControl>, std::string> {
        // Flag and slot are handled under one lock, so a job placed in the slot under it is either
        // seen here or comes after the flag.
        state.quitting = true;
        return state.slot;
      });
  if (running && *running) {
    stop_worker_for_quit(**running, times);
    running->reset();
    // With the default times the timed waits add up to at most 1000 + 400 + 400 + 3000 ms, 4.8 s.
    const auto until = Clock::now() + times.record;
    while (job_slot_occupied(state) && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

void allow_jobs(AppState& state) {
  (void)platform::run_locked(state.slot_lock, [&]() -> std::expected<void, std::string> {
    state.quitting = false;
    return {};
  });
}

void quit_jobs(AppState& state, const QuitTimes& times) {
  end_jobs(state, times);
  state.quit_gate.close();
}

}  // namespace velmora::jobs
