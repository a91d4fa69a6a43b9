#include "src/watch/seen_markers.h"

#include <mutex>

#include "core/base/status_macros.h"
#include "src/storage/settings.h"

namespace velmora::watch {
namespace {

std::mutex& writers() {
  static std::mutex m;
  return m;
}

std::expected<FolderSnapshot, std::string> stored(storage::Storage& db, std::string_view key) {
  VELMORA_TRY(auto value, storage::get_setting(db, key));
  if (!value) return FolderSnapshot{};
  return seen_markers_from_value(*value);
}

}  // namespace

FolderSnapshot read_seen_markers(storage::Storage& db, std::string_view key) {
  auto markers = stored(db, key);
  return markers ? std::move(*markers) : FolderSnapshot{};
}

std::expected<void, std::string> replace_seen_markers(storage::Storage& db, std::string_view key,
                                                      const FolderSnapshot& markers) {
  std::lock_guard lock(writers());
  return storage::put_setting(db, key, seen_markers_to_value(markers));
}

std::expected<void, std::string> add_seen_markers(storage::Storage& db, std::string_view key,
                                                  const FolderSnapshot& fallback,
                                                  const FolderSnapshot& handled) {
  std::lock_guard lock(writers());
  auto current = stored(db, key);
  FolderSnapshot markers = current ? std::move(*current) : fallback;
  for (const auto& [path, signature] : handled) markers[path] = signature;
  return storage::put_setting(db, key, seen_markers_to_value(markers));
}

}  // namespace velmora::watch
