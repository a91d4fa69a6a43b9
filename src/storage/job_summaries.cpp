#include "src/storage/job_summaries.h"

#include <algorithm>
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
#include "src/storage/summary_statements.h"
#include "src/storage/summary_view.h"
#include "src/storage/transaction.h"

namespace velmora::storage {
namespace {

constexpr int64_t kLayoutVersion = 2;

// summary_blocks: the ranges of job ids the blocks cover, next to each other from the lowest id
// up, with their job counts, latest job time and the grams of their texts, so that a search
// reads the grams of every block in one pass. summary_block_data: each block's other blobs
// (summary_block.h), the paths last, since most searches read the others alone. summary_changes: ids of jobs
// inside the ranges whose rows changed since their block was sealed. summary_totals: the values of every
// readable block summed by status, preset label and "has a failed file". summary_pipelines: each pipeline
// text the blocks refer to, once, with the number of blocks that do.
constexpr char kTables[] =
    "CREATE TABLE summary_layout(version INTEGER NOT NULL);"
    "CREATE TABLE summary_blocks(last_id INTEGER PRIMARY KEY,first_id INTEGER NOT NULL,"
    "jobs INTEGER NOT NULL,unreadable INTEGER NOT NULL,max_jd REAL NOT NULL,grams BLOB NOT NULL);"
    "CREATE INDEX summary_blocks_unreadable ON summary_blocks(last_id) WHERE unreadable;"
    "CREATE TABLE summary_block_data(last_id INTEGER PRIMARY KEY,head BLOB NOT NULL,"
    "jobs BLOB NOT NULL,titles BLOB NOT NULL,paths BLOB NOT NULL);"
    "CREATE TABLE summary_changes(job_id PRIMARY KEY) WITHOUT ROWID;"
    "CREATE TABLE summary_totals(status TEXT NOT NULL,label TEXT NOT NULL,has_errors INTEGER NOT NULL,"
    "jobs INTEGER NOT NULL,done INTEGER NOT NULL,errors INTEGER NOT NULL,saved INTEGER NOT NULL,"
    "duration REAL NOT NULL,duration_c REAL NOT NULL,PRIMARY KEY(status,label,has_errors)) WITHOUT ROWID;"
    "CREATE TABLE summary_pipelines(id INTEGER PRIMARY KEY,text TEXT NOT NULL UNIQUE,blocks INTEGER NOT "
    "NULL);";

constexpr const char* kOwnTables[] = {"summary_layout",  "summary_blocks", "summary_block_data",
                                      "summary_changes", "summary_totals", "summary_pipelines"};
constexpr const char* kOwnIndexes[] = {"summary_blocks_unreadable"};
constexpr const char* kOwnTriggers[] = {"summary_job_insert",  "summary_job_update",  "summary_job_delete",
                                        "summary_file_insert", "summary_file_update", "summary_file_delete"};
// What earlier versions kept: per-job rows that triggers updated in every write.
constexpr const char* kEarlierTables[] = {"job_stats", "path_texts", "history_totals", "pipeline_texts"};
constexpr const char* kEarlierTriggers[] = {
    "job_stats_job_insert",  "job_stats_job_update",  "job_stats_job_delete",  "job_stats_file_insert",
    "job_stats_file_delete", "job_stats_file_update", "path_texts_file_move",  "path_texts_job_insert",
    "path_texts_job_delete", "path_texts_job_time",   "history_totals_insert", "history_totals_delete",
    "history_totals_update"};

// One trigger that notes the jobs `noted` (a list of values) when `sealed` (a condition) holds.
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
  sql += trigger("summary_job_insert", "INSERT ON jobs", sealed("NEW.id").c_str(), "(NEW.id)");
  sql +=
      trigger("summary_job_update", "UPDATE OF id,created_at,status,pipeline,title,notes,finished_at ON jobs",
              sealed("min(OLD.id,NEW.id)").c_str(), "(OLD.id),(NEW.id)");
  sql += trigger("summary_job_delete", "DELETE ON jobs", sealed("OLD.id").c_str(), "(OLD.id)");
  sql += trigger("summary_file_insert", "INSERT ON files", sealed("NEW.job_id").c_str(), "(NEW.job_id)");
  sql += trigger("summary_file_update", "UPDATE OF job_id,path,original,result,status ON files",
                 (sealed("OLD.job_id") + " OR " + sealed("NEW.job_id")).c_str(), "(OLD.job_id),(NEW.job_id)");
  sql += trigger("summary_file_delete", "DELETE ON files", sealed("OLD.job_id").c_str(), "(OLD.job_id)");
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
  for (const char* name : kOwnTables) sql += std::string("DROP TABLE IF EXISTS ") + name + ";";
  return db.exec(sql.c_str());
}

// Adds `x` to the duration sum with Neumaier's compensation kept in duration_c, so that the
// total after any run of additions and removals stays within rounding of the plain sum.
std::string add_duration(const std::string& x) {
  return "duration=duration+" + x + ",duration_c=duration_c+CASE WHEN abs(duration)>=abs(" + x +
         ") THEN (duration-(duration+" + x + "))+" + x + " ELSE (" + x + "-(duration+" + x +
         "))+duration END";
}

// Adds (sign 1) or removes (sign -1) a readable block's groups and pipeline references.
std::expected<void, std::string> count_block(const Connection& db, const BlockHead& head, int64_t sign) {
  std::string upsert =
      "INSERT INTO summary_totals VALUES(?1,?2,?3,?4,?5,?6,?7,?8,0.0) ON CONFLICT(status,label,has_errors) "
      "DO UPDATE SET jobs=jobs+excluded.jobs,done=done+excluded.done,errors=errors+excluded.errors,"
      "saved=saved+excluded.saved," +
      add_duration("excluded.duration");
  VELMORA_TRY(auto totals, Statement::prepare(db, upsert));
  for (const auto& g : head.groups) {
    totals.reset();
    VELMORA_RETURN_IF_ERROR(totals.bind(1, std::string_view(g.status)));
    VELMORA_RETURN_IF_ERROR(totals.bind(2, std::string_view(g.label)));
    VELMORA_RETURN_IF_ERROR(totals.bind(3, int64_t{g.has_errors ? 1 : 0}));
    VELMORA_RETURN_IF_ERROR(totals.bind(4, sign * g.jobs));
    VELMORA_RETURN_IF_ERROR(totals.bind(5, sign * g.done));
    VELMORA_RETURN_IF_ERROR(totals.bind(6, sign * g.errors));
    VELMORA_RETURN_IF_ERROR(totals.bind(7, sign * g.saved));
    VELMORA_RETURN_IF_ERROR(totals.bind(8, static_cast<double>(sign) * g.duration));
    VELMORA_RETURN_IF_ERROR(totals.run());
  }
  VELMORA_TRY(auto refs, Statement::prepare(db, "UPDATE summary_pipelines SET blocks=blocks+?2 WHERE id=?1"));
  for (int64_t id : head.pipelines) {
    refs.reset();
    VELMORA_RETURN_IF_ERROR(refs.bind(1, id));
    VELMORA_RETURN_IF_ERROR(refs.bind(2, sign));
    VELMORA_RETURN_IF_ERROR(refs.run());
  }
  return {};
}

struct Range {
  int64_t first, last;
};

// One job of a range being sealed, with its pipeline text until that has an id.
struct RangeJob {
  SummaryJob job;
  std::string pipeline;
};

// The jobs of a range as the dashboard's statement computes them, newest first; nothing when
// some value of theirs is not what the dashboard reads (damaged JSON, a size that is no
// integer, a sum past 64 bits, a text that is not UTF-8), since the dashboard fails there.
std::expected<std::optional<std::vector<RangeJob>>, std::string> range_jobs(const Connection& db,
                                                                            Range range) {
  static constexpr auto kSql =
      join_texts(kSummaryColumns, "          ,", kPresetLabel, ",julianday(j.created_at)\n", kSummaryJoin,
                 "          WHERE j.id BETWEEN ?1 AND ?2\n", kSummaryGroupOrder);
  VELMORA_TRY(auto statement, prepare_bound(db, kSql.data(), range.first, range.last));
  std::vector<RangeJob> jobs;
  for (;;) {
    auto more = statement.step();
    if (!more) {
      // A value the statement cannot compute; anything else (a busy or full file) is an error.
      if ((sqlite3_extended_errcode(db.get()) & 0xff) == SQLITE_ERROR) return std::nullopt;
      return std::unexpected(more.error());
    }
    if (!*more) return jobs;
    auto columns = read_summary_columns(statement);
    auto label = statement.column_text(15);
    int jd_type = statement.column_type(16);
    if (!columns || !label || (jd_type != SQLITE_NULL && jd_type != SQLITE_FLOAT)) return std::nullopt;
    RangeJob r;
    SummaryJob& job = r.job;
    job.id = columns->id;
    job.jd = jd_type == SQLITE_NULL ? std::nan("") : sqlite3_column_double(statement.get(), 16);
    job.status = columns->status;
    job.label = *label;
    job.total = columns->total;
    job.done = columns->done;
    job.errors = columns->errors;
    job.input_size = columns->input_size;
    job.output_size = columns->output_size;
    job.saved = columns->saved;
    job.duration = columns->duration;
    for (std::string_view text : {columns->title, columns->notes}) {
      job.loose = job.loose || !can_keep_text(text);
      job.titles += kTextSeparator + ascii_lowercase(text);
    }
    r.pipeline = columns->pipeline;
    jobs.push_back(std::move(r));
  }
}

// Each job's pipeline text gets its id in summary_pipelines.
std::expected<void, std::string> number_pipelines(const Connection& db, std::vector<RangeJob>& jobs) {
  VELMORA_TRY(auto insert,
              Statement::prepare(db,
                                 "INSERT INTO summary_pipelines(text,blocks) VALUES(?1,0) ON CONFLICT(text) "
                                 "DO NOTHING"));
  VELMORA_TRY(auto find, Statement::prepare(db, "SELECT id FROM summary_pipelines WHERE text=?1"));
  std::map<std::string, int64_t, std::less<>> ids;
  for (auto& r : jobs) {
    auto known = ids.find(r.pipeline);
    if (known != ids.end()) {
      r.job.pipeline = known->second;
      continue;
    }
    insert.reset();
    VELMORA_RETURN_IF_ERROR(insert.bind(1, std::string_view(r.pipeline)));
    VELMORA_RETURN_IF_ERROR(insert.run());
    find.reset();
    VELMORA_RETURN_IF_ERROR(find.bind(1, std::string_view(r.pipeline)));
    VELMORA_TRY(auto id, read_first_row(find, [](const Statement& row) { return row.column_int64(0); }));
    r.job.pipeline = id.value_or(0);
    ids.emplace(r.pipeline, r.job.pipeline);
  }
  return {};
}

// The paths of the jobs' files join their texts; a path the texts cannot hold makes its job
// loose. Files that belong to no job of the range are passed over.
std::expected<void, std::string> add_paths(const Connection& db, Range range, std::vector<RangeJob>& jobs) {
  std::map<int64_t, SummaryJob*> by_id;
  for (auto& r : jobs) by_id[r.job.id] = &r.job;
  VELMORA_TRY(auto statement, prepare_bound(db,
                                            "SELECT job_id,path FROM files WHERE job_id BETWEEN ?1 AND ?2 "
                                            "ORDER BY job_id DESC,path DESC",
                                            range.first, range.last));
  for (;;) {
    VELMORA_TRY(auto more, statement.step());
    if (!more) return {};
    if (statement.column_type(0) != SQLITE_INTEGER) continue;
    auto job = by_id.find(sqlite3_column_int64(statement.get(), 0));
    if (job == by_id.end()) continue;
    if (statement.column_type(1) != SQLITE_TEXT) {
      job->second->loose = true;
      continue;
    }
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 1));
    std::string_view path(bytes == nullptr ? "" : bytes,
                          static_cast<size_t>(sqlite3_column_bytes(statement.get(), 1)));
    if (!can_keep_text(path)) {
      job->second->loose = true;
      continue;
    }
    job->second->paths.push_back(ascii_lowercase(path));
  }
}

