/*
 * Filters log records by level and passes the rest to one process-wide sink. Both the level and
 * the sink are consulted for each record.
 */
#include "core/log/log.h"

#include <atomic>
#include <utility>

namespace velmora::log {
namespace {

Sink& sink_slot() {
  // Constructed on first use, so a sink can be set even during static initialisation elsewhere.
  static Sink sink;
  return sink;
}

std::atomic<int> g_max_level{static_cast<int>(Level::Debug)};

}  // namespace

void set_sink(Sink sink) {
  sink_slot() = std::move(sink);
}

void set_max_level(Level level) {
  g_max_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level max_level() {
  return static_cast<Level>(g_max_level.load(std::memory_order_relaxed));
}

bool enabled(Level level) {
  // Larger numbers are more verbose: at Info (3), Warn (2) passes and Debug (4) does not.
  return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed) && sink_slot() != nullptr;
}

void write(Level level, std::string_view target, std::string_view message) {
  // Also keeps an empty std::function from being called, which would throw.
  if (!enabled(level)) return;
  sink_slot()(level, target, message);
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "info";
}

}  // namespace velmora::log
