#pragma once
// Job and file records: creating, finishing, editing and deleting the rows of jobs and files.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "core/model/imported_image.h"
#include "core/model/result_entry.h"
#include "src/storage/storage.h"

namespace velmora::storage {

// The engine's input collection over a list of paths; create_job takes the dimensions of the
// first image it finds for each path. The job layer passes the engine's collect_images.
using CollectImages = std::function<std::expected<std::vector<ImportedImage>, std::string>(
    const std::vector<std::string>& paths)>;

inline constexpr size_t kMaxTitleBytes = 500;
inline constexpr size_t kMaxNotesBytes = 20000;

// A new running job with one queued file row per distinct path; returns its id.
std::expected<int64_t, std::string> create_job(Storage& storage, const std::vector<std::string>& paths,
                                               const json::Value& pipeline, const CollectImages& collect);

// create_job, then the job becomes a draft with its title and notes.
std::expected<int64_t, std::string> create_draft_job(Storage& storage, const std::vector<std::string>& paths,
                                                     const json::Value& pipeline, std::string_view title,
                                                     std::string_view notes, const CollectImages& collect);

// New title and notes for a job that is not running; the pipeline is replaced only for a draft.
std::expected<void, std::string> update_job_entry(Storage& storage, int64_t job_id, std::string_view title,
                                                  std::string_view notes, const json::Value& pipeline);

std::expected<void, std::string> delete_job(Storage& storage, int64_t job_id);

// Stores the final status and time; files still queued or processing become cancelled.
std::expected<void, std::string> finish_job(Storage& storage, int64_t job_id, std::string_view status);

// Stores the entry as the file's result: status error, processing (no output yet) or done.
std::expected<void, std::string> record_file_result(Storage& storage, int64_t job_id,
                                                    const ResultEntry& entry);

// How many entries from the front of a batch are on record, and why the next one is not.
struct RecordedResults {
  size_t stored = 0;
  std::optional<std::string> error;  // set when stored is short of the batch
};

// What else is written with an entry's row, in the same transaction (a watch folder's seen marker).
using RowCompanion =
    std::function<std::expected<void, std::string>(Connection& db, const ResultEntry& entry)>;

// Stores the entries, in order, as record_file_result does, each with its companion, all in one
// transaction (one synchronous commit for the batch). When that transaction fails, they are
// stored one by one up to the first that cannot be, so that a batch never loses the entries
// before a bad one.
RecordedResults record_file_results(Storage& storage, int64_t job_id, std::span<const ResultEntry> entries,
                                    const RowCompanion& companion = {});

// Whether the newest job run by the worker with process id `pid` holds a "done" row for `path`
// whose outputs include `output`, read on a read-only connection of its own to the file at
// `database`: what a worker whose host has gone asks before it removes what it cannot report.
std::expected<bool, std::string> worker_row_done(std::string_view database, uint32_t pid,
                                                 std::string_view path, std::string_view output);

std::expected<void, std::string> set_job_worker_pid(Storage& storage, int64_t job_id, uint32_t pid);
std::expected<void, std::string> set_job_error(Storage& storage, int64_t job_id, std::string_view error);

// Removes every job and file; refused while a job row is marked running.
std::expected<void, std::string> clear_job_history(Storage& storage);

// Removes every row of files, jobs and settings.
std::expected<void, std::string> wipe_storage(Storage& storage);

// The last component of a path, as a file name; empty when the path has none ("/", "..").
std::string path_file_name(std::string_view path);

}  // namespace velmora::storage