std::expected<std::vector<int64_t>, std::string> range_ids(const Connection& db, Range range) {
  VELMORA_TRY(auto statement,
              prepare_bound(db, "SELECT id FROM jobs WHERE id BETWEEN ?1 AND ?2 ORDER BY id DESC",
                            range.first, range.last));
  return read_rows(statement, [](const Statement& row) { return row.column_int64(0); });
}

// Seals the jobs of `range` into one block, in place of the block `replaced` when given.
std::expected<void, std::string> seal_range(Connection& db, Range range,
                                            const std::optional<BlockRef>& replaced) {
  BlockReader reader(db);
  if (replaced) {
    if (!replaced->unreadable) {
      auto head = reader.head(replaced->last_id);
      // A block that cannot be read back cannot be taken out of the totals: all start over.
      if (!head && head.error() == kDamagedSummaryBlock) return clear_job_summaries(db);
      if (!head) return std::unexpected(head.error());
      VELMORA_RETURN_IF_ERROR(count_block(db, *head, -1));
    }
    VELMORA_RETURN_IF_ERROR(execute(db, "DELETE FROM summary_blocks WHERE last_id=?1", replaced->last_id));
    VELMORA_RETURN_IF_ERROR(
        execute(db, "DELETE FROM summary_block_data WHERE last_id=?1", replaced->last_id));
  }
  VELMORA_TRY(auto jobs, range_jobs(db, range));
  std::optional<EncodedBlock> block;
  int64_t count = 0;
  if (jobs) {
    VELMORA_RETURN_IF_ERROR(number_pipelines(db, *jobs));
    VELMORA_RETURN_IF_ERROR(add_paths(db, range, *jobs));
    std::vector<SummaryJob> summaries;
    summaries.reserve(jobs->size());
    for (auto& r : *jobs) summaries.push_back(std::move(r.job));
    block = encode_block(summaries);
    count = static_cast<int64_t>(summaries.size());
  }
  bool readable = block.has_value();
  if (!readable) {
    VELMORA_TRY(auto ids, range_ids(db, range));
    block = encode_unreadable_block(ids);
    count = static_cast<int64_t>(ids.size());
  }
  if (count == 0) {
    // No job is left in the range: the next block up covers it from now on.
    if (replaced) {
      VELMORA_RETURN_IF_ERROR(
          execute(db,
                  "UPDATE summary_blocks SET first_id=?1 WHERE last_id=(SELECT min(last_id) "
                  "FROM summary_blocks WHERE last_id>?2)",
                  range.first, range.last));
    }
  } else {
    VELMORA_TRY(auto ref, Statement::prepare(db, "INSERT INTO summary_blocks VALUES(?1,?2,?3,?4,?5,?6)"));
    VELMORA_RETURN_IF_ERROR(ref.bind(1, range.last));
    VELMORA_RETURN_IF_ERROR(ref.bind(2, range.first));
    VELMORA_RETURN_IF_ERROR(ref.bind(3, count));
    VELMORA_RETURN_IF_ERROR(ref.bind(4, int64_t{readable ? 0 : 1}));
    VELMORA_RETURN_IF_ERROR(ref.bind(5, block->max_jd));
    VELMORA_RETURN_IF_ERROR(ref.bind_blob(6, block->grams));
    VELMORA_RETURN_IF_ERROR(ref.run());
    VELMORA_TRY(auto data, Statement::prepare(db, "INSERT INTO summary_block_data VALUES(?1,?2,?3,?4,?5)"));
    VELMORA_RETURN_IF_ERROR(data.bind(1, range.last));
    VELMORA_RETURN_IF_ERROR(data.bind_blob(2, block->head));
    VELMORA_RETURN_IF_ERROR(data.bind_blob(3, block->jobs));
    VELMORA_RETURN_IF_ERROR(data.bind_blob(4, block->titles));
    VELMORA_RETURN_IF_ERROR(data.bind_blob(5, block->paths));
    VELMORA_RETURN_IF_ERROR(data.run());
    if (readable) {
      VELMORA_TRY(auto head, decode_head(block->head));
      VELMORA_RETURN_IF_ERROR(count_block(db, head, 1));
    }
  }
  VELMORA_RETURN_IF_ERROR(
      execute(db, "DELETE FROM summary_changes WHERE job_id BETWEEN ?1 AND ?2", range.first, range.last));
  VELMORA_RETURN_IF_ERROR(execute(db, "DELETE FROM summary_totals WHERE jobs<=0"));
  return execute(db, "DELETE FROM summary_pipelines WHERE blocks<=0");
}

