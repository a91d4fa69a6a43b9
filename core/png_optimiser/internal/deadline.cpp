/*
 * Turns an optional timeout into a start time and limit that the steps of one call share, and
 * tests elapsed time against it.
 */
#include "core/png_optimiser/internal/deadline.h"

#include <string>

#include "core/png_optimiser/internal/log_records.h"

namespace velmora::png {

SharedDeadline make_deadline(const std::optional<Timeout>& timeout) {
  auto deadline = std::make_shared<Deadline>();
  if (timeout) {
    deadline->start = std::chrono::steady_clock::now();
    deadline->timeout = *timeout;
  }
  return deadline;
}

bool deadline_passed(const Deadline& deadline) {
  // Without a timeout there is no start, so the check is false and the default limit is never
  // read.
  if (!deadline.start) return false;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                            *deadline.start);
  const uint64_t total = elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count());
  const uint64_t seconds = total / 1'000'000'000u;
  const uint32_t nanos = static_cast<uint32_t>(total % 1'000'000'000u);
  // The comparison is strict: with a limit of 2 s, exactly 2 s has not passed, but 2 s and 1 ns
  // has.
  const bool passed = seconds > deadline.timeout.seconds ||
                      (seconds == deadline.timeout.seconds && nanos > deadline.timeout.nanoseconds);
  if (!passed) return false;
  bool expected = true;
  // Threads may get here together; only the one that swaps true for false logs.
  if (deadline.warn_pending.compare_exchange_strong(expected, false)) {
    log_lazy(log::Level::Warn, kLogMain,
             [&] { return "Timed out after " + std::to_string(seconds) + " second(s)"; });
  }
  return true;
}

}  // namespace velmora::png
