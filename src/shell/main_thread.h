#pragma once
// Hands work to the main loop, where every GTK, WebKit and JavaScriptCore call belongs.

#include <cstdint>
#include <functional>

namespace velmora::shell {

// Runs `task` on the main loop's thread: at once when called there, else as soon as the loop
// gets to it.
void run_on_main(std::function<void()> task);

// Queues `task` for a later turn of the main loop, also when called there.
void post_to_main(std::function<void()> task);

// Queues `task` for the main loop once `delay_us` microseconds have passed (the next turn when
// none), also when called there.
void post_to_main_after(std::int64_t delay_us, std::function<void()> task);

}  // namespace velmora::shell
