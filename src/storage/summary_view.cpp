#include "src/storage/summary_view.h"

#include "core/base/status_macros.h"
#include "src/storage/job_summaries.h"
#include "src/storage/messages.h"

namespace velmora::storage {
namespace {

// More live ranges than this are read as one: everything from the lowest of them up.
constexpr size_t kMaxLiveRanges = 16;

constexpr char kRefColumns[] = "SELECT first_id,last_id,jobs,unreadable,max_jd";

std::expected<BlockRef, std::string> read_ref(const Statement& row) {
  BlockRef ref;
  VELMORA_TRY(ref.first_id, row.column_int64(0));
  VELMORA_TRY(ref.last_id, row.column_int64(1));
  VELMORA_TRY(ref.job_count, row.column_int64(2));
  VELMORA_TRY(auto unreadable, row.column_int64(3));
  ref.unreadable = unreadable != 0;
  VELMORA_TRY(ref.max_jd, row.column_number(4));
  return ref;
}

std::expected<std::optional<BlockRef>, std::string> one_ref(const Connection& db, const std::string& sql,
                                                            std::optional<int64_t> last_id) {
  auto statement = last_id ? prepare_bound(db, sql, *last_id) : prepare_bound(db, sql);
  if (!statement) return std::unexpected(statement.error());
  return read_first_row(*statement, read_ref);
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

std::expected<std::optional<BlockRef>, std::string> find_block(const Connection& db, int64_t last_id) {
  return one_ref(db, std::string(kRefColumns) + " FROM summary_blocks WHERE last_id=?1", last_id);
}

std::expected<std::optional<BlockRef>, std::string> newest_block(const Connection& db) {
  return one_ref(db, std::string(kRefColumns) + " FROM summary_blocks ORDER BY last_id DESC LIMIT 1",
                 std::nullopt);
}

bool SummaryView::live(const BlockRef& block) const {
  if (block.last_id >= floor) return true;
  for (const auto& [first, last] : ranges) {
    if (block.last_id >= first && block.last_id <= last) return true;
  }
  return false;
}

std::expected<std::optional<SummaryView>, std::string> read_summary_view(const Connection& db) {
  VELMORA_TRY(auto installed, job_summaries_installed(db));
  if (!installed) return std::nullopt;
  SummaryView view;
  VELMORA_TRY(auto newest, newest_block(db));
  view.floor = newest ? newest->last_id + 1 : INT64_MIN;
  // Live blocks next to each other, or next to the floor, make one range.
  VELMORA_TRY(auto stale, stale_blocks(db));
  VELMORA_TRY(
      auto past,
      prepare_bound(db, "SELECT EXISTS(SELECT 1 FROM jobs WHERE id>=?1 AND status<>'running')", view.floor));
  VELMORA_TRY(auto finished, read_first_row(past, [](const Statement& row) { return row.column_int64(0); }));
  view.unsealed = !stale.empty() || finished.value_or(0) != 0;
  for (int64_t last_id : stale) {
    VELMORA_TRY(auto block, find_block(db, last_id));
    if (!block) continue;
    if (block->last_id + 1 == view.floor) {
      view.floor = block->first_id;
    } else if (!view.ranges.empty() && view.ranges.back().first == block->last_id + 1) {
      view.ranges.back().first = block->first_id;
    } else {
      view.ranges.emplace_back(block->first_id, block->last_id);
    }
  }
  if (view.ranges.size() > kMaxLiveRanges) {
    view.floor = view.ranges.back().first;
    view.ranges.clear();
  }
  VELMORA_TRY(auto unreadable,
              prepare_bound(db, std::string(kRefColumns) + " FROM summary_blocks WHERE unreadable"));
  VELMORA_TRY(auto blocks, read_rows(unreadable, read_ref));
  for (const auto& block : blocks) view.fresh_unreadable = view.fresh_unreadable || !view.live(block);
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

std::expected<std::vector<BlockRef>, std::string> live_blocks(const Connection& db, const SummaryView& view) {
  std::vector<int64_t> params;
  std::string sql = std::string(kRefColumns) + " FROM summary_blocks WHERE " +
                    live_condition(view, "last_id", 1, params) + " ORDER BY last_id DESC";
  VELMORA_TRY(auto statement, Statement::prepare(db, sql));
  for (size_t n = 0; n < params.size(); ++n) {
    VELMORA_RETURN_IF_ERROR(statement.bind(static_cast<int>(n) + 1, params[n]));
  }
  return read_rows(statement, read_ref);
}

std::expected<BlockWalk, std::string> BlockWalk::start(const Connection& db, bool with_grams) {
  VELMORA_TRY(auto statement, prepare_bound(db, std::string(kRefColumns) + (with_grams ? ",grams" : "") +
                                                    " FROM summary_blocks ORDER BY last_id DESC"));
  return BlockWalk(std::move(statement), with_grams);
}

std::expected<bool, std::string> BlockWalk::next() {
  VELMORA_TRY(auto more, statement_.step());
  if (!more) return false;
  VELMORA_TRY(block, read_ref(statement_));
  if (with_grams_) {
    VELMORA_TRY(grams, statement_.column_blob(5));
  }
  return true;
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

std::expected<Statement*, std::string> BlockReader::row_from(Cursor& cursor, const char* sql, int64_t last_id,
                                                             std::optional<int64_t> after) {
  if (!cursor.statement) {
    VELMORA_TRY(auto prepared, Statement::prepare(db_, sql));
    cursor.statement.emplace(std::move(prepared));
  }
  Statement& statement = *cursor.statement;
  // Whether the next step brings the statement to the block's row.
  auto reached = [&]() -> std::expected<bool, std::string> {
    VELMORA_TRY(auto found, statement.step());
    if (!found) return false;
    VELMORA_TRY(auto id, statement.column_int64(0));
    return id == last_id;
  };
  const bool next = after && cursor.at == after;
  cursor.at.reset();
  bool there = false;
  if (next) {
    VELMORA_TRY(there, reached());
  }
  if (!there) {
    statement.reset();
    VELMORA_RETURN_IF_ERROR(statement.bind(1, last_id));
    VELMORA_TRY(there, reached());
    if (!there) return std::unexpected(std::string(kQueryReturnedNoRows));
  }
  cursor.at = last_id;
  return &statement;
}

std::expected<BlockReader::Blobs, std::string> BlockReader::blobs(int64_t last_id, bool with_titles,
                                                                  bool with_paths, bool decode,
                                                                  std::optional<int64_t> after) {
  static constexpr const char* kSql[] = {
      "SELECT last_id,head,jobs FROM summary_block_data WHERE last_id<=?1 ORDER BY last_id DESC",
      "SELECT last_id,head,jobs,titles FROM summary_block_data WHERE last_id<=?1 ORDER BY last_id DESC",
      "SELECT last_id,head,jobs,paths FROM summary_block_data WHERE last_id<=?1 ORDER BY last_id DESC",
      ("SELECT last_id,head,jobs,titles,paths FROM summary_block_data WHERE last_id<=?1 ORDER BY last_id "
       "DESC")};
  int kind = (with_titles ? 1 : 0) | (with_paths ? 2 : 0);
  VELMORA_TRY(auto* row, row_from(blobs_[kind], kSql[kind], last_id, after));
  Blobs b;
  VELMORA_TRY(b.head_blob, row->column_blob(1));
  if (decode) {
    VELMORA_TRY(b.head, decode_head(b.head_blob));
  }
  VELMORA_TRY(b.jobs, row->column_blob(2));
  int column = 3;
  if (with_titles) {
    VELMORA_TRY(auto titles, row->column_blob(column++));
    b.titles = titles;
  }
  if (with_paths) {
    VELMORA_TRY(auto paths, row->column_blob(column));
    b.paths = paths;
  }
  return b;
}

}  // namespace velmora::storage
