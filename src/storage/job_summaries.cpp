#include "src/storage/job_summaries.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/status_macros.h"
#include "src/storage/dashboard_row.h"
#include "src/storage/like_search.h"
#include "src/storage/messages.h"
#include "src/storage/summary_block.h"
#include "src/storage/summary_checks.h"
#include "src/storage/summary_hash.h"
#include "src/storage/summary_ranges.h"
#include "src/storage/summary_statements.h"
#include "src/storage/summary_view.h"
#include "src/storage/transaction.h"

namespace velmora::storage {
namespace {

constexpr int64_t kLayoutVersion = 5;

// summary_blocks: the ranges of job ids the blocks cover, next to each other from the lowest id
// up, with their job counts, latest job time and the grams of their texts, so that a search
// reads the grams of every block in one pass. summary_block_data: each block's other blobs
// (summary_block.h), the paths last, since most searches read the others alone. summary_changes:
// ids of jobs inside the ranges whose rows changed since their block was sealed.
// summary_totals: the values of every readable block summed by status, preset label and "has a
// failed file". summary_pipelines: each pipeline text the blocks refer to, once, its id its hash
// (or the next free one), with the number of blocks that do. summary_layout: the version and the
// number of unreadable blocks. Every row carries a checksum (summary_checks.h), the blobs their
// own; the tables have no index of their own, so that a damaged one can be put aside whole.
constexpr char kTables[] =
    "CREATE TABLE summary_layout(version INTEGER NOT NULL,unreadable INTEGER NOT NULL,checksum INTEGER NOT "
    "NULL);"
    "CREATE TABLE summary_blocks(last_id INTEGER PRIMARY KEY,first_id INTEGER NOT NULL,"
    "jobs INTEGER NOT NULL,unreadable INTEGER NOT NULL,max_jd REAL NOT NULL,grams BLOB NOT NULL,"
    "checksum INTEGER NOT NULL);"
    "CREATE TABLE summary_block_data(last_id INTEGER PRIMARY KEY,head BLOB NOT NULL,"
    "jobs BLOB NOT NULL,titles BLOB NOT NULL,paths BLOB NOT NULL);"
    "CREATE TABLE summary_changes(job_id PRIMARY KEY,checksum INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE summary_totals(status TEXT NOT NULL,label TEXT NOT NULL,has_errors INTEGER NOT NULL,"
    "jobs INTEGER NOT NULL,done INTEGER NOT NULL,errors INTEGER NOT NULL,saved INTEGER NOT NULL,"
    "duration REAL NOT NULL,duration_c REAL NOT NULL,checksum INTEGER NOT NULL,"
    "PRIMARY KEY(status,label,has_errors)) WITHOUT ROWID;"
    "CREATE TABLE summary_pipelines(id INTEGER PRIMARY KEY,text TEXT NOT NULL,blocks INTEGER NOT NULL,"
    "checksum INTEGER NOT NULL);";

constexpr const char* kOwnTables[] = {"summary_layout",  "summary_blocks", "summary_block_data",
                                      "summary_changes", "summary_totals", "summary_pipelines"};
constexpr const char* kOwnTriggers[] = {"summary_job_insert",  "summary_job_update",  "summary_job_delete",
                                        "summary_file_insert", "summary_file_update", "summary_file_delete"};
// Of an earlier layout.
constexpr const char* kEarlierIndexes[] = {"summary_blocks_unreadable", "summary_pipelines_hash"};
// What earlier versions kept: per-job rows that triggers updated in every write.
constexpr const char* kEarlierTables[] = {"job_stats", "path_texts", "history_totals", "pipeline_texts"};
constexpr const char* kEarlierTriggers[] = {
    "job_stats_job_insert",  "job_stats_job_update",  "job_stats_job_delete",  "job_stats_file_insert",
    "job_stats_file_delete", "job_stats_file_update", "path_texts_file_move",  "path_texts_job_insert",
    "path_texts_job_delete", "path_texts_job_time",   "history_totals_insert", "history_totals_delete",
    "history_totals_update"};

// One trigger that notes the jobs `noted` (a list of rows) when `sealed` (a condition) holds.
std::string trigger(const char* name, const char* event, const char* sealed, const char* noted) {
  return std::string("CREATE TRIGGER ") + name + " AFTER " + event + " WHEN " + sealed +
         " BEGIN INSERT OR IGNORE INTO summary_changes VALUES" + noted + "; END;";
}

// Each trigger notes the jobs a change touches when they lie in a sealed range; a change past
// the last block costs one look at its last id. They are compiled into every statement that
// writes jobs or files, so they stay this small.
std::string triggers() {
  constexpr char kLast[] = "(SELECT max(last_id) FROM summary_blocks)";
  auto sealed = [&](const char* id) { return std::string(id) + "<=" + kLast; };
  std::string sql;
  sql += trigger("summary_job_insert", "INSERT ON jobs", sealed("NEW.id").c_str(), "(NEW.id,~NEW.id)");
  sql +=
      trigger("summary_job_update", "UPDATE OF id,created_at,status,pipeline,title,notes,finished_at ON jobs",
              sealed("min(OLD.id,NEW.id)").c_str(), "(OLD.id,~OLD.id),(NEW.id,~NEW.id)");
  sql += trigger("summary_job_delete", "DELETE ON jobs", sealed("OLD.id").c_str(), "(OLD.id,~OLD.id)");
  sql += trigger("summary_file_insert", "INSERT ON files", sealed("NEW.job_id").c_str(),
                 "(NEW.job_id,~NEW.job_id)");
  sql += trigger("summary_file_update", "UPDATE OF job_id,path,original,result,status ON files",
                 (sealed("OLD.job_id") + " OR " + sealed("NEW.job_id")).c_str(),
                 "(OLD.job_id,~OLD.job_id),(NEW.job_id,~NEW.job_id)");
  sql += trigger("summary_file_delete", "DELETE ON files", sealed("OLD.job_id").c_str(),
                 "(OLD.job_id,~OLD.job_id)");
  return sql;
}

// A block takes up to this many jobs; jobs past the last block join it while it has fewer and
// its texts are smaller than kBlockTexts bytes. Blocks this small have grams that tell a search
// to pass over most of them.
constexpr int64_t kBlockJobs = 32;
constexpr int64_t kBlockTexts = 256 * 1024;

std::expected<void, std::string> drop_all(Connection& db) {
  std::string sql;
  for (const char* name : kEarlierTriggers) sql += std::string("DROP TRIGGER IF EXISTS ") + name + ";";
  for (const char* name : kOwnTriggers) sql += std::string("DROP TRIGGER IF EXISTS ") + name + ";";
  for (const char* name : kEarlierTables) sql += std::string("DROP TABLE IF EXISTS ") + name + ";";
  for (const char* name : kEarlierIndexes) sql += std::string("DROP INDEX IF EXISTS ") + name + ";";
  for (const char* name : kOwnTables) sql += std::string("DROP TABLE IF EXISTS ") + name + ";";
  return db.exec(sql.c_str());
}

// One sealing transaction: its connection, its statements and the ids of the pipeline texts it
// has looked up.
struct Sealing {
  explicit Sealing(Connection& connection) : db(connection), sql(connection) {}
  Connection& db;
  StatementCache sql;
  std::map<std::string, int64_t, std::less<>> pipeline_ids;
};

template <class... Params>
std::expected<void, std::string> run_cached(Sealing& s, const char* sql, const Params&... params) {
  VELMORA_TRY(auto* statement, s.sql.get(sql, params...));
  return statement->run();
}

template <class... Params>
std::expected<std::optional<int64_t>, std::string> integer_cached(Sealing& s, const char* sql,
                                                                  const Params&... params) {
  VELMORA_TRY(auto* statement, s.sql.get(sql, params...));
  return read_first_row(*statement, [](const Statement& row) { return row.column_int64(0); });
}

// Adds `x` to a duration sum with Neumaier's compensation kept in `c`, so that the total after any
// run of additions and removals stays within rounding of the plain sum.
void add_duration(double& sum, double& c, double x) {
  double t = sum + x;
  c += std::fabs(sum) >= std::fabs(x) ? (sum - t) + x : (x - t) + sum;
  sum = t;
}

// Adds (sign 1) or removes (sign -1) a readable block's groups and pipeline references.
std::expected<void, std::string> count_block(Sealing& s, const BlockHead& head, int64_t sign) {
  for (const auto& g : head.groups) {
    int64_t has_errors = g.has_errors ? 1 : 0;
    VELMORA_TRY(auto* stored, s.sql.get("SELECT jobs,done,errors,saved,duration,duration_c,checksum FROM "
                                        "summary_totals WHERE status=?1 AND label=?2 AND has_errors=?3",
                                        std::string_view(g.status), std::string_view(g.label), has_errors));
    TotalsRow row{.status = g.status, .label = g.label, .has_errors = g.has_errors};
    VELMORA_TRY(auto found, stored->step());
    if (found) {
      VELMORA_TRY(row.jobs, stored->column_int64(0));
      VELMORA_TRY(row.done, stored->column_int64(1));
      VELMORA_TRY(row.errors, stored->column_int64(2));
      VELMORA_TRY(row.saved, stored->column_int64(3));
      VELMORA_TRY(row.duration, stored->column_number(4));
      VELMORA_TRY(row.duration_c, stored->column_number(5));
      VELMORA_TRY(auto checksum, stored->column_int64(6));
      if (checksum != totals_check(row)) return std::unexpected(std::string(kDamagedSummaryTable));
    }
    stored->reset();
    row.jobs += sign * g.jobs;
    row.done += sign * g.done;
    row.errors += sign * g.errors;
    row.saved += sign * g.saved;
    add_duration(row.duration, row.duration_c, static_cast<double>(sign) * g.duration);
    VELMORA_RETURN_IF_ERROR(
        run_cached(s, "INSERT OR REPLACE INTO summary_totals VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
                   std::string_view(g.status), std::string_view(g.label), has_errors, row.jobs, row.done,
                   row.errors, row.saved, row.duration, row.duration_c, totals_check(row)));
  }
  for (int64_t id : head.pipelines) {
    VELMORA_RETURN_IF_ERROR(
        run_cached(s, "UPDATE summary_pipelines SET blocks=blocks+?2 WHERE id=?1", id, sign));
  }
  return {};
}

// Adds `change` to the count of unreadable blocks in summary_layout.
std::expected<void, std::string> count_unreadable(Sealing& s, int64_t change) {
  VELMORA_TRY(auto* stored, s.sql.get("SELECT version,unreadable,checksum FROM summary_layout"));
  VELMORA_TRY(auto found, stored->step());
  if (!found) return std::unexpected(std::string(kDamagedSummaryTable));
  VELMORA_TRY(auto version, stored->column_int64(0));
  VELMORA_TRY(auto unreadable, stored->column_int64(1));
  VELMORA_TRY(auto checksum, stored->column_int64(2));
  if (checksum != layout_check(version, unreadable))
    return std::unexpected(std::string(kDamagedSummaryTable));
  stored->reset();
  return run_cached(s, "UPDATE summary_layout SET unreadable=?1,checksum=?2", unreadable + change,
                    layout_check(version, unreadable + change));
}

// Each job's pipeline text gets its id in summary_pipelines: the top 32 bits of its hash, or the
// first id after it that no other text holds; ids of 32 bits keep the blocks' lists of them short.
constexpr uint64_t kPipelineIds = uint64_t{1} << 32;

std::expected<void, std::string> number_pipelines(Sealing& s, std::vector<RangeJob>& jobs) {
  for (auto& r : jobs) {
    auto known = s.pipeline_ids.find(r.pipeline);
    if (known != s.pipeline_ids.end()) {
      r.job.pipeline = known->second;
      continue;
    }
    std::string_view text(r.pipeline);
    auto id = static_cast<int64_t>(summary_hash(text) >> 32);
    for (;; id = static_cast<int64_t>((static_cast<uint64_t>(id) + 1) % kPipelineIds)) {
      VELMORA_TRY(auto* stored, s.sql.get("SELECT text,checksum FROM summary_pipelines WHERE id=?1", id));
      VELMORA_TRY(auto found, stored->step());
      if (!found) {
        stored->reset();
        VELMORA_RETURN_IF_ERROR(run_cached(s, "INSERT INTO summary_pipelines VALUES(?1,?2,0,?3)", id, text,
                                           pipeline_check(id, text)));
        break;
      }
      VELMORA_TRY(auto stored_text, stored->column_text(0));
      VELMORA_TRY(auto checksum, stored->column_int64(1));
      if (checksum != pipeline_check(id, stored_text))
        return std::unexpected(std::string(kDamagedSummaryTable));
      bool same = stored_text == text;
      stored->reset();
      if (same) break;
    }
    r.job.pipeline = id;
    s.pipeline_ids.emplace(r.pipeline, id);
  }
  return {};
}

std::expected<std::vector<int64_t>, std::string> range_ids(Sealing& s, Range range) {
  VELMORA_TRY(auto* statement, s.sql.get("SELECT id FROM jobs WHERE id BETWEEN ?1 AND ?2 ORDER BY id DESC",
                                         range.first, range.last));
  return read_rows(*statement, [](const Statement& row) { return row.column_int64(0); });
}

// The block above `range`, which no longer holds a job, covers it from now on.
std::expected<void, std::string> extend_down(Sealing& s, Range range) {
  VELMORA_TRY(auto* above,
              s.sql.get("SELECT first_id,last_id,jobs,unreadable,max_jd,grams,checksum FROM summary_blocks "
                        "WHERE last_id>?1 ORDER BY last_id LIMIT 1",
                        range.last));
  VELMORA_TRY(auto found, above->step());
  if (!found) return {};
  VELMORA_TRY(auto ref, read_checked_ref(*above));
  VELMORA_TRY(auto grams, above->column_blob(5));
  std::string kept(grams);
  above->reset();
  return run_cached(s, "UPDATE summary_blocks SET first_id=?1,checksum=?2 WHERE last_id=?3", range.first,
                    block_check(range.first, ref.last_id, ref.job_count, ref.unreadable, ref.max_jd, kept),
                    ref.last_id);
}

// Seals the jobs of `range` into one block, in place of the block `replaced` when given; `read`
// is what a reader found for the range, when one did.
std::expected<void, std::string> seal_range(Sealing& s, Range range, const std::optional<BlockRef>& replaced,
                                            std::expected<RangeJobs, std::string>* read = nullptr) {
  Connection& db = s.db;
  if (replaced) {
    if (replaced->unreadable) {
      VELMORA_RETURN_IF_ERROR(count_unreadable(s, -1));
    } else {
      BlockReader reader(db);
      auto head = reader.head(replaced->last_id);
      // A block that cannot be read back cannot be taken out of the totals: the caller starts over.
      if (!head) return std::unexpected(head.error());
      VELMORA_RETURN_IF_ERROR(count_block(s, *head, -1));
    }
    VELMORA_RETURN_IF_ERROR(run_cached(s, "DELETE FROM summary_blocks WHERE last_id=?1", replaced->last_id));
    VELMORA_RETURN_IF_ERROR(
        run_cached(s, "DELETE FROM summary_block_data WHERE last_id=?1", replaced->last_id));
  }
  auto read_here = read != nullptr && read->has_value() ? std::move(*read) : read_range(db, s.sql, range);
  VELMORA_TRY(auto jobs, std::move(read_here));
  std::optional<EncodedBlock> block;
  int64_t count = 0;
  if (jobs) {
    VELMORA_RETURN_IF_ERROR(number_pipelines(s, *jobs));
    std::vector<SummaryJob> summaries;
    summaries.reserve(jobs->size());
    for (auto& r : *jobs) summaries.push_back(std::move(r.job));
    block = encode_block(summaries);
    count = static_cast<int64_t>(summaries.size());
  }
  bool readable = block.has_value();
  if (!readable) {
    VELMORA_TRY(auto ids, range_ids(s, range));
    block = encode_unreadable_block(ids);
    count = static_cast<int64_t>(ids.size());
  }
  if (count == 0) {
    // No job is left in the range: the next block up covers it from now on.
    if (replaced) VELMORA_RETURN_IF_ERROR(extend_down(s, range));
  } else {
    VELMORA_RETURN_IF_ERROR(run_cached(s, "INSERT INTO summary_block_data VALUES(?1,?2,?3,?4,?5)", range.last,
                                       blob(checked_blob(BlobKind::kHead, range.last, block->head)),
                                       blob(checked_blob(BlobKind::kJobs, range.last, block->jobs)),
                                       blob(checked_blob(BlobKind::kTitles, range.last, block->titles)),
                                       blob(checked_blob(BlobKind::kPaths, range.last, block->paths))));
    VELMORA_RETURN_IF_ERROR(
        run_cached(s, "INSERT INTO summary_blocks VALUES(?1,?2,?3,?4,?5,?6,?7)", range.last, range.first,
                   count, int64_t{readable ? 0 : 1}, block->max_jd, blob(block->grams),
                   block_check(range.first, range.last, count, !readable, block->max_jd, block->grams)));
    if (readable) {
      VELMORA_TRY(auto head, decode_head(block->head));
      VELMORA_RETURN_IF_ERROR(count_block(s, head, 1));
    } else {
      VELMORA_RETURN_IF_ERROR(count_unreadable(s, 1));
    }
  }
  VELMORA_RETURN_IF_ERROR(
      run_cached(s, "DELETE FROM summary_changes WHERE job_id BETWEEN ?1 AND ?2", range.first, range.last));
  if (replaced) {
    // Only a block taken out leaves groups or pipeline texts no block counts.
    VELMORA_RETURN_IF_ERROR(run_cached(s, "DELETE FROM summary_totals WHERE jobs<=0"));
    VELMORA_RETURN_IF_ERROR(run_cached(s, "DELETE FROM summary_pipelines WHERE blocks<=0"));
    s.pipeline_ids.clear();
  }
  return {};
}

// The ids from ?1 up, at most ?2 of them, of the jobs up to the newest that is not running.
constexpr char kTailIds[] =
    "SELECT id FROM jobs WHERE id>=?1 AND id<=(SELECT max(id) FROM jobs WHERE id>=?1 AND "
    "coalesce(status<>'running',1)) ORDER BY id LIMIT ?2";

// What one sealing step does.
struct Work {
  enum Kind { kNone, kForgetChanges, kSeal } kind = kNone;
  Range range{};
  std::optional<BlockRef> replaced;
};

std::expected<Work, std::string> next_work(Sealing& s) {
  const Connection& db = s.db;
  // A block whose rows changed, the newest first.
  VELMORA_TRY(auto stale, stale_blocks(db));
  if (!stale.empty()) {
    VELMORA_TRY(auto block, find_block(db, stale.front()));
    if (block) return Work{Work::kSeal, {block->first_id, block->last_id}, *block};
  }
  VELMORA_TRY(auto changes, integer_cached(s, "SELECT EXISTS(SELECT 1 FROM summary_changes)"));
  if (changes.value_or(0) != 0) return Work{Work::kForgetChanges};

  // Jobs past the last block: they join it while it has room, else they start a new one. The
  // newest jobs wait while they are running: their rows change with every file.
  VELMORA_TRY(auto newest, newest_block(db));
  const BlockRef* last = newest ? &*newest : nullptr;
  int64_t from = last == nullptr ? std::numeric_limits<int64_t>::min() : last->last_id + 1;
  bool extend = false;
  if (last != nullptr && !last->unreadable && last->job_count < kBlockJobs) {
    VELMORA_TRY(auto size, integer_cached(s,
                                          "SELECT length(titles)+length(paths) FROM summary_block_data "
                                          "WHERE last_id=?1",
                                          last->last_id));
    extend = size.value_or(0) < kBlockTexts;
  }
  int64_t room = extend ? kBlockJobs - last->job_count : kBlockJobs;
  VELMORA_TRY(auto* tail, s.sql.get(kTailIds, from, room));
  VELMORA_TRY(auto rows, read_rows(*tail, [](const Statement& row) { return row.column_int64(0); }));
  if (rows.empty()) return Work{};
  int64_t through = rows.back();
  if (extend) return Work{Work::kSeal, {last->first_id, through}, *last};
  return Work{Work::kSeal, {from, through}, std::nullopt};
}

// Sets the busy timeout for as long as it lives, then the usual one again.
class BusyTimeout {
 public:
  BusyTimeout(const Connection& db, int ms) : db_(db) { sqlite3_busy_timeout(db_.get(), ms); }
  ~BusyTimeout() { sqlite3_busy_timeout(db_.get(), kBusyTimeoutMs); }
  BusyTimeout(const BusyTimeout&) = delete;
  BusyTimeout& operator=(const BusyTimeout&) = delete;

