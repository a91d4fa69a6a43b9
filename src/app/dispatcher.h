#pragma once
// dispatch_command: the one entry of the page's commands. It decodes a call's arguments, runs the
// synchronous commands inside the call and the asynchronous ones on the app's task pool, and
// answers every call it accepts exactly once.

#include <array>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "src/app/app.h"
#include "src/app/messages.h"

namespace velmora::app {

// Takes the compact JSON text of the result or the rejection text; called once, from any thread.
using CommandReply = std::function<void(std::expected<std::string, std::string> answer)>;

// True when `name` is one of the 36 commands: the call is then answered, now or by its task.
// False for any other name; the caller rejects it with command_not_found().
bool dispatch_command(App& app, std::string_view name, std::string_view args_json, CommandReply reply);

// The 36 command names.
const std::array<std::string_view, 36>& command_names();

}  // namespace velmora::app
