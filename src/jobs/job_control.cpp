/*
 * Keeps one job at a time in a slot and serialises what is written to its worker. A start puts a
 * handle in the slot, and words for that handle queue up until the request is written; that write
 * flushes the queue and switches later words to direct writes. Every operation runs its body under
 * a lock that, once broken, gives an error instead of running it.
 */
#include "src/jobs/job_control.h"

#include "core/base/status_macros.h"
#include "core/platform/quit_signals.h"
#include "src/jobs/worker_input.h"

namespace velmora::jobs {

bool job_ending(const JobControl& control) {
  return control.ending.load() || platform::received_quit_signal() != 0;
}

std::expected<StartedWorker, std::string> occupy_job_slot(AppState& state, const SpawnWorker& spawn) {
  return platform::run_locked(state.slot_lock, [&]() -> std::expected<StartedWorker, std::string> {
    if (state.slot) return std::unexpected(std::string(kJobAlreadyRunning));
    if (state.quitting) return std::unexpected(std::string(kProgramEnding));
    // Spawning under the lock keeps two starts from both finding the slot empty; a failed spawn
    // returns here with the slot still empty.
    VELMORA_TRY(auto child, spawn());
    platform::UniqueFd input = child.take_stdin();
    if (!input) return std::unexpected(std::string(kNoWorkerStdin));
    auto control = std::make_shared<JobControl>();
    control->worker_input = std::move(input);
    // A watch that cannot be opened does not stop the start; `worker` just stays empty.
    if (auto watch = platform::ChildWatch::open(child.pid())) control->worker = std::move(*watch);
    state.slot = control;
    return StartedWorker{std::move(control), std::move(child)};
  });
}

std::expected<void, std::string> release_job_slot(AppState& state) {
  return platform::run_locked(state.slot_lock, [&]() -> std::expected<void, std::string> {
    state.slot.reset();
    return {};
  });
}

bool job_slot_occupied(AppState& state) {
  auto occupied = platform::run_locked(
      state.slot_lock, [&]() -> std::expected<bool, std::string> { return state.slot != nullptr; });
  return !occupied || *occupied;
}

std::expected<void, std::string> send_control_word(AppState& state, std::string_view word) {
  return platform::run_locked(state.slot_lock, [&]() -> std::expected<void, std::string> {
    if (!state.slot) return std::unexpected(std::string(kNoActiveJob));
    // The slot stays locked through the write, so the job cannot be released between the lookup
    // and the word.
    return send_control_word(*state.slot, word);
  });
}

std::expected<void, std::string> send_control_word(JobControl& control, std::string_view word) {
  // The request is written under this same lock, so a word lands either in the queue or after the
  // whole flush, never between the two.
  return platform::run_locked(control.lock, [&]() -> std::expected<void, std::string> {
    if (!control.request_written) {
      control.pending.emplace_back(word);
      return {};
    }
    std::string line(word);
    line.push_back('\n');
    return platform::write_all(control.worker_input.get(), line);
  });
}

void close_worker_input(JobControl& control) {
  (void)platform::run_locked(control.lock, [&]() -> std::expected<void, std::string> {
    control.worker_input.reset();
    return {};
  });
}

void confirm_recorded(JobControl& control) {
  if (!send_control_word(control, kRecordedWord)) close_worker_input(control);
}

std::expected<void, std::string> write_request_and_queued(JobControl& control, const Request& request,
                                                          std::string_view after) {
  return platform::run_locked(control.lock, [&]() -> std::expected<void, std::string> {
    std::string line;
    write_worker_request(line, request);
    line.push_back('\n');
    if (!after.empty()) line.append(after).push_back('\n');
    VELMORA_RETURN_IF_ERROR(platform::write_all(control.worker_input.get(), line));
    std::vector<std::string> words = std::move(control.pending);
    control.pending.clear();
    for (std::string& word : words) {
      word.push_back('\n');
      VELMORA_RETURN_IF_ERROR(platform::write_all(control.worker_input.get(), word));
    }
    // Set last, so that after a failed write send_control_word goes on queueing instead of writing
    // words that no request precedes.
    control.request_written = true;
    return {};
  });
}

std::expected<void, std::string> hold_job_slot(AppState& state, const storage::SlotBody& body) {
  return platform::run_locked(state.slot_lock, [&] { return body(state.slot != nullptr); });
}

}  // namespace velmora::jobs
