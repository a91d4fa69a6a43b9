/*
 * Carries out the blocking commands by calling storage, jobs, the engine and updates, and turns
 * their results into the answer or error text for the page. An import remembers its folder, then
 * collects images while leaving out the places where jobs write. A rerun takes paths and pipeline
 * from a stored report and goes through process_images like a fresh run. Imports and reruns
 * dereference app.storage, so it must be set before they are called.
 */
#include "src/app/async_commands.h"

#include "core/base/status_macros.h"
#include "core/engine/collect.h"
#include "core/engine/naming.h"
#include "core/model/imported_image.h"
#include "core/platform/folders.h"
#include "src/app/messages.h"
#include "src/jobs/output_folder.h"
#include "src/storage/dashboard.h"
#include "src/storage/history.h"
#include "src/storage/runtime_preferences.h"
#include "src/storage/settings.h"
#include "src/updates/update_check.h"
#include "src/updates/update_install.h"

namespace velmora::app {

std::optional<std::string> import_folder(const std::string& first) {
  if (platform::is_folder(first)) return first;
  // Only the text is examined from here on: "/a//b.png/" loses its end slash, is cut to "/a/" and
  // ends as "/a".
  std::string_view p = first;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty() || p == "/") return std::nullopt;
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  // The last slash was the leading one, as in "/b.png", so the parent is the root.
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

namespace {

engine::LeftOutFolderOf outputs_left_out(storage::Storage& storage, const std::string& output) {
  auto rule = jobs::output_rule(output, storage::load_preferences(storage), storage);
  if (!rule) return nullptr;  // no job could run with these settings, so none has written
  // The callable owns the rule, because it is used after this function has returned.
  return [rule = std::move(*rule)](const std::string& folder) -> std::optional<std::string> {
    return jobs::output_folder_for(rule, folder);
  };
}

// The page's word for why a file is left out.
std::string page_why(engine::LeftOutWhy why) {
  switch (why) {
    case engine::LeftOutWhy::NameNotUtf8: return "nameNotUtf8";
    case engine::LeftOutWhy::NameHoldsNul: return "nameHoldsNul";
    case engine::LeftOutWhy::Empty: return "empty";
    case engine::LeftOutWhy::NotAnImage: return "notAnImage";
    case engine::LeftOutWhy::Animated: return "animated";
  }
  // Reached only by a value outside the cases above.
  return "notAnImage";
}

}  // namespace

Answer import_images(App& app, const std::vector<std::string>& paths, const std::string& output) {
  if (!paths.empty()) {
    // Stored before collecting, so the folder is remembered even when the collection then fails; a
    // failed write of the setting ends the import.
    if (auto folder = import_folder(paths.front())) {
      VELMORA_RETURN_IF_ERROR(
          storage::put_setting(*app.storage, "lastInputDirectory", json::Value(std::move(*folder))));
    }
  }
  std::vector<engine::LeftOutFile> told;
  VELMORA_TRY(auto images,
              engine::collect_images_leaving_out(paths, outputs_left_out(*app.storage, output), &told));
  std::vector<LeftOutEntry> left_out;
  left_out.reserve(told.size());
  for (auto& file : told) {
    // Copied out before the next line moves the path away.
    std::string name(engine::file_name_of(file.path));
    left_out.push_back({std::move(file.path), std::move(name), page_why(file.why)});
  }
  return write_import_images_response(images, left_out);
}

// Taking its own share of the storage keeps it alive until the query ends.
Answer load_history_dashboard_task(std::shared_ptr<storage::Storage> storage, const std::string& search,
                                   std::int64_t days, const std::string& preset, const std::string& status,
                                   std::int64_t offset, std::int64_t limit) {
  return to_answer(storage::query_history_dashboard(*storage, search, days, preset, status, offset, limit));
}

Answer process_images(App& app, std::vector<std::string> paths, Pipeline pipeline) {
  return to_answer(jobs::run_processing_job(job_host(app), std::move(paths), std::move(pipeline)));
}

// Elements without a text at original.path are skipped, so the result can be shorter than the
// array; duplicates stay.
std::vector<std::string> collect_source_paths(const json::Array& files) {
  std::vector<std::string> paths;
  for (const auto& file : files) {
    const json::Value* original = file.find("original");
    const json::Value* path = original != nullptr ? original->find("path") : nullptr;
    if (path != nullptr && path->is_string()) paths.push_back(path->as_string());
  }
  return paths;
}

Answer rerun_history(App& app, std::int64_t id) {
  VELMORA_TRY(auto report, storage::load_job_report(*app.storage, id));
  const json::Value* files = report.find("files");
  if (files == nullptr || !files->is_array()) return std::unexpected(std::string(kNoFiles));
  std::vector<std::string> paths = collect_source_paths(files->as_array());
  if (paths.empty()) return std::unexpected(std::string(kEntryHasNoSources));
  const json::Value* stored = report.find("pipeline");
  // The pipeline is the one stored with the job, not the current settings; a report without one
  // hands on a default value, and pipeline_from_value_ref decides whether that is an error.
  VELMORA_TRY(auto pipeline, pipeline_from_value_ref(stored != nullptr ? *stored : json::Value()));
  return process_images(app, std::move(paths), std::move(pipeline));
}

Answer check_app_updates(App& app) {
  // Works on the same app.updates as download_app_update; a failed check returns its error before
  // any status is formed.
  VELMORA_TRY(auto status, updates::check_for_update(app.update_context, app.updates));
  return value_answer(updates::check_form(status));
}

Answer download_app_update(App& app) {
  return to_answer(updates::download_update(app.update_context, app.updates));
}

}  // namespace velmora::app
