/*
 * Sums and empties the preview cache, clears the history or every table, and picks and orders log
 * files. The two commands that touch the tables work inside the caller's job slot, so the answer
 * about an active job still holds while rows are deleted. Locks nest in one order, job slot
 * outside and preview lock inside, because the full wipe calls clear_cache from its slot body.
 */
#include "src/storage/maintenance.h"

#include <algorithm>

#include "core/base/status_macros.h"
#include "core/platform/file_names.h"
#include "core/platform/os_error.h"
#include "src/storage/inspection_cache.h"
#include "src/storage/jobs.h"
#include "src/storage/messages.h"

namespace velmora::storage {

json::Value cache_info_to_value(const CacheInfo& info) {
  return json::Value(json::Object::from_members({{"bytes", info.bytes}, {"items", info.items}}));
}

std::expected<CacheInfo, std::string> cache_info(Storage& storage) {
  VELMORA_TRY(auto entries, list_cache_entries(storage));
  CacheInfo info;
  for (const auto& entry : entries) info.bytes += entry.size;
  info.items = entries.size();
  return info;
}

std::expected<void, std::string> clear_cache(Storage& storage) {
  return platform::run_locked(preview_lock(), [&]() -> std::expected<void, std::string> {
    // Listed under the lock, so a record written by the previous holder is deleted too.
    VELMORA_TRY(auto entries, list_cache_entries(storage));
    for (const auto& entry : entries) {
      if (auto removed = platform::remove_file(entry.path); !removed)
        return std::unexpected(platform::os_error_text(removed.error()));
    }
    return {};
  });
}

std::expected<void, std::string> clear_processing_history(Storage& storage, const HoldJobSlot& hold_slot) {
  return hold_slot([&](bool job_active) -> std::expected<void, std::string> {
    if (job_active) return std::unexpected(std::string(kStopBeforeClearingHistory));
    return clear_job_history(storage);
  });
}

std::expected<void, std::string> clear_application_data(Storage& storage, std::atomic<bool>& watch_running,
                                                        const HoldJobSlot& hold_slot) {
  // Stored before the slot is asked for, so a refusal or a poisoned slot still leaves it off.
  watch_running.store(false);
  return hold_slot([&](bool job_active) -> std::expected<void, std::string> {
    if (job_active) return std::unexpected(std::string(kStopProcessingFirst));
    // A cache failure returns here, before any table is touched.
    VELMORA_RETURN_IF_ERROR(clear_cache(storage));
    return wipe_storage(storage);
  });
}

bool is_log_file(const platform::FolderEntry& item) {
  if (!item.is_regular) return false;
  std::string_view name = item.name;
  size_t dot = name.rfind('.');
  // ".log" has its only dot at 0 and fails; ".hidden.log" has its last at 7 and passes.
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "log";
}

void sort_logs_by_modified(std::vector<platform::FolderEntry>& items) {
  std::stable_sort(
      items.begin(), items.end(),
      [](const platform::FolderEntry& a, const platform::FolderEntry& b) { return a.modified < b.modified; });
}

}  // namespace velmora::storage
