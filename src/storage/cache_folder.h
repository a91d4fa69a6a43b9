#pragma once
// The cache folder "Velmora-cache" and its listing of inspection records.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/folder_listing.h"

namespace velmora::storage {

inline constexpr std::string_view kCacheFolderName = "Velmora-cache";

// One record file found in the cache folder.
struct CacheEntry {
  std::string path;
  uint64_t size = 0;
  platform::FileTime modified;
};

// The folder under `temp_directory` (the preference, used unchanged when not empty) or else
// under the per-user cache base ($XDG_CACHE_HOME, else $HOME/.cache), created when missing.
// The shared system temporary folder is never used: another user could plant records there.
std::expected<std::string, std::string> cache_directory_at(std::string_view temp_directory);

// The record files of `folder` in listing order; items whose attributes fail are skipped.
std::expected<std::vector<CacheEntry>, std::string> list_cache_entries_in(const std::string& folder);

// A record file: a name ending in ".json" whose rest, after removing every trailing ".json",
// is ASCII hexadecimal digits (or empty), and that is neither a folder nor a link.
std::optional<CacheEntry> is_cache_entry(const platform::FolderEntry& item);

// Oldest first; equal times keep their listing order.
void sort_cache_by_modified(std::vector<CacheEntry>& entries);

}  // namespace velmora::storage
