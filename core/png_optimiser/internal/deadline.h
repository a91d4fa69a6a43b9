#pragma once
// Deadline: the time limit of one optimisation, shared by every step of that call.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "core/png_optimiser/options.h"

namespace velmora::png {

struct Deadline {
  std::optional<std::chrono::steady_clock::time_point> start;  // absent: never passes
  Timeout timeout;
  mutable std::atomic<bool> warn_pending{true};  // the time-out warning is logged once per call
};

using SharedDeadline = std::shared_ptr<Deadline>;

// Starts now when `timeout` is given.
SharedDeadline make_deadline(const std::optional<Timeout>& timeout);

// True once more time than the timeout has elapsed; the first such check logs the warning.
bool deadline_passed(const Deadline& deadline);

}  // namespace velmora::png