// What one sealing step does.
struct Work {
  enum Kind { kNone, kForgetChanges, kSeal } kind = kNone;
  Range range{};
  std::optional<BlockRef> replaced;
};

std::expected<Work, std::string> next_work(const Connection& db) {
  VELMORA_TRY(auto installed, job_summaries_installed(db));
  if (!installed) return Work{};
  // A block whose rows changed, the newest first.
  VELMORA_TRY(auto stale, stale_blocks(db));
  if (!stale.empty()) {
    VELMORA_TRY(auto block, find_block(db, stale.front()));
    if (block) return Work{Work::kSeal, {block->first_id, block->last_id}, *block};
  }
  VELMORA_TRY(auto statement, prepare_bound(db, "SELECT EXISTS(SELECT 1 FROM summary_changes)"));
  VELMORA_TRY(auto changes,
              read_first_row(statement, [](const Statement& row) { return row.column_int64(0); }));
  if (changes.value_or(0) != 0) return Work{Work::kForgetChanges};

  // Jobs past the last block: they join it while it has room, else they start a new one. The
  // newest jobs wait while they are running: their rows change with every file.
  VELMORA_TRY(auto newest, newest_block(db));
  const BlockRef* last = newest ? &*newest : nullptr;
  int64_t from = last == nullptr ? std::numeric_limits<int64_t>::min() : last->last_id + 1;
  bool extend = false;
  if (last != nullptr && !last->unreadable && last->job_count < kBlockJobs) {
    VELMORA_TRY(
        auto size_statement,
        prepare_bound(db, "SELECT length(titles)+length(paths) FROM summary_block_data WHERE last_id=?1",
                      last->last_id));
    VELMORA_TRY(auto size,
                read_first_row(size_statement, [](const Statement& row) { return row.column_int64(0); }));
    extend = size.value_or(0) < kBlockTexts;
  }
  int64_t room = extend ? kBlockJobs - last->job_count : kBlockJobs;
  VELMORA_TRY(
      auto tail,
      prepare_bound(db,
                    "SELECT id FROM jobs WHERE id>=?1 AND id<=(SELECT max(id) FROM jobs WHERE id>=?1 AND "
                    "coalesce(status<>'running',1)) ORDER BY id LIMIT ?2",
                    from, room));
  VELMORA_TRY(auto rows, read_rows(tail, [](const Statement& row) { return row.column_int64(0); }));
  auto taken = static_cast<int64_t>(rows.size());
  if (taken == 0) return Work{};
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
       {std::span<const char* const>(kEarlierTables), std::span<const char* const>(kEarlierTriggers)}) {
    if (std::any_of(list.begin(), list.end(), present)) return false;
  }
  for (const auto& list :
       {std::span<const char* const>(kOwnTables), std::span<const char* const>(kOwnIndexes),
        std::span<const char* const>(kOwnTriggers)}) {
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
    std::string sql = std::string(kTables) + triggers() + "INSERT INTO summary_layout VALUES(" +
                      std::to_string(kLayoutVersion) + ");";
    return db.exec(sql.c_str());
  });
}

