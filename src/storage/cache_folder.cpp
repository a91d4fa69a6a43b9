/*
 * Finds the folder for cached records and picks the records out of a folder's listing.
 * cache_directory_at chooses a base, appends the fixed folder name and returns the path only after
 * ensure_private_folder has accepted it. list_cache_entries_in passes each listed item through
 * is_cache_entry and keeps the listing's order; sorting by age is a separate step for the caller.
 */
#include "src/storage/cache_folder.h"

#include <algorithm>
#include <cstdlib>

#include "core/base/status_macros.h"
#include "core/json/utf8.h"
#include "src/storage/messages.h"
#include "src/storage/private_files.h"
#include "src/storage/sqlite.h"

namespace velmora::storage {
namespace {

std::optional<std::string> per_user_cache_base() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // Only an absolute path counts; an empty or relative value falls through to HOME.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.cache";
  return std::nullopt;
}

std::string join(std::string base, std::string_view name) {
  // A base of "/tmp/" and one of "/tmp" both give "/tmp/Velmora-cache".
  if (!base.empty() && base.back() != '/') base.push_back('/');
  base.append(name);
  return base;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::expected<std::string, std::string> cache_directory_at(std::string_view temp_directory) {
  std::string base;
  if (!temp_directory.empty()) {
    base = std::string(temp_directory);
  } else if (auto user_base = per_user_cache_base()) {
    base = std::move(*user_base);
  } else {
    return std::unexpected(std::string(kNoCacheFolder));
  }
  std::string folder = join(std::move(base), kCacheFolderName);
  VELMORA_RETURN_IF_ERROR(ensure_private_folder(folder));
  return folder;
}

std::expected<std::vector<CacheEntry>, std::string> list_cache_entries_in(const std::string& folder) {
  // A folder that cannot be listed is an error, not an empty list.
  VELMORA_TRY(auto items, platform::list_folder(folder));
  std::vector<CacheEntry> entries;
  for (const auto& item : items) {
    if (auto entry = is_cache_entry(item)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::optional<CacheEntry> is_cache_entry(const platform::FolderEntry& item) {
  if (!json::is_valid_utf8(item.name)) return std::nullopt;
  std::string_view rest = item.name;
  constexpr std::string_view kSuffix = ".json";
  if (!rest.ends_with(kSuffix)) return std::nullopt;
  while (rest.ends_with(kSuffix)) rest.remove_suffix(kSuffix.size());
  // all_of is true for an empty range, so ".json" itself passes; "ab.json.json" has been cut down
  // to "ab" by now.
  if (!std::all_of(rest.begin(), rest.end(), is_hex_digit)) return std::nullopt;
  // A link is refused even when it points to a proper record.
  if (!item.status_read || item.is_directory || item.is_link) return std::nullopt;
  return CacheEntry{item.path, item.size, item.modified};
}

void sort_cache_by_modified(std::vector<CacheEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CacheEntry& a, const CacheEntry& b) { return a.modified < b.modified; });
}

}  // namespace velmora::storage
