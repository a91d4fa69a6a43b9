#pragma once
// The checks that the stored values of the summaries carry, so that a value damaged in the file
// is never read as if it were sound: each block's row and each of its blobs, bound to the block's
// last id; each row of the totals and of the pipeline texts. Changes are noted with the
// complement of their job id beside it (the triggers write both).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::storage {

enum class BlobKind : uint64_t { kHead = 1, kJobs = 2, kTitles = 3, kPaths = 4 };

// The check at the end of a stored blob.
inline constexpr size_t kBlobCheckBytes = sizeof(uint64_t);

// The blob as stored: `payload` followed by its check.
std::string checked_blob(BlobKind kind, int64_t last_id, std::string_view payload);
// The payload of a stored blob whose check holds; nothing when it does not.
std::optional<std::string_view> checked_payload(BlobKind kind, int64_t last_id, std::string_view stored);

// The check of a block's row in summary_blocks.
int64_t block_check(int64_t first_id, int64_t last_id, int64_t jobs, bool unreadable, double max_jd,
                    std::string_view grams);

// The check of a row of summary_totals.
struct TotalsRow {
  std::string_view status, label;
  bool has_errors = false;
  int64_t jobs = 0, done = 0, errors = 0, saved = 0;
  double duration = 0, duration_c = 0;
};
int64_t totals_check(const TotalsRow& row);

// The check of a row of summary_pipelines.
int64_t pipeline_check(int64_t id, std::string_view text);

// The check of the row of summary_layout: its version and its count of unreadable blocks.
int64_t layout_check(int64_t version, int64_t unreadable);

// Errors of the readers that found a value whose check fails: a block's (with its last id) or
// another table's.
std::string damaged_block_error(int64_t last_id);
std::optional<int64_t> damaged_block_of(std::string_view error);
inline constexpr std::string_view kDamagedSummaryTable = "damaged summary table";

}  // namespace velmora::storage
