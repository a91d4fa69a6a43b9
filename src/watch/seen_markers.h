#pragma once
// The stored seen markers of one watch folder: read, replaced by the watch-folder commands and
// extended after an automatic job. Writers take one process-wide lock, so that a reset by the
// commands while a job runs is not undone by the job's write.

#include <expected>
#include <string>
#include <string_view>

#include "src/storage/storage.h"
#include "src/watch/watch_folder.h"

namespace velmora::watch {

// The markers under `key`; empty when absent, unreadable or not a marker map.
FolderSnapshot read_seen_markers(storage::Storage& db, std::string_view key);

// Replaces the markers under `key`.
std::expected<void, std::string> replace_seen_markers(storage::Storage& db, std::string_view key,
                                                      const FolderSnapshot& markers);

// Stores the markers now under `key` (or `fallback`, those read at the scan, when the stored
// value cannot be read) with `handled` added or replaced.
std::expected<void, std::string> add_seen_markers(storage::Storage& db, std::string_view key,
                                                  const FolderSnapshot& fallback,
                                                  const FolderSnapshot& handled);

}  // namespace velmora::watch
