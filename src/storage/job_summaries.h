#pragma once
// Per-job file counts and grouped history totals, kept by triggers in the statement that
// changes a job or a file, so the history pages never aggregate every file row.

#include <expected>
#include <string>

#include "src/storage/sqlite.h"

namespace velmora::storage {

// The path_texts jd of a job without a time (a created_at julianday cannot read): below every
// time, so that no age limit reaches it.
inline constexpr char kNoJobTime[] = "-1e999";

// Creates the summary tables, their indexes and triggers when the file has none yet, and
// fills them from the existing jobs and files, in one transaction.
std::expected<void, std::string> install_job_summaries(Connection& db);

}  // namespace velmora::storage