std::expected<bool, std::string> seal_job_summaries(Storage& storage) {
  return with_connection(storage, [&](Connection& db) -> std::expected<bool, std::string> {
    VELMORA_TRY(auto work, next_work(db));
    if (work.kind == Work::kNone) return false;
    BusyTimeout no_wait(db, 0);
    auto sealed = in_write_transaction(db, [&]() -> std::expected<bool, std::string> {
      // Another process may have sealed since the look above.
      VELMORA_TRY(auto now, next_work(db));
      if (now.kind == Work::kNone) return false;
      if (now.kind == Work::kForgetChanges) {
        VELMORA_RETURN_IF_ERROR(db.exec("DELETE FROM summary_changes"));
      } else {
        VELMORA_RETURN_IF_ERROR(seal_range(db, now.range, now.replaced));
      }
      return true;
    });
    if (sealed && *sealed) (void)fit_cache_to_summaries(db);
    return sealed;
  });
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

std::expected<void, std::string> clear_job_summaries(Connection& db) {
  VELMORA_TRY(auto present, job_summaries_installed(db));
  if (!present) return {};
  return db.exec(
      "DELETE FROM summary_blocks;DELETE FROM summary_block_data;DELETE FROM summary_changes;"
      "DELETE FROM summary_totals;DELETE FROM summary_pipelines;");
}

}  // namespace velmora::storage
