#pragma once
// The older histories the storage benchmarks run on: written as the program wrote its files
// before any summaries (the schema's statements alone), 10 done or failed files a job, and
// generated once at $VELMORA_BENCH_OLDER (default /tmp/velmora-storage-bench-older.sqlite3; the
// 1,000,000-job one with "-1m" appended) so that two builds share them.

#include <string>

namespace velmora::storage {

inline constexpr int kFilesPerJob = 10;

// $`variable` (or `fallback`) for 100,000 jobs, with "-1m" appended for any other size.
std::string sized_path(const char* variable, const char* fallback, int jobs);
std::string older_path(int jobs);

// The older history of `jobs` jobs at older_path(jobs), generated when missing; true when it
// was generated now.
bool ensure_older_history(int jobs);

// A pipeline document of the size the page writes: every field, sorted keys, compact.
std::string pipeline_text(int job);

// A database file and its side files.
void remove_database(const std::string& path);
void copy_database(const std::string& from, const std::string& to);

}  // namespace velmora::storage
