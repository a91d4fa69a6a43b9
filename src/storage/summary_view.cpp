/*
 * Decides which job ids are read from their own rows and which the sealed blocks answer for, then
 * reads those blocks and checks them. read_summary_view starts with the ids past the newest block
 * and adds the blocks that are stale or known to be damaged; live_condition turns the result into
 * SQL, and live_blocks runs it over the block rows. Every full block row passes through
 * read_checked_ref, which compares its stored checksum with one computed from its columns.
 * BlockWalk goes over the block rows in order, while BlockReader fetches the larger blobs by
 * last_id. Both can share a VerifiedChecks, so that a check that held once is not computed again.
 */
#include "src/storage/summary_view.h"

#include <algorithm>
#include <functional>
#include <set>

#include "core/base/status_macros.h"
#include "src/storage/job_summaries.h"
#include "src/storage/messages.h"
#include "src/storage/summary_checks.h"

namespace velmora::storage {
namespace {

// More live ranges than this are read as one: everything from the lowest of them up.
constexpr size_t kMaxLiveRanges = 16;

// The order is fixed: read_ref_columns and read_checked_ref take the columns by position, the
// grams at 5 and the checksum at 6.
constexpr char kRefColumns[] = "SELECT first_id,last_id,jobs,unreadable,max_jd,grams,checksum";
// NULL holds the place of the grams, so the checksum stays at position 6. Such a row goes to
// read_ref_columns only: the block check covers the grams and cannot be computed without them.
constexpr char kRefColumnsNoGrams[] = "SELECT first_id,last_id,jobs,unreadable,max_jd,NULL,checksum";

// The columns of a ref row but the grams. A search reads every row: each column is taken once.
std::expected<BlockRef, std::string> read_ref_columns(const Statement& row) {
  sqlite3_stmt* s = row.get();
  auto integer = [&](int column) -> std::expected<int64_t, std::string> {
    if (sqlite3_column_type(s, column) != SQLITE_INTEGER) return row.column_int64(column);  // its error
    return sqlite3_column_int64(s, column);
  };
  BlockRef ref;
  VELMORA_TRY(ref.first_id, integer(0));
  VELMORA_TRY(ref.last_id, integer(1));
  VELMORA_TRY(ref.job_count, integer(2));
  VELMORA_TRY(auto unreadable, integer(3));
  VELMORA_TRY(auto checksum, integer(6));
  ref.unreadable = unreadable != 0;
  ref.checksum = static_cast<uint64_t>(checksum);
  // SQLite would convert a value of another type without a word, so a max_jd stored as an integer
  // or a text is refused here instead of being read as a number.
  if (unreadable < 0 || unreadable > 1 || sqlite3_column_type(s, 4) != SQLITE_FLOAT)
    return std::unexpected(damaged_block_error(ref.last_id));
  ref.max_jd = sqlite3_column_double(s, 4);
  return ref;
}

// Runs `sql` with last_id bound to ?1, or with nothing bound when there is no last_id. The
// statement ends with the call, so only the BlockRef leaves it; the grams, a view into the row,
// are not handed on.
std::expected<std::optional<BlockRef>, std::string> one_ref(const Connection& db, const std::string& sql,
                                                            std::optional<int64_t> last_id,
                                                            VerifiedChecks* verified = nullptr) {
  auto statement = last_id ? prepare_bound(db, sql, *last_id) : prepare_bound(db, sql);
  if (!statement) return std::unexpected(statement.error());
  return read_first_row(*statement, [&](const Statement& row) { return read_checked_ref(row, verified); });
}

}  // namespace

// Takes the plain columns first, then the grams, and computes the check over all of them unless
// `verified` already holds it. `grams_out` is set before the check is made, so the caller may use
// it only when the call succeeds.
std::expected<BlockRef, std::string> read_checked_ref(const Statement& row, VerifiedChecks* verified,
                                                      std::string_view* grams_out) {
  VELMORA_TRY(auto ref, read_ref_columns(row));
  const uint64_t check = ref.checksum;
  VELMORA_TRY(auto grams, row.column_blob(5));
  if (grams_out != nullptr) *grams_out = grams;
  // The check is looked up by block and checksum together, so a block sealed again with another
  // checksum is computed afresh.
  if (verified != nullptr && verified->holds(VerifiedChecks::Kind::kBlockRow, ref.last_id, check)) return ref;
  if (check != static_cast<uint64_t>(
                   block_check(ref.first_id, ref.last_id, ref.job_count, ref.unreadable, ref.max_jd, grams)))
    return std::unexpected(damaged_block_error(ref.last_id));
  if (verified != nullptr) verified->add(VerifiedChecks::Kind::kBlockRow, ref.last_id, check);
  return ref;
}

// Maps each changed job to the block with the lowest last_id not below the job's id. With blocks
// ending at 100 and 200, job 150 gives 200, and job 250 gives nothing, as it lies past the last
// block.
std::expected<std::vector<int64_t>, std::string> stale_blocks(const Connection& db) {
  // Each row holds a job id and its bitwise complement: job 5 is stored with -6.
  VELMORA_TRY(auto changes, prepare_bound(db, "SELECT job_id,checksum FROM summary_changes"));
  VELMORA_TRY(auto block_of,
              Statement::prepare(db, "SELECT min(last_id) FROM summary_blocks WHERE last_id>=?1"));
  // Many changed jobs of one block give its last_id once, and the order of the set makes the
  // result descending.
  std::set<int64_t, std::greater<>> blocks;
  for (;;) {
    VELMORA_TRY(auto more, changes.step());
    if (!more) return std::vector<int64_t>(blocks.begin(), blocks.end());
    // A noted id whose complement is not beside it may not be the job that changed.
    if (changes.column_type(0) != SQLITE_INTEGER || changes.column_type(1) != SQLITE_INTEGER ||
        sqlite3_column_int64(changes.get(), 1) != ~sqlite3_column_int64(changes.get(), 0)) {
      return std::unexpected(std::string(kDamagedSummaryTable));
    }
    // SQLite refuses to bind to a statement that has been stepped and not reset.
    block_of.reset();
    VELMORA_RETURN_IF_ERROR(block_of.bind(1, static_cast<int64_t>(sqlite3_column_int64(changes.get(), 0))));
    VELMORA_TRY(auto found, block_of.step());
    // min() over no rows still gives one row, holding NULL, so the type tells whether a block was
    // found.
    if (found && block_of.column_type(0) == SQLITE_INTEGER)
      blocks.insert(sqlite3_column_int64(block_of.get(), 0));
  }
}

std::expected<std::optional<BlockRef>, std::string> find_block(const Connection& db, int64_t last_id,
                                                               VerifiedChecks* verified) {
  return one_ref(db, std::string(kRefColumns) + " FROM summary_blocks WHERE last_id=?1", last_id, verified);
}

std::expected<std::optional<BlockRef>, std::string> newest_block(const Connection& db) {
  return one_ref(db, std::string(kRefColumns) + " FROM summary_blocks ORDER BY last_id DESC LIMIT 1",
                 std::nullopt);
}

// Looking at last_id alone is enough, because the floor and the ranges of a view begin and end at
// block borders: a block is inside as a whole or not at all.
bool SummaryView::live(const BlockRef& block) const {
  if (block.last_id >= floor) return true;
  for (const auto& [first, last] : ranges) {
    if (block.last_id >= first && block.last_id <= last) return true;
  }
  return false;
}

std::expected<std::optional<SummaryView>, std::string> read_summary_view(
    const Connection& db, const std::vector<int64_t>& damaged) {
  VELMORA_TRY(auto installed, job_summaries_installed(db));
  if (!installed) return std::nullopt;
  SummaryView view;
  VELMORA_TRY(auto newest, newest_block(db));
  // With a newest block ending at 200 the floor is 201; with no block at all every id is live.
  view.floor = newest ? newest->last_id + 1 : INT64_MIN;
  // Live blocks next to each other, or next to the floor, make one range.
  VELMORA_TRY(auto stale, stale_blocks(db));
  // Blocks known to be damaged are read from the rows like those whose rows changed.
  for (int64_t last_id : damaged) {
    // An id listed twice would be handled twice below, and the second time could open a range the
    // floor already covers.
    if (std::find(stale.begin(), stale.end(), last_id) == stale.end()) stale.push_back(last_id);
  }
  // The joining below compares a block only with the floor and the last range added, so the blocks
  // must come newest first.
  std::sort(stale.begin(), stale.end(), std::greater<>());
  // This must run before the loop lowers the floor: here the floor is still the first id past the
  // newest block, so a hit is a finished job that no block covers.
  VELMORA_TRY(
      auto past,
      prepare_bound(db, "SELECT EXISTS(SELECT 1 FROM jobs WHERE id>=?1 AND status<>'running')", view.floor));
  VELMORA_TRY(auto finished, read_first_row(past, [](const Statement& row) { return row.column_int64(0); }));
  view.unsealed = !stale.empty() || finished.value_or(0) != 0;
  for (int64_t last_id : stale) {
    VELMORA_TRY(auto block, find_block(db, last_id));
    // An id from `damaged` may name a block that is no longer there.
    if (!block) continue;
    // Take blocks 1-100, 101-200 and 201-300 with the floor at 301. If 300 and 100 are stale, 300
    // lowers the floor to 201 and 100 becomes the range 1-100. If 200 and 100 are stale, 200 opens
    // the range 101-200 and 100 stretches it to 1-200.
    if (block->last_id + 1 == view.floor) {
      view.floor = block->first_id;
    } else if (!view.ranges.empty() && view.ranges.back().first == block->last_id + 1) {
      view.ranges.back().first = block->first_id;
    } else {
      view.ranges.emplace_back(block->first_id, block->last_id);
    }
  }
  // The ranges descend, so the last one holds the lowest id. Blocks between the ranges become live
  // too, which costs more row reads but leaves no live id out.
  if (view.ranges.size() > kMaxLiveRanges) {
    view.floor = view.ranges.back().first;
    view.ranges.clear();
  }
  // Blocks whose values could not be read, as many as the layout counts.
  VELMORA_TRY(auto layout, prepare_bound(db, "SELECT version,unreadable,checksum FROM summary_layout"));
  VELMORA_TRY(auto counted, layout.step());
  if (!counted) return std::unexpected(std::string(kDamagedSummaryTable));
  VELMORA_TRY(auto version, layout.column_int64(0));
  VELMORA_TRY(auto unreadable_count, layout.column_int64(1));
  VELMORA_TRY(auto checksum, layout.column_int64(2));
  if (checksum != layout_check(version, unreadable_count))
    return std::unexpected(std::string(kDamagedSummaryTable));
  // This comes after the floor and the ranges are final, since live() depends on both.
  if (unreadable_count != 0) {
    VELMORA_TRY(auto unreadable,
                prepare_bound(db, std::string(kRefColumns) + " FROM summary_blocks WHERE unreadable"));
    VELMORA_TRY(auto blocks,
                read_rows(unreadable, [](const Statement& row) { return read_checked_ref(row); }));
    // The layout's count and the flagged rows must agree; a difference means one of them is
    // damaged.
    if (static_cast<int64_t>(blocks.size()) != unreadable_count) {
      return std::unexpected(std::string(kDamagedSummaryTable));
    }
    // An unreadable block that is live does not count here, as its jobs are read from their rows.
    for (const auto& block : blocks) view.fresh_unreadable = view.fresh_unreadable || !view.live(block);
  }
  return view;
}

// For a floor of 201, the range 1-100, the column last_id and first_param 1 it gives "(last_id>=?1
// OR last_id BETWEEN ?2 AND ?3)" and appends 201, 1, 100. The outer parentheses let a caller join
// it to other conditions with AND. A view from read_summary_view has at most 16 ranges, so at most
// 33 values are appended.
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

std::expected<std::vector<BlockRef>, std::string> live_blocks(const Connection& db, const SummaryView& view,
                                                              VerifiedChecks* verified) {
  std::vector<int64_t> params;
  std::string sql = std::string(kRefColumns) + " FROM summary_blocks WHERE " +
                    live_condition(view, "last_id", 1, params) + " ORDER BY last_id DESC";
  VELMORA_TRY(auto statement, Statement::prepare(db, sql));
  // The condition was numbered from 1 and `params` began empty, so params[n] belongs to parameter
  // n+1.
  for (size_t n = 0; n < params.size(); ++n) {
    VELMORA_RETURN_IF_ERROR(statement.bind(static_cast<int>(n) + 1, params[n]));
  }
  return read_rows(statement, [&](const Statement& row) { return read_checked_ref(row, verified); });
}

// Without `verified` the walk always takes the grams, which lets next() use verified_ unchecked in
// its other branch. The walk keeps a reference to `db`, so the connection must outlive it.
std::expected<BlockWalk, std::string> BlockWalk::start(const Connection& db, VerifiedChecks* verified,
                                                       bool with_grams) {
  // Without the grams, which a row holds most of, the column is NULL in their place; rows whose
  // checks are not known are read again whole, so with none known every row is read whole.
  with_grams = with_grams || verified == nullptr || verified->empty();
  VELMORA_TRY(auto statement, prepare_bound(db, std::string(with_grams ? kRefColumns : kRefColumnsNoGrams) +
                                                    " FROM summary_blocks ORDER BY last_id DESC"));
  return BlockWalk(db, std::move(statement), verified, with_grams);
}

std::expected<bool, std::string> BlockWalk::next() {
  VELMORA_TRY(auto more, statement_.step());
  if (!more) return false;
  if (with_grams_) {
    VELMORA_TRY(block, read_checked_ref(statement_, verified_, &grams));
  } else {
    VELMORA_TRY(block, read_ref_columns(statement_));
    grams = std::string_view();
    // A row not known to be sound is read again whole for its check.
    if (!verified_->holds(VerifiedChecks::Kind::kBlockRow, block.last_id, block.checksum)) {
      // Prepared at the first row that needs it and reused for later ones; a walk whose rows are
      // all known never prepares it.
      if (!whole_) {
        VELMORA_TRY(auto prepared, Statement::prepare(db_, std::string(kRefColumns) +
                                                               " FROM summary_blocks WHERE last_id=?1"));
        whole_.emplace(std::move(prepared));
      }
      whole_->reset();
      VELMORA_RETURN_IF_ERROR(whole_->bind(1, block.last_id));
      VELMORA_TRY(auto found, whole_->step());
      // The walk has just stood on this row, so not finding it by its last_id means the table is
      // damaged.
      if (!found) return std::unexpected(std::string(kDamagedSummaryTable));
      // The checked row replaces the unchecked columns, and its check is noted, so a later walk
      // with the same `verified` can skip this second read. The grams stay empty, as the caller
      // did not ask for them.
      VELMORA_TRY(block, read_checked_ref(*whole_, verified_));
    }
  }
  // The blocks cover the ids next to each other, from the lowest up.
  if (newer_first_ && block.last_id + 1 != *newer_first_)
    return std::unexpected(std::string(kDamagedSummaryTable));
  // After block 101-200 this is 101, so the next block must end at 100; one ending at 99 leaves a
  // gap and one ending at 150 overlaps.
  newer_first_ = block.first_id;
  return true;
}

// Prepares the statement on first use and afterwards only resets and binds it. The pointer leads
// into the caller's optional, and the next call with the same statement moves it off the row.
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
  VELMORA_TRY(auto stored, row->column_blob(0));
  // The check comes before decode_head, so bytes that fail it are never taken apart.
  auto blob = verified_payload(verified_, BlobKind::kHead, last_id, stored);
  if (!blob) return std::unexpected(damaged_block_error(last_id));
  auto head = decode_head(*blob);
  if (!head) return std::unexpected(damaged_block_error(last_id));
  return head;
}