 private:
  const Connection& db_;
};

using Clock = std::chrono::steady_clock;

bool damage(const std::string& error) {
  return error == kDamagedSummaryTable || damaged_block_of(error).has_value() ||
         error == kDamagedSummaryBlock;
}

// One step of sealing; false when nothing is left.
std::expected<bool, std::string> seal_step(Sealing& s) {
  VELMORA_TRY(auto work, next_work(s));
  if (work.kind == Work::kNone) return false;
  if (work.kind == Work::kForgetChanges) {
    VELMORA_RETURN_IF_ERROR(s.db.exec("DELETE FROM summary_changes"));
  } else {
    VELMORA_RETURN_IF_ERROR(seal_range(s, work.range, work.replaced));
  }
  return true;
}

// Seals in one write transaction until nothing is left or `until` has passed (at least one
// step); true while more is left. The blocks in `damaged` are sealed again from their rows; with
// `start_over`, or when a value of the summaries fails its check, every block is.
std::expected<bool, std::string> seal_until(Connection& db, Clock::time_point until,
                                            const std::vector<int64_t>& damaged = {},
                                            bool start_over = false) {
  VELMORA_TRY(auto installed, job_summaries_installed(db));
  if (!installed) return false;
  if (damaged.empty() && !start_over) {
    // Nothing to do needs no write lock.
    Sealing look(db);
    auto work = next_work(look);
    if (work && work->kind == Work::kNone) return false;
  }
  return in_write_transaction(db, [&]() -> std::expected<bool, std::string> {
    Sealing s(db);
    // Another process may have sealed since the look above.
    VELMORA_TRY(auto again, job_summaries_installed(db));
    if (!again) return false;
    // A damaged block is sealed again as one whose rows changed.
    for (int64_t last_id : damaged) {
      VELMORA_RETURN_IF_ERROR(
          run_cached(s, "INSERT OR REPLACE INTO summary_changes VALUES(?1,?2)", last_id, ~last_id));
    }
    bool cleared = false;
    auto clear = [&]() -> std::expected<void, std::string> {
      cleared = true;
      s.pipeline_ids.clear();
      return clear_job_summaries(db);
    };
    if (start_over) VELMORA_RETURN_IF_ERROR(clear());
    for (;;) {
      auto more = seal_step(s);
      if (!more && damage(more.error()) && !cleared) {
        VELMORA_RETURN_IF_ERROR(clear());
        continue;
      }
      if (!more) return std::unexpected(more.error());
      if (!*more) return false;
      if (Clock::now() >= until) return true;
    }
  });
}

bool busy(const Connection& db) {
  return (sqlite3_extended_errcode(db.get()) & 0xff) == SQLITE_BUSY;
}

// Seals what the notice names damaged and then on, as seal_until; summaries whose pages cannot be
// read are laid down anew first.
std::expected<bool, std::string> seal_noted(SummaryNotice& notice, Connection& db, Clock::time_point until) {
  std::vector<int64_t> damaged = notice.damaged_blocks();
  bool start_over = notice.take_damaged_tables();
  auto more = seal_until(db, until, damaged, start_over);
  if (!more && damaged_file_error(more.error())) {
    auto repaired = repair_job_summaries(db);
    more = repaired ? seal_until(db, until) : std::unexpected(repaired.error());
  }
  if (!more) {
    if (start_over) notice.note_damaged_tables();
    return more;
  }
  notice.sealed_again(damaged);
  return more;
}

}  // namespace

std::expected<bool, std::string> job_summaries_installed(const Connection& db) {
  VELMORA_TRY(auto statement,
              prepare_bound(db, "SELECT name FROM sqlite_master WHERE type IN ('table','index','trigger')"));
  VELMORA_TRY(auto names,
              read_rows(statement, [](const Statement& row) -> std::expected<std::string, std::string> {
                VELMORA_TRY(auto name, row.column_text(0));
                return std::string(name);
              }));
  auto present = [&](const char* name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  for (const auto& list :
       {std::span<const char* const>(kEarlierTables), std::span<const char* const>(kEarlierTriggers),
        std::span<const char* const>(kEarlierIndexes)}) {
    if (std::any_of(list.begin(), list.end(), present)) return false;
  }
  for (const auto& list :
       {std::span<const char* const>(kOwnTables), std::span<const char* const>(kOwnTriggers)}) {
    if (!std::all_of(list.begin(), list.end(), present)) return false;
  }
  VELMORA_TRY(auto version, prepare_bound(db, "SELECT max(version) FROM summary_layout"));
  VELMORA_RETURN_IF_ERROR(version.step());
  return version.column_type(0) == SQLITE_INTEGER && sqlite3_column_int64(version.get(), 0) == kLayoutVersion;
}

std::expected<void, std::string> install_job_summaries(Connection& db) {
  VELMORA_TRY(auto present, job_summaries_installed(db));
  if (present) return {};
  return in_write_transaction(db, [&]() -> std::expected<void, std::string> {
    // Another process may have laid them down since the check above.
    VELMORA_TRY(auto again, job_summaries_installed(db));
    if (again) return {};
    VELMORA_RETURN_IF_ERROR(drop_all(db));
    std::string sql = std::string(kTables) + triggers();
    VELMORA_RETURN_IF_ERROR(db.exec(sql.c_str()));
    return execute(db, "INSERT INTO summary_layout VALUES(?1,0,?2)", kLayoutVersion,
                   layout_check(kLayoutVersion, 0));
  });
}

std::expected<bool, std::string> seal_job_summaries(Storage& storage) {
  return with_writer(storage, [&](Connection& db) -> std::expected<bool, std::string> {
    BusyTimeout no_wait(db, 0);
    auto sealed = seal_noted(storage.summary_notice, db, Clock::now());
    if (sealed && *sealed) (void)fit_cache_to_summaries(db);
    return sealed;
  });
}

std::expected<SummarySealer, std::string> SummarySealer::open(Storage& storage) {
  std::string path = with_connection(storage, [](Connection& db) -> std::expected<std::string, std::string> {
                       const char* name = sqlite3_db_filename(db.get(), "main");
                       return std::string(name != nullptr ? name : "");
                     }).value_or("");
  if (path.empty()) return std::unexpected(std::string(kNoDatabaseFile));
  VELMORA_TRY(auto db, open_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  // It never waits for another writer; a lost commit after a power cut is sealed again.
  VELMORA_RETURN_IF_ERROR(db.exec("PRAGMA synchronous=NORMAL"));
  return SummarySealer(storage, std::move(db));
}

std::expected<SummarySealer::Sealed, std::string> SummarySealer::seal(std::chrono::milliseconds budget) {
  std::lock_guard gate(storage_->write_gate);
  auto more = seal_noted(storage_->summary_notice, db_, Clock::now() + budget);
  if (!more && busy(db_)) return Sealed::kBusy;
  if (!more) return std::unexpected(more.error());
  return *more ? Sealed::kMoreLeft : Sealed::kNothingLeft;
}

std::expected<void, std::string> fit_cache_to_summaries(Connection& db) {
  // A block holds about 140 bytes a job; the room per job leaves space for longer texts.
  constexpr int64_t kBaseKib = 64 * 1024, kMostKib = 1024 * 1024, kBytesPerJob = 256;
  int64_t jobs = 0;
  if (auto statement = prepare_bound(db, "SELECT sum(jobs) FROM summary_totals")) {
    if (auto sum = read_first_row(*statement, [](const Statement& row) { return row.column_int64(0); });
        sum && *sum) {
      jobs = std::clamp<int64_t>(**sum, 0, (kMostKib - kBaseKib) * 1024 / kBytesPerJob);
    }
  }
  return db.exec(("PRAGMA cache_size=-" + std::to_string(kBaseKib + jobs * kBytesPerJob / 1024)).c_str());
}

bool damaged_file_error(std::string_view error) {
  return error == sqlite3_errstr(SQLITE_CORRUPT) || error == sqlite3_errstr(SQLITE_NOTADB);
}

std::expected<bool, std::string> repair_job_summaries(Connection& db) {
  VELMORA_RETURN_IF_ERROR(in_write_transaction(db, [&]() -> std::expected<void, std::string> {
    std::string sql;
    for (const char* name : kOwnTriggers) sql += std::string("DROP TRIGGER IF EXISTS ") + name + ";";
    return db.exec(sql.c_str());
  }));
  // With the triggers gone no write meets the tables; each is dropped, or put aside when even
  // that cannot read its pages.
  auto suffix = std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  for (const char* name : kOwnTables) {
    if (db.exec((std::string("DROP TABLE IF EXISTS ") + name).c_str())) continue;
    std::string aside = std::string("ALTER TABLE ") + name + " RENAME TO damaged_" + name + "_" + suffix;
    VELMORA_RETURN_IF_ERROR(db.exec(aside.c_str()));
  }
  VELMORA_RETURN_IF_ERROR(install_job_summaries(db));
  return true;
}

std::expected<void, std::string> clear_job_summaries(Connection& db) {
  VELMORA_TRY(auto present, job_summaries_installed(db));
  if (!present) return {};
  VELMORA_RETURN_IF_ERROR(
      db.exec("DELETE FROM summary_blocks;DELETE FROM summary_block_data;DELETE FROM summary_changes;"
              "DELETE FROM summary_totals;DELETE FROM summary_pipelines;"));
  return execute(db, "UPDATE summary_layout SET unreadable=0,checksum=?1", layout_check(kLayoutVersion, 0));
}

}  // namespace velmora::storage
