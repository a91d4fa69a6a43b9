/*
 * Describes the installation as a compact health text, as JSON values and as a diagnostics file
 * that joins health, processing resources and cache information. Paths come from app_data_file,
 * which creates the data folder on the way. health therefore touches the disk although it takes a
 * const App: it may create the folder, and it makes and removes a probe file there.
 */
#include "src/app/health.h"

#include "core/base/status_macros.h"
#include "core/json/writer.h"
#include "core/platform/file_names.h"
#include "core/platform/file_open.h"
#include "core/platform/folders.h"
#include "core/platform/system_info.h"
#include "src/app/messages.h"
#include "src/storage/maintenance.h"
#include "src/storage/private_files.h"

namespace velmora::app {

namespace {

constexpr std::string_view kOs = "linux";
constexpr std::string_view kArch = "x86_64";

void indent(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<size_t>(level) * 2, ' ');
}

// level is the depth of v itself, whose first line the caller has already indented; members go one
// level deeper. For {"a":[1]} at level 0, "a" is indented by two blanks, 1 by four, the closing
// bracket by two and the closing brace by none. Empty containers and scalars take the last branch
// and stay on one line.
void write_indented(std::string& out, const json::Value& v, int level) {
  if (v.is_object() && !v.as_object().empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, item] : v.as_object()) {
      if (!first) out.push_back(',');
      first = false;
      indent(out, level + 1);
      // Used for the key's text alone; commas and line breaks are written by hand around it.
      json::JsonWriter w(out);
      w.string(key);
      out.append(": ");
      write_indented(out, item, level + 1);
    }
    indent(out, level);
    out.push_back('}');
  } else if (v.is_array() && !v.as_array().empty()) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v.as_array()) {
      if (!first) out.push_back(',');
      first = false;
      indent(out, level + 1);
      write_indented(out, item, level + 1);
    }
    indent(out, level);
    out.push_back(']');
  } else {
    out.append(json::to_text(v));
  }
}

// A new empty file made and removed again. Whatever stands at the name first (a leftover probe,
// or a link planted there) is removed, never opened: the file is only ever created exclusively.
bool probe_writable(const std::string& path) {
  (void)platform::remove_file(path);
  // The result of the removal above is ignored because normally nothing is there. If something
  // could not be removed, this exclusive creation fails and the folder counts as not writable.
  if (!platform::create_exclusive(path, 0600)) return false;
  (void)platform::remove_file(path);
  return true;
}

}  // namespace

std::expected<std::string, std::string> app_data_file(const App& app, std::string_view name) {
  if (!app.folders.data) return std::unexpected(std::string(kCannotLocateAppData));
  if (!platform::create_folders(*app.folders.data)) {
    return std::unexpected(std::string(kCannotCreateAppDataFolder));
  }
  return *app.folders.data + "/" + std::string(name);
}

HealthReport health(const App& app) {
  HealthReport r;
  r.version = app.info.version;
  r.os = std::string(kOs);
  r.arch = std::string(kArch);
  r.updaterConfigured = app.info.updaterConfigured;
  // When the folder cannot be located or created, the field keeps its default of false and the
  // error text is dropped, so health itself has no failure to return.
  if (auto probe = app_data_file(app, ".health-probe")) r.dataDirectoryWritable = probe_writable(*probe);
  return r;
}

// Written member by member to fix the order, which health_value leaves to json::Object. A new
// field has to be added to both.
std::string health_json(const HealthReport& report) {
  std::string out;
  json::JsonWriter w(out);
  w.raw('{');
  w.key("version", true);
  w.string(report.version);
  w.key("os", false);
  w.string(report.os);
  w.key("arch", false);
  w.string(report.arch);
  w.key("dataDirectoryWritable", false);
  w.boolean(report.dataDirectoryWritable);
  w.key("updaterConfigured", false);
  w.boolean(report.updaterConfigured);
  w.raw('}');
  return out;
}

json::Value health_value(const HealthReport& report) {
  json::Object o;
  o.insert("version", report.version);
  o.insert("os", report.os);
  o.insert("arch", report.arch);
  o.insert("dataDirectoryWritable", report.dataDirectoryWritable);
  o.insert("updaterConfigured", report.updaterConfigured);
  return o;
}

json::Value processing_resources() {
  auto formats = [] { return json::Array{"jpeg", "png", "webp", "tiff"}; };
  json::Object o;
  o.insert("engine", "CPU");
  o.insert("memoryMb", nullptr);
  o.insert("cpuThreads", platform::available_processor_count().value_or(1));
  o.insert("gpu", false);
  o.insert("formats", formats());
  o.insert("encoders", formats());
  o.insert("memoryLimitScope", "decoder allocation per concurrent image; intermediate buffers are estimated");
  o.insert("cpuLimitScope", "cooperative duty cycle");
  o.insert("distribution", "direct");
  o.insert("os", kOs);
  o.insert("arch", kArch);
  return o;
}

Answer export_diagnostics(App& app) {
  json::Object report;
  report.insert("schemaVersion", 1);
  report.insert("health", health_value(health(app)));
  report.insert("engine", processing_resources());
  // Stays null when there is no storage or its cache cannot be read; the report is written all the
  // same.
  json::Value cache = nullptr;
  if (app.storage) {
    if (auto info = storage::cache_info(*app.storage)) cache = storage::cache_info_to_value(*info);
  }
  report.insert("cache", std::move(cache));
  // Here a missing data folder does end the export, as there is nowhere to put the file.
  VELMORA_TRY(auto path, app_data_file(app, "diagnostics.json"));
  std::string text;
  write_indented(text, report, 0);
  // Through a new file renamed over the old report, so a link at the name is replaced, not followed.
  if (!storage::write_file_replacing(path, text))
    return std::unexpected(std::string(kCannotWriteDiagnostics));
  // The answer is the path of the file, not the report.
  return value_answer(json::Value(path));
}

std::string indented_json(const json::Value& value) {
  std::string out;
  write_indented(out, value, 0);
  return out;
}

}  // namespace velmora::app
