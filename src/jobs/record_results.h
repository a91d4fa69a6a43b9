#pragma once
// RecordResults: how a job's host writes one group of result rows in one commit, with whatever
// its starter keeps beside them.

#include <cstdint>
#include <functional>
#include <span>

#include "core/model/result_entry.h"
#include "src/storage/jobs.h"

namespace velmora::jobs {

// Unset: storage::record_file_results, the rows alone.
using RecordResults =
    std::function<storage::RecordedResults(std::int64_t job_id, std::span<const ResultEntry> entries)>;

}  // namespace velmora::jobs
