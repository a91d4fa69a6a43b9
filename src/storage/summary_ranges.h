#pragma once
// What a summary block is sealed from: the jobs of a range of ids as the dashboard's statement
// computes them, with the paths of their files.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "src/storage/sqlite.h"
#include "src/storage/statement_cache.h"
#include "src/storage/summary_block.h"

namespace velmora::storage {

struct Range {
  int64_t first, last;
};

// One job of a range, with its pipeline text until that has an id.
struct RangeJob {
  SummaryJob job;
  std::string pipeline;
};

// The jobs newest first; nothing when some value of theirs is not what the dashboard reads
// (damaged JSON, a size that is no integer, a sum past 64 bits, a text that is not UTF-8),
// since the dashboard fails there.
using RangeJobs = std::optional<std::vector<RangeJob>>;

// Reads the range with the statements of `sql`, a cache of the connection `db`.
std::expected<RangeJobs, std::string> read_range(const Connection& db, StatementCache& sql, Range range);

}  // namespace velmora::storage
