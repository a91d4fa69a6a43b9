#pragma once
// One job's row of the dashboard statement: its 15 columns read strictly, and its JobSummary.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "src/storage/sqlite.h"

namespace velmora::storage {

// The columns after the strict reads; texts point into the row.
struct SummaryColumns {
  int64_t id, total, done, errors, input_size, output_size, saved;
  std::string_view created_at, status, pipeline, title, notes, finished_at, thumbnail;
  double duration;
};

// Every column is read and checked: integers must be integers, texts valid UTF-8 text.
std::expected<SummaryColumns, std::string> read_summary_columns(const Statement& row);

// The row as the dashboard answers it, keys in ascending order.
json::Value job_summary(const SummaryColumns& columns);

}  // namespace velmora::storage