// Brings the cursor to the row of last_id, by one step when it already stands on the block before,
// by a new lookup otherwise. With blocks 300, 200 and 100, reading 200 after 300 is one step;
// asking for 100 after 300 steps onto 200, sees the wrong id and looks 100 up.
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
  // Cleared before any step, so that a call that fails leaves no position behind and the next one
  // starts with a lookup.
  cursor.at.reset();
  bool there = false;
  if (next) {
    VELMORA_TRY(there, reached());
  }
  if (!there) {
    // The statement selects ids up to last_id, descending, so its first row is the block itself if
    // it exists; a lower id there means it does not.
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
  // The bits pick the text and the cursor: 0 for neither, 1 for titles, 2 for paths, 3 for both.
  // Each kind has its own cursor, so `after` saves a lookup only when the block before was read
  // with the same two flags.
  int kind = (with_titles ? 1 : 0) | (with_paths ? 2 : 0);
  VELMORA_TRY(auto* row, row_from(blobs_[kind], kSql[kind], last_id, after));
  Blobs b;
  auto checked = [&](int column, BlobKind blob_kind) -> std::expected<std::string_view, std::string> {
    VELMORA_TRY(auto stored, row->column_blob(column));
    auto payload = verified_payload(verified_, blob_kind, last_id, stored);
    if (!payload) return std::unexpected(damaged_block_error(last_id));
    return *payload;
  };
  VELMORA_TRY(b.head_blob, checked(1, BlobKind::kHead));
  if (decode) {
    auto head = decode_head(b.head_blob);
    if (!head) return std::unexpected(damaged_block_error(last_id));
    b.head = std::move(*head);
  }
  VELMORA_TRY(b.jobs, checked(2, BlobKind::kJobs));
  // The optional blobs start at column 3: paths are there when read alone, and at 4 when titles
  // come first.
  int column = 3;
  if (with_titles) {
    VELMORA_TRY(auto titles, checked(column++, BlobKind::kTitles));
    b.titles = titles;
  }
  if (with_paths) {
    VELMORA_TRY(auto paths, checked(column, BlobKind::kPaths));
    b.paths = paths;
  }
  return b;
}

}  // namespace velmora::storage
