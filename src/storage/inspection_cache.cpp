#include "src/storage/inspection_cache.h"

#include <mutex>

#include "core/base/status_macros.h"
#include "core/platform/file_names.h"
#include "core/platform/file_status.h"
#include "core/platform/os_error.h"
#include "src/storage/cache_key.h"
#include "src/storage/private_files.h"
#include "src/storage/runtime_preferences.h"

namespace velmora::storage {
namespace {

// What this process knows its cache folder holds: the size found by the last listing and the
// records written since (others' records count at the next listing). Guarded by preview_lock().
struct KnownTotal {
  std::string folder;
  uint64_t bytes = 0;
};

KnownTotal& known_total() {
  static KnownTotal known;
  return known;
}

}  // namespace

platform::PoisonLock& preview_lock() {
  static platform::PoisonLock lock;
  return lock;
}

std::expected<std::string, std::string> cache_directory(Storage& storage) {
  json::Value preferences = load_preferences(storage);
  const json::Value* temp = preferences.find("tempDirectory");
  return cache_directory_at(temp != nullptr && temp->is_string() ? std::string_view(temp->as_string()) : "");
}

std::expected<std::vector<CacheEntry>, std::string> list_cache_entries(Storage& storage) {
  VELMORA_TRY(auto folder, cache_directory(storage));
  return list_cache_entries_in(folder);
}

uint64_t cache_size_limit(const json::Value& preferences) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  const json::Value* gb = preferences.find("cacheGb");
  if (gb == nullptr || gb->kind() != json::Value::Kind::kU64) return 5 * kGiB;
  // Saturates instead of wrapping for absurd values that validation would refuse.
  return gb->as_u64() > UINT64_MAX / kGiB ? UINT64_MAX : gb->as_u64() * kGiB;
}

std::expected<ImageDetails, std::string> inspect_image_cached(Storage& storage, const std::string& path,
                                                              uint32_t max_edge,
                                                              const InspectImageFile& inspect) {
  const auto info = platform::file_status(path);
  if (!info) return std::unexpected(platform::os_error_text(info.error()));
  uint64_t key = cache_key(path, info->size,
                           filetime_from_unix(info->modified.seconds, info->modified.nanoseconds), max_edge);

  VELMORA_TRY(auto folder, cache_directory(storage));
  std::string record = folder + "/" + cache_record_name(key);
  {
    std::lock_guard guard(preview_lock().mutex);
    if (preview_lock().poisoned) return std::unexpected(std::string(platform::kPoisonedLock));
    if (auto bytes = read_file_nofollow(record)) {
      if (auto cached = read_image_details(*bytes)) return cached;
    }
  }

  auto details = inspect(path, max_edge);
  if (!details) return details;
  std::lock_guard guard(preview_lock().mutex);
  if (preview_lock().poisoned) return std::unexpected(std::string(platform::kPoisonedLock));
  std::string bytes;
  write_image_details(*details, bytes);
  uint64_t n = bytes.size();

  uint64_t limit = cache_size_limit(load_preferences(storage));
  // The folder is listed only when the records written since its last listing may have filled
  // it: a listing per new record made a queue's thumbnails cost the square of its length.
  KnownTotal& known = known_total();
  if (known.folder != folder || known.bytes + n > limit) {
    VELMORA_TRY(auto entries, list_cache_entries_in(folder));
    uint64_t total = 0;
    for (const auto& entry : entries) total += entry.size;
    sort_cache_by_modified(entries);
    for (const auto& entry : entries) {
      if (total + n <= limit) break;
      if (platform::remove_file(entry.path)) total = entry.size > total ? 0 : total - entry.size;
    }
    known = {folder, total};
  }
  if (n <= limit) {
    VELMORA_RETURN_IF_ERROR(write_file_replacing(record, bytes));
    known.bytes += n;
  }
  return details;
}

}  // namespace velmora::storage
