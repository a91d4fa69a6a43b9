#pragma once
// Housekeeping behind the settings page: cache figures and clearing, clearing the history or
// all local data, and picking and ordering the application's log files.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/platform/folder_listing.h"
#include "src/storage/storage.h"

namespace velmora::storage {

struct CacheInfo {
  uint64_t bytes = 0;
  uint64_t items = 0;
};

// {"bytes":…,"items":…}
json::Value cache_info_to_value(const CacheInfo& info);

// The command layer's job slot as these commands use it: runs `body` with the slot locked,
// telling it whether a job is active, and keeps the slot locked until `body` returns. A
// poisoned slot gives its error text without running `body`.
using SlotBody = std::function<std::expected<void, std::string>(bool job_active)>;
using HoldJobSlot = std::function<std::expected<void, std::string>(const SlotBody& body)>;

// Sum and count of the cache records; creates the folder when missing. Takes no lock.
std::expected<CacheInfo, std::string> cache_info(Storage& storage);

// Deletes the records one by one under preview_lock(); the first failure stops it.
std::expected<void, std::string> clear_cache(Storage& storage);

std::expected<void, std::string> clear_processing_history(Storage& storage, const HoldJobSlot& hold_slot);

// Switches automation off first, whatever follows; then clears the cache and every table.
std::expected<void, std::string> clear_application_data(Storage& storage, std::atomic<bool>& watch_running,
                                                        const HoldJobSlot& hold_slot);

// A regular file whose extension after the name's last dot is exactly "log"; a leading dot alone
// is no extension.
bool is_log_file(const platform::FolderEntry& item);

// Oldest first by the listing's last-write time; equal times keep their order.
void sort_logs_by_modified(std::vector<platform::FolderEntry>& items);

}  // namespace velmora::storage
