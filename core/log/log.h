#pragma once
// The log facility's front door: libraries inside the program hand their records here, and the
// program installs the one sink (standard output and the log file) that receives them.

#include <functional>
#include <string_view>

namespace velmora::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Receives every record at or above the current level. Must be safe to call from any thread.
using Sink = std::function<void(Level level, std::string_view target, std::string_view message)>;

// Replaces the sink; an empty sink drops records. Not safe against concurrent write().
void set_sink(Sink sink);

// Records above `level` (more verbose) are dropped before they reach the sink.
void set_max_level(Level level);
Level max_level();

bool enabled(Level level);

void write(Level level, std::string_view target, std::string_view message);

// "error", "warn", "info", "debug", "trace".
std::string_view level_name(Level level);

}  // namespace velmora::log
