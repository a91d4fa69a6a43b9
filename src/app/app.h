#pragma once
// App: the application handle that every command body receives — the configuration it needs,
// its folders, the desktop and event sink, the managed states and the services it calls.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "core/model/comparison_result.h"
#include "core/model/image_details.h"
#include "core/model/imported_image.h"
#include "core/model/pipeline.h"
#include "core/platform/desktop.h"
#include "core/platform/event_sink.h"
#include "core/platform/heap.h"
#include "core/platform/priority.h"
#include "src/app/estimate_cache.h"
#include "src/app/preview_pool.h"
#include "src/app/task_pool.h"
#include "src/jobs/job_control.h"
#include "src/jobs/job_runner.h"
#include "src/storage/maintenance.h"
#include "src/storage/storage.h"
#include "src/updates/update_context.h"
#include "src/updates/updates_state.h"

namespace velmora::app {

// What the command layer takes from the application configuration.
struct AppInfo {
  std::string productName = "Velmora";
  std::string version;
  std::string identifier;
  bool updaterConfigured = false;
  std::string siteBase;  // scheme and host of the maker's web site, no trailing "/"
};

// The configuration of this build.
AppInfo build_app_info();

// The application's folders; nothing when the environment names none.
struct AppFolders {
  std::optional<std::string> data;
  std::optional<std::string> logs;
  std::optional<std::string> cache;
};

// The folders of the process's environment.
AppFolders environment_folders();

// The running flag of the watch folders.
struct WatchSession {
  std::atomic<bool> running{false};
};

// The image engine as the commands call it; tests may replace members.
struct EngineServices {
  std::function<std::expected<std::vector<ImportedImage>, std::string>(const std::vector<std::string>&)>
      collect_images;
  std::function<std::expected<ImageDetails, std::string>(const std::string&, std::uint32_t)>
      inspect_image_file;
  std::function<std::expected<std::uint64_t, std::string>(const std::string&, const Pipeline&)>
      estimate_output_size;
  std::function<std::expected<ComparisonResult, std::string>(const std::string&, const Pipeline&)>
      compare_image_preview;
  std::function<std::expected<json::Value, std::string>()> run_codec_self_test;
};

// The engine of this build.
EngineServices engine_services();

struct App {
  AppInfo info;
  AppFolders folders;
  Desktop desktop;
  EventSink events;
  EngineServices engine;
  std::string worker_program;  // the worker's executable; empty: the running one

  // Managed states. `storage` is set by set-up; commands that need it before then are refused.
  std::shared_ptr<storage::Storage> storage;
  jobs::AppState state;
  updates::Updates updates;
  updates::UpdateContext update_context;
  WatchSession watch_session;
  EstimateCache estimates;  // the sizes that estimate_image already computed

  TaskPool tasks;
  // The preview commands' work; ended first, while what it uses still stands. Estimates yield the
  // processor to the page and to the previews (nice 10: about a tenth of a normal thread's share).
  PreviewPool previews{{.threads = preview_threads(),
                        .estimate_threads = estimate_threads(),
                        .on_estimate_thread = [] { platform::lower_this_thread_priority(10); },
                        .on_idle = platform::return_free_heap}};
};

// The build's services with the process's folders; storage and desktop come with set-up.
std::unique_ptr<App> make_app();

// What a job of this application runs against.
jobs::JobHost job_host(App& app);

// Emits an event whose payload is `payload`'s compact text; a missing sink drops it.
void emit(const App& app, std::string_view name, const json::Value& payload);

}  // namespace velmora::app
