#pragma once
// control_job: pause, resume or cancel the running job through its control handle.

#include <string_view>

#include "src/app/answer.h"
#include "src/app/app.h"
#include "src/app/messages.h"

namespace velmora::app {

// Only "pause", "resume" and "cancel", exactly; any other word is refused before a lock is taken.
Answer control_job(App& app, std::string_view action);

}  // namespace velmora::app
