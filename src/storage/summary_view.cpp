#include "src/storage/summary_view.h"

#include <algorithm>

#include "core/base/status_macros.h"
#include "src/storage/job_summaries.h"
#include "src/storage/messages.h"

namespace velmora::storage {
namespace {

// More live ranges than this are read as one: everything from the lowest of them up.
constexpr size_t kMaxLiveRanges = 16;

std::expected<std::vector<BlockRef>, std::string> block_refs(const Connection& db) {
  VELMORA_TRY(
      auto statement,
      prepare_bound(db, "SELECT first_id,last_id,jobs,unreadable FROM summary_blocks ORDER BY last_id DESC"));
  return read_rows(statement, [](const Statement& row) -> std::expected<BlockRef, std::string> {
    BlockRef ref;
    VELMORA_TRY(ref.first_id, row.column_int64(0));
    VELMORA_TRY(ref.last_id, row.column_int64(1));
    VELMORA_TRY(ref.job_count, row.column_int64(2));
    VELMORA_TRY(auto unreadable, row.column_int64(3));
    ref.unreadable = unreadable != 0;
    return ref;
  });
}

}  // namespace

std::expected<std::vector<int64_t>, std::string> stale_blocks(const Connection& db) {
  VELMORA_TRY(
      auto statement,
      prepare_bound(db,
                    "SELECT DISTINCT b FROM (SELECT (SELECT min(last_id) FROM summary_blocks WHERE "
                    "last_id>=c.job_id) b FROM summary_changes c) WHERE b IS NOT NULL ORDER BY b DESC"));
  return read_rows(statement, [](const Statement& row) { return row.column_int64(0); });
}

std::expected<std::optional<SummaryView>, std::string> read_summary_view(const Connection& db) {
  VELMORA_TRY(auto installed, job_summaries_installed(db));
  if (!installed) return std::nullopt;
  SummaryView view;
  VELMORA_TRY(view.blocks, block_refs(db));
  VELMORA_TRY(auto stale, stale_blocks(db));
  view.floor = view.blocks.empty() ? INT64_MIN : view.blocks.front().last_id + 1;
  // Live blocks next to each other, or next to the floor, make one range.
  for (auto& block : view.blocks) {
    if (!std::binary_search(stale.begin(), stale.end(), block.last_id, std::greater<>())) continue;
    if (block.last_id + 1 == view.floor) {
      view.floor = block.first_id;
    } else if (!view.ranges.empty() && view.ranges.back().first == block.last_id + 1) {
      view.ranges.back().first = block.first_id;
    } else {
      view.ranges.emplace_back(block.first_id, block.last_id);
    }
  }
  if (view.ranges.size() > kMaxLiveRanges) {
    view.floor = view.ranges.back().first;
    view.ranges.clear();
  }
  size_t range = 0;
  for (auto& block : view.blocks) {
    while (range < view.ranges.size() && view.ranges[range].first > block.last_id) ++range;
    block.live = block.last_id >= view.floor ||
                 (range < view.ranges.size() && view.ranges[range].second >= block.last_id);
    if (!block.live && block.unreadable) view.fresh_unreadable = true;
  }
  return view;
}

std::string live_condition(const SummaryView& view, const char* column, int first_param,
                           std::vector<int64_t>& params) {
  std::string c(column);
  std::string sql = "(" + c + ">=?" + std::to_string(first_param);
  params.push_back(view.floor);
  int param = first_param + 1;
  for (const auto& [first, last] : view.ranges) {
    sql += " OR " + c + " BETWEEN ?" + std::to_string(param) + " AND ?" + std::to_string(param + 1);
    params.push_back(first);
    params.push_back(last);
    param += 2;
  }
  return sql + ")";
}

std::expected<Statement*, std::string> BlockReader::row(std::optional<Statement>& statement, const char* sql,
                                                        int64_t last_id) {
  if (!statement) {
    VELMORA_TRY(auto prepared, Statement::prepare(db_, sql));
    statement.emplace(std::move(prepared));
  }
  statement->reset();
  VELMORA_RETURN_IF_ERROR(statement->bind(1, last_id));
  VELMORA_TRY(auto found, statement->step());
  if (!found) return std::unexpected(std::string(kQueryReturnedNoRows));
  return &*statement;
}

std::expected<BlockHead, std::string> BlockReader::head(int64_t last_id) {
  VELMORA_TRY(auto* row, row(head_, "SELECT head FROM summary_block_data WHERE last_id=?1", last_id));
  VELMORA_TRY(auto blob, row->column_blob(0));
  return decode_head(blob);
}

std::expected<std::string_view, std::string> BlockReader::grams(int64_t last_id) {
  VELMORA_TRY(auto* row, row(grams_, "SELECT grams FROM summary_block_data WHERE last_id=?1", last_id));
  return row->column_blob(0);
}

std::expected<std::pair<std::string_view, std::optional<std::string_view>>, std::string> BlockReader::jobs(
    int64_t last_id, bool with_texts) {
  if (!with_texts) {
    VELMORA_TRY(auto* row, row(jobs_, "SELECT jobs FROM summary_block_data WHERE last_id=?1", last_id));
    VELMORA_TRY(auto jobs, row->column_blob(0));
    return std::pair(jobs, std::optional<std::string_view>());
  }
  VELMORA_TRY(auto* row,
              row(jobs_texts_, "SELECT jobs,texts FROM summary_block_data WHERE last_id=?1", last_id));
  VELMORA_TRY(auto jobs, row->column_blob(0));
  VELMORA_TRY(auto texts, row->column_blob(1));
  return std::pair(jobs, std::optional(texts));
}

}  // namespace velmora::storage
