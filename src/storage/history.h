#pragma once
// Read-only views of past jobs: a page of the history, one job's report, one watch folder's jobs.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "src/storage/sqlite.h"
#include "src/storage/storage.h"

namespace velmora::storage {

// At most 50 jobs, newest first, from `offset` (below 0 counts as 0), with their file counts.
std::expected<json::Value, std::string> load_history(Storage& storage, int64_t offset);

// One job's fields, its pipeline document and its files in byte order of path.
std::expected<json::Value, std::string> load_job_report(Storage& storage, int64_t job_id);

// The last 50 jobs whose stored pipeline carries runtime.watchId equal to `watch_id`.
std::expected<json::Value, std::string> list_watch_jobs(Storage& storage, std::string_view watch_id);

// Row readers of the three statements.
std::expected<json::Value, std::string> read_history_row(const Statement& row);
std::expected<json::Value, std::string> read_report_file_row(const Statement& row);
std::expected<json::Value, std::string> read_watch_job_row(const Statement& row);

// A stored JSON text as a value, or null when it does not parse.
json::Value parse_or_null(std::string_view text);

}  // namespace velmora::storage
