#pragma once
// The stored seen markers of one watch folder: read, replaced by the watch-folder commands and
// brought up to date after an automatic job. Writers take one process-wide lock, so that a reset
// by the commands while a job runs is not undone by the job's write.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/model/result_entry.h"
#include "src/storage/jobs.h"
#include "src/storage/storage.h"
#include "src/watch/watch_folder.h"

namespace velmora::watch {

// The markers under `key`; empty when they cannot be read.
FolderSnapshot read_seen_markers(storage::Storage& db, std::string_view key);

// Replaces the markers under `key`.
std::expected<void, std::string> replace_seen_markers(storage::Storage& db, std::string_view key,
                                                      const FolderSnapshot& markers);

// Adds or replaces `handled` under `key` and drops `gone`: markers, as they were read, of files no
// longer in the folder. A failure counts as a write by someone else (see the generation).
std::expected<void, std::string> record_seen_markers(storage::Storage& db, std::string_view key,
                                                     const FolderSnapshot& handled,
                                                     const FolderSnapshot& gone);

// Writes one group of a job's result rows and, in the same commit, the marker of each file the
// group finishes (its output or its failure) with the signature `snapshot` holds for it, so that
// a crash leaves neither a seen file without its row nor a row of a file that runs again. A
// failure counts as in record_seen_markers.
storage::RecordedResults record_rows_with_markers(storage::Storage& db, std::int64_t job_id,
                                                  std::span<const ResultEntry> entries, std::string_view key,
                                                  const FolderSnapshot& snapshot);

// Moves whenever markers are replaced, or a write of them failed: markers read at an earlier
// generation, and brought up to date with the writes of record_seen_markers, may be stale.
std::uint64_t seen_markers_generation();

// The markers of `markers` whose file is not in `snapshot`.
FolderSnapshot markers_gone(const FolderSnapshot& markers, const FolderSnapshot& snapshot);

}  // namespace velmora::watch
