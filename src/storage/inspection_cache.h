#pragma once
// The inspection cache: one record file per image path, size, modification time and preview
// edge in the cache folder, trimmed oldest first to the preference cacheGb.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "core/model/image_details.h"
#include "core/platform/poison_lock.h"
#include "src/storage/cache_folder.h"
#include "src/storage/storage.h"

namespace velmora::storage {

// The process-wide lock of inspections, before/after comparisons, size estimates and clearing
// the cache. Lock order: the job slot, then this, then the Storage lock.
platform::PoisonLock& preview_lock();

// The engine's full inspection of one image; the command layer passes inspect_image_file.
using InspectImageFile =
    std::function<std::expected<ImageDetails, std::string>(const std::string& path, uint32_t max_edge)>;

// The cache folder for the stored preferences (tempDirectory), created when missing.
std::expected<std::string, std::string> cache_directory(Storage& storage);

std::expected<std::vector<CacheEntry>, std::string> list_cache_entries(Storage& storage);

// cacheGb × 2^30 bytes when cacheGb is an unsigned integer, else 5 × 2^30.
uint64_t cache_size_limit(const json::Value& preferences);

// A stored record when one matches, else a fresh inspection that is stored after trimming. The
// record is read and written under preview_lock(); `inspect` runs without it, so that inspections
// go side by side.
std::expected<ImageDetails, std::string> inspect_image_cached(Storage& storage, const std::string& path,
                                                              uint32_t max_edge,
                                                              const InspectImageFile& inspect);

}  // namespace velmora::storage
