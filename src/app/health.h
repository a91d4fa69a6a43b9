#pragma once
// What the installation reports about itself: health, processing resources and the diagnostics
// file, plus app_data_file, the path of a file in the application data folder.

#include <expected>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "src/app/answer.h"
#include "src/app/app.h"

namespace velmora::app {

struct HealthReport {
  std::string version;
  std::string os;
  std::string arch;
  bool dataDirectoryWritable = false;
  bool updaterConfigured = false;
};

// The folder joined with `name`, the folder (and its parents) created first. "Cannot locate
// application data" or "Cannot create application data directory" otherwise.
std::expected<std::string, std::string> app_data_file(const App& app, std::string_view name);

// Probes the data folder with ".health-probe" (written, then deleted).
HealthReport health(const App& app);

// {"version":…,"os":…,"arch":…,"dataDirectoryWritable":…,"updaterConfigured":…} in this order.
std::string health_json(const HealthReport& report);
json::Value health_value(const HealthReport& report);

// The eleven members, cpuThreads from the processors available to the process (1 when unknown).
json::Value processing_resources();

// Writes "diagnostics.json" (two-space indented, keys sorted) and answers its path.
Answer export_diagnostics(App& app);

// Two blanks per level, one member or element per line, ": " after keys, no final line break.
std::string indented_json(const json::Value& value);

}  // namespace velmora::app
