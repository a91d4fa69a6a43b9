#pragma once
// The bodies of the asynchronous commands other than previews: import_images,
// load_history_dashboard, process_images, rerun_history, check_app_updates, download_app_update.
// Each runs on a pool thread and blocks until its work is done.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/model/pipeline.h"
#include "src/app/answer.h"
#include "src/app/app.h"

namespace velmora::app {

// The folder that lastInputDirectory takes for an import starting with `first`: the path itself
// when it names a folder, else the path without its last component ("" for a bare name);
// nothing for a root or the empty path.
std::optional<std::string> import_folder(const std::string& first);

// Folders walked for the import leave out where a job of the current settings would write for
// them (`output` is the page's output folder, blank for the preferences' choice): a second import
// of a folder after a run does not take the run's outputs.
Answer import_images(App& app, const std::vector<std::string>& paths, const std::string& output = {});

Answer load_history_dashboard_task(std::shared_ptr<storage::Storage> storage, const std::string& search,
                                   std::int64_t days, const std::string& preset, const std::string& status,
                                   std::int64_t offset, std::int64_t limit);

Answer process_images(App& app, std::vector<std::string> paths, Pipeline pipeline);

// The texts at original.path of every element of a report's "files", in order.
std::vector<std::string> collect_source_paths(const json::Array& files);

Answer rerun_history(App& app, std::int64_t id);

Answer check_app_updates(App& app);
Answer download_app_update(App& app);

}  // namespace velmora::app
