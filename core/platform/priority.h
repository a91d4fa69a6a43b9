#pragma once
// The scheduling priority a worker gives itself: "low" → nice 19, "high" → nice −5 where the
// system allows it (a refusal keeps the current priority), anything else unchanged.

#include <expected>
#include <string>
#include <string_view>

namespace velmora::platform {

// Applies `value` (the text of VELMORA_PRIORITY, compared exactly) to the calling thread, which
// threads started later inherit; call it before starting any. The system's text on failure.
std::expected<void, std::string> apply_worker_priority(std::string_view value);

// The calling thread's nice value.
int current_nice();

// Lowers the calling thread's priority to nice `value` unless it is lower already. Most users can
// never raise it again, so only threads kept for background work call it; a refusal is ignored.
void lower_this_thread_priority(int value);

}  // namespace velmora::platform
