#include "src/app/previews.h"

#include <exception>
#include <mutex>

#include "core/base/status_macros.h"
#include "core/json/writer.h"
#include "core/model/comparison_result.h"
#include "core/model/image_details.h"
#include "core/platform/file_names.h"
#include "core/platform/file_open.h"
#include "core/platform/folders.h"
#include "core/platform/os_error.h"
#include "core/platform/process_io.h"
#include "src/app/messages.h"
#include "src/storage/inspection_cache.h"
#include "src/storage/runtime_preferences.h"

extern "C" const std::uint8_t velmora_preview_sample_begin[];
extern "C" const std::uint8_t velmora_preview_sample_end[];

namespace velmora::app {

namespace {

// Runs `work` unless preview_lock() is broken. The work itself runs without the lock, side by side
// on the preview pool's threads (what it shares takes the lock itself); work that throws breaks
// the lock and answers the failure of the task.
template <class Work>
Answer guarded_preview(Work&& work) {
  platform::PoisonLock& lock = storage::preview_lock();
  {
    std::lock_guard guard(lock.mutex);
    if (lock.poisoned) return std::unexpected(std::string(platform::kPoisonedLock));
  }
  auto poison = [&lock] {
    std::lock_guard guard(lock.mutex);
    lock.poisoned = true;
  };
  try {
    return work();
  } catch (const std::exception& e) {
    poison();
    return std::unexpected(preview_task_failed(e.what()));
  } catch (...) {
    poison();
    return std::unexpected(std::string(kPreviewTaskFailed));
  }
}

std::expected<void, std::string> write_whole(const std::string& path, std::span<const std::uint8_t> bytes) {
  auto fd = platform::open_file(
      path, {.write = true, .create = true, .truncate = true, .follow_links = false, .mode = 0600});
  if (!fd) return std::unexpected(platform::os_error_text(fd.error()));
  return platform::write_all(fd->get(),
                             std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

std::span<const std::uint8_t> preview_sample_png() {
  return {velmora_preview_sample_begin, velmora_preview_sample_end};
}

Pipeline with_preference_runtime(App& app, Pipeline pipeline) {
  if (!pipeline.runtime) {
    json::Value preferences =
        app.storage ? storage::load_preferences(*app.storage) : json::Value(json::Object());
    pipeline.runtime = storage::runtime_options_from_preferences(preferences);
  }
  return pipeline;
}

Answer inspect_image_task(App& app, const std::string& path, std::uint32_t max_edge) {
  return guarded_preview([&]() -> Answer {
    VELMORA_TRY(auto details,
                storage::inspect_image_cached(*app.storage, path, max_edge, app.engine.inspect_image_file));
    return write_inspect_image_response(std::move(details));
  });
}

Answer estimate_image_task(App& app, const std::string& path, const Pipeline& pipeline) {
  return guarded_preview([&]() -> Answer {
    // The page asks again for every file after each job and each change of the queue; a file
    // unchanged since, with the same pipeline, has the size it had. Failures are computed anew.
    std::string document;
    json::JsonWriter writer(document);
    write_pipeline_text(writer, pipeline);
    const std::optional<EstimateCache::FileKey> file = estimate_file_key(path);
    if (file) {
      if (auto size = app.estimates.find(document, *file)) return value_answer(json::Value(*size));
    }
    VELMORA_TRY(auto size, app.engine.estimate_output_size(path, pipeline));
    if (file) app.estimates.store(document, *file, size);
    return value_answer(json::Value(size));
  });
}

Answer compare_image_task(App& app, const std::string& path, const Pipeline& pipeline) {
  return guarded_preview([&]() -> Answer {
    VELMORA_TRY(auto result, app.engine.compare_image_preview(path, pipeline));
    return write_comparison_result(std::move(result));
  });
}

Answer compare_sample_image_task(App& app, const Pipeline& pipeline) {
  return guarded_preview([&]() -> Answer {
    // The sample's file is one for the process.
    static std::mutex sample_mutex;
    std::lock_guard sample_guard(sample_mutex);
    if (!app.folders.cache) return std::unexpected(std::string(kCannotLocateCacheFolder));
    VELMORA_RETURN_IF_ERROR(platform::create_folders(*app.folders.cache));
    std::string sample = *app.folders.cache + "/" + std::string(kSampleFileName);
    VELMORA_RETURN_IF_ERROR(write_whole(sample, preview_sample_png()));
    struct RemoveSample {
      const std::string& path;
      ~RemoveSample() { (void)platform::remove_file(path); }
    } remove{sample};
    VELMORA_TRY(auto result, app.engine.compare_image_preview(sample, pipeline));
    return write_comparison_result(std::move(result));
  });
}

}  // namespace velmora::app
