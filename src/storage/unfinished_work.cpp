/*
 * Keeps two SQLite tables in step with the life of a job, and answers from them what earlier jobs
 * left of a later job's files. An entry starts as not done, is marked done or deleted when its
 * file's row is stored, and at the job's end is either deleted or kept under a job row stamped
 * with the time. That stamp separates leftovers from live work: searches for earlier entries skip
 * jobs whose `ended` is still NULL. Apart from the installation, the functions that change entries
 * open no transaction, so the caller's must cover them together with the rows they mirror. For a
 * carried file, carried_from has to run before note_file_done, which deletes the entry it looks
 * for.
 */
#include "src/storage/unfinished_work.h"

#include <set>

#include "core/base/status_macros.h"
#include "core/json/parse.h"
#include "src/storage/transaction.h"

namespace velmora::storage {
namespace {

// unfinished_jobs: the jobs entered, `ended` the time a job that left work ended (the jobs'
// own time format), NULL while it runs. unfinished_files: their files by job, with the source's
// mark and whether the row is done; by path through the index, for a later job's one read.
constexpr char kTables[] =
    "CREATE TABLE unfinished_jobs(id INTEGER PRIMARY KEY,ended TEXT);"
    "CREATE TABLE unfinished_files(job_id INTEGER NOT NULL,path TEXT NOT NULL,source TEXT NOT NULL,"
    "done INTEGER NOT NULL DEFAULT 0,PRIMARY KEY(job_id,path)) WITHOUT ROWID;"
    "CREATE INDEX unfinished_files_path ON unfinished_files(path);"
    "CREATE INDEX IF NOT EXISTS jobs_running ON jobs(id) WHERE status='running';"
    "INSERT INTO unfinished_jobs(id) SELECT id FROM jobs WHERE status='running';";

// One table stands for the whole record: kTables runs in a single transaction, so the tables and
// indexes are there together or not at all.
constexpr char kInstalled[] = "SELECT 1 FROM sqlite_master WHERE type='table' AND name='unfinished_jobs'";

// UTC with fixed-width fields, down to the millisecond, so that comparing two such times as text
// also orders them in time; add_named relies on this.
constexpr char kNow[] = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";

// A time of the jobs' format in Unix milliseconds.
std::string unix_ms(const char* column) {
  // 2440587.5 is the Julian day of the Unix epoch and 86400000 the milliseconds in a day: 1.5
  // seconds after the epoch gives 1500. CAST cuts off the fraction, so without round() a product
  // that floating point leaves just under a whole number would come out one millisecond early. The
  // column name goes into the SQL as it is, so it must be a fixed name, not input.
  return std::string("CAST(round((julianday(") + column + ")-2440587.5)*86400000.0) AS INTEGER)";
}

std::expected<bool, std::string> installed(const Connection& db) {
  VELMORA_TRY(auto statement, Statement::prepare(db, kInstalled));
  return statement.step();
}

template <class... Params>
std::expected<void, std::string> run_cached(StatementCache& sql, const char* text, const Params&... params) {
  VELMORA_TRY(auto* statement, sql.get(text, params...));
  return statement->run();
}

// Reads leniently: text that is no JSON object gives an empty record instead of an error, a field
// of another type keeps its default, and elements of "outputs" that are not strings are passed
// over. read_left_rows takes an empty `outputs` to mean that there is nothing to continue.
RecordedOutputs outputs_of(std::string_view result) {
  RecordedOutputs recorded;
  auto value = json::parse_value(result);
  if (!value || !value->is_object()) return recorded;
  if (const json::Value* first = value->find("output"); first != nullptr && first->is_string())
    recorded.output = first->as_string();
  if (const json::Value* size = value->find("size");
      size != nullptr && size->kind() == json::Value::Kind::kU64)
    recorded.size = size->as_u64();
  if (const json::Value* all = value->find("outputs"); all != nullptr && all->is_array()) {
    for (const json::Value& one : all->as_array()) {
      if (one.is_string()) recorded.outputs.push_back(one.as_string());
    }
  }
  // A row that names just "output" still yields a list: {"output":"/out/a","size":7} gives outputs
  // {"/out/a"}. Callers can then look at `outputs` alone.
  if (recorded.outputs.empty() && !recorded.output.empty()) recorded.outputs.push_back(recorded.output);
  return recorded;
}

// A job that left entries keeps its time of ending; one that left none leaves the record.
std::expected<void, std::string> close_entry(Connection& db, int64_t job_id) {
  // Has to run after the caller has deleted the entries that should not outlive the job, since
  // whatever is still here decides whether the job row stays. A job entered without files, as the
  // installation does for running jobs, leaves the record here.
  VELMORA_TRY(auto left, prepare_bound(db, "SELECT 1 FROM unfinished_files WHERE job_id=?1 LIMIT 1", job_id));
  VELMORA_TRY(const bool any, left.step());
  if (!any) return execute(db, "DELETE FROM unfinished_jobs WHERE id=?1", job_id);
  return execute(db, std::string("UPDATE unfinished_jobs SET ended=") + kNow + " WHERE id=?1", job_id);
}

// The outputs named by the done rows of the jobs made from `first` on, before `before`, while
// the job `first` ran (until `until`, in the jobs' time format). Ids follow the order in which
// jobs are made, so the walk ends at the first job made after it ended.
std::expected<void, std::string> add_named(const Connection& db, int64_t first, int64_t before,
                                           std::string_view until, std::set<std::string>& named) {
  VELMORA_TRY(
      auto jobs,
      prepare_bound(db, "SELECT id,created_at FROM jobs WHERE id>=?1 AND id<?2 ORDER BY id", first, before));
  std::vector<int64_t> ids;
  for (;;) {
    VELMORA_TRY(const bool more, jobs.step());
    if (!more) break;
    VELMORA_TRY(auto created, jobs.column_text(1));
    // A job made in the very millisecond of the end still counts as made while `first` ran.
    // Stopping at the first later job keeps the walk short however many jobs follow.
    if (created > until) break;
    VELMORA_TRY(const int64_t id, jobs.column_int64(0));
    ids.push_back(id);
  }
  // 'carried' rows count too: their output was made by that job, even though a later job's done
  // row now names it as well. The statement is prepared once, then reset and bound anew for each
  // job.
  VELMORA_TRY(auto rows,
              Statement::prepare(db,
                                 "SELECT result FROM files WHERE job_id=?1 AND result IS NOT NULL AND "
                                 "status IN ('done','carried')"));
  for (const int64_t id : ids) {
    rows.reset();
    VELMORA_RETURN_IF_ERROR(rows.bind(1, id));
    for (;;) {
      VELMORA_TRY(const bool more, rows.step());
      if (!more) break;
      VELMORA_TRY(auto result, rows.column_text(0));
      // The loop's reference to the member keeps the whole temporary record alive, so its strings
      // can be moved out. The set drops names that several rows share.
      for (std::string& output : outputs_of(result).outputs) named.insert(std::move(output));
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> install_unfinished_work(Connection& db) {
  // Looking first without the write lock lets the usual opening, with the record in place, go on
  // without waiting for another writer.
  VELMORA_TRY(const bool present, installed(db));
  if (present) return {};
  // Another process opening the file may be laying it down too: looked up again under the lock.
  return in_write_transaction(db, [&]() -> std::expected<void, std::string> {
    // The tables are created without IF NOT EXISTS, so a process that lost the race would fail on
    // them if it did not look again here.
    VELMORA_TRY(const bool now, installed(db));
    if (now) return {};
    return db.exec(kTables);
  });
}

std::expected<void, std::string> enter_job(StatementCache& sql, int64_t job_id) {
  // A plain INSERT: entering the same job twice breaks the primary key and fails, which is
  // returned as an error.
  return run_cached(sql, "INSERT INTO unfinished_jobs(id) VALUES(?1)", job_id);
}

std::expected<void, std::string> enter_file(StatementCache& sql, int64_t job_id, std::string_view path,
                                            std::string_view source_mark) {
  // A path listed twice in one job keeps its first entry and mark; the second insert is ignored
  // instead of failing on the primary key.
  return run_cached(sql, "INSERT OR IGNORE INTO unfinished_files(job_id,path,source) VALUES(?1,?2,?3)",
                    job_id, path, source_mark);
}

std::expected<void, std::string> note_file_done(StatementCache& sql, int64_t job_id, std::string_view path) {
  // The job's own entry is marked, not deleted, because if this job is interrupted a later one can
  // continue from its done files.
  VELMORA_RETURN_IF_ERROR(
      run_cached(sql, "UPDATE unfinished_files SET done=1 WHERE job_id=?1 AND path=?2", job_id, path));
  // Clears the same path from older jobs that have ended; an older job still running keeps its
  // entry. When job 2 stores /a as done, the entry that an interrupted job 1 left for /a goes,
  // while job 2's own stays with done=1.
  return run_cached(sql,
                    "DELETE FROM unfinished_files WHERE path=?2 AND job_id<?1 AND EXISTS(SELECT 1 FROM "
                    "unfinished_jobs u WHERE u.id=job_id AND u.ended IS NOT NULL)",
                    job_id, path);
}

std::expected<void, std::string> note_file_failed(StatementCache& sql, int64_t job_id,
                                                  std::string_view path) {
  // Touches this job's entry alone. What older jobs left of the path stays, so a job after this
  // one can still continue from it.
  return run_cached(sql, "DELETE FROM unfinished_files WHERE job_id=?1 AND path=?2", job_id, path);
}

std::expected<int64_t, std::string> carried_from(StatementCache& sql, int64_t job_id, std::string_view path) {
  // An ended job with a done entry is an interrupted one, as note_job_end deletes the done entries
  // of the others. If job 1 was interrupted with /a done and /c not, job 2 gets 1 for /a and 0 for
  // /c.
  VELMORA_TRY(auto* statement,
              sql.get("SELECT o.job_id FROM unfinished_files o JOIN unfinished_jobs u ON u.id=o.job_id WHERE "
                      "o.path=?2 AND o.job_id<?1 AND o.done=1 AND u.ended IS NOT NULL ORDER BY o.job_id DESC "
                      "LIMIT 1",
                      job_id, path));
  VELMORA_TRY(auto found,
              read_first_row(*statement, [](const Statement& row) { return row.column_int64(0); }));
  return found.value_or(0);
}

std::expected<void, std::string> note_job_end(Connection& db, int64_t job_id, std::string_view status) {
  // Any status other than these two is treated as completed, and even entries that were never done
  // are dropped. A new status that should leave work behind has to be added here.
  if (status != "error" && status != "cancelled") {
    VELMORA_RETURN_IF_ERROR(execute(db, "DELETE FROM unfinished_files WHERE job_id=?1", job_id));
    return execute(db, "DELETE FROM unfinished_jobs WHERE id=?1", job_id);
  }
  // Its host recorded every done row it has: only what never finished is left.
  VELMORA_RETURN_IF_ERROR(execute(db, "DELETE FROM unfinished_files WHERE job_id=?1 AND done=1", job_id));
  // With /a done and /c and /d not, a failed job has just /c and /d left by now and gets its time
  // of ending; had all been done, its job row would go too.
  return close_entry(db, job_id);
}

std::expected<void, std::string> note_job_interrupted(Connection& db, int64_t job_id) {
  // Done entries are kept on purpose, so a job interrupted after its last file was done but before
  // it was finished still has work to hand on.
  return close_entry(db, job_id);
}

std::expected<void, std::string> forget_job(Connection& db, int64_t job_id) {
  // The tables have no foreign key between them, so deleting the job row alone would leave its
  // file entries behind.
  VELMORA_RETURN_IF_ERROR(execute(db, "DELETE FROM unfinished_files WHERE job_id=?1", job_id));
  return execute(db, "DELETE FROM unfinished_jobs WHERE id=?1", job_id);
}

std::expected<void, std::string> forget_all_jobs(Connection& db) {
  return db.exec("DELETE FROM unfinished_files; DELETE FROM unfinished_jobs;");
}

std::expected<void, std::string> settle_ended_entries(Connection& db) {
  // The LEFT JOIN keeps entries whose job row is gone and coalesce turns their missing status into
  // ''. Without it the comparison with 'running' would be NULL and those entries would be passed
  // over.
  VELMORA_TRY(auto stale, Statement::prepare(
                              db,
                              "SELECT u.id,coalesce(j.status,'') FROM unfinished_jobs u LEFT JOIN jobs j ON "
                              "j.id=u.id WHERE u.ended IS NULL AND coalesce(j.status,'')<>'running'"));
  // Collected before anything is settled, because the calls below change unfinished_jobs, the
  // table this query is walking.
  std::vector<std::pair<int64_t, std::string>> ended;
  for (;;) {
    VELMORA_TRY(const bool more, stale.step());
    if (!more) break;
    VELMORA_TRY(const int64_t id, stale.column_int64(0));
    VELMORA_TRY(auto status, stale.column_text(1));
    ended.emplace_back(id, std::string(status));
  }
  for (const auto& [id, status] : ended) {
    // Empty means that the job row no longer exists. Neither such a job nor a draft has work to
    // hand on.
    if (status.empty() || status == "draft") {
      VELMORA_RETURN_IF_ERROR(forget_job(db, id));
    } else if (status == "interrupted") {
      VELMORA_RETURN_IF_ERROR(note_job_interrupted(db, id));
    } else {
      // As in the interrupted case, entries that stay are stamped with the time of this call, not
      // with the time at which the job really ended.
      VELMORA_RETURN_IF_ERROR(note_job_end(db, id, status));
    }
  }
  return {};
}

std::expected<LeftRows, std::string> read_left_rows(Storage& storage, int64_t job_id) {
  return with_connection(storage, [&](Connection& db) -> std::expected<LeftRows, std::string> {
    return in_transaction(db, [&]() -> std::expected<LeftRows, std::string> {
      // `r` is this job's own entry and `o` an older job's for the same path, so the job must have
      // been entered before this is called. A path left by two older jobs gives two entries. The
      // columns are read by position below, so the order here and the numbers there must change
      // together. The surrounding transaction makes this query and the ones after it see the same
      // state of the database.
      const std::string sql =
          "SELECT o.path,o.job_id,o.done,o.source,r.source," + unix_ms("j.created_at") + "," +
          unix_ms("u.ended") +
          ",CASE WHEN o.done THEN (SELECT f.result FROM files f WHERE f.job_id=o.job_id AND f.path=o.path) "
          "END,u.ended,j.status FROM unfinished_files r JOIN unfinished_files o ON o.path=r.path AND "
          "o.job_id<r.job_id "
          "JOIN unfinished_jobs u ON u.id=o.job_id AND u.ended IS NOT NULL JOIN jobs j ON j.id=o.job_id "
          "WHERE r.job_id=?1";
      VELMORA_TRY(auto statement, prepare_bound(db, sql, job_id));
      LeftRows rows;
      std::map<int64_t, std::string> unfinished_jobs;  // each job that left unfinished files: its end
      for (;;) {
        VELMORA_TRY(const bool more, statement.step());
        if (!more) break;
        LeftEntry entry;
        VELMORA_TRY(auto path, statement.column_text(0));
        entry.path = path;
        VELMORA_TRY(entry.job_id, statement.column_int64(1));
        VELMORA_TRY(const int64_t done, statement.column_int64(2));
        entry.done = done != 0;
        VELMORA_TRY(auto source, statement.column_text(3));
        entry.source = source;
        VELMORA_TRY(auto ours, statement.column_text(4));
        entry.ours = ours;
        VELMORA_TRY(entry.from_ms, statement.column_int64(5));
        VELMORA_TRY(entry.until_ms, statement.column_int64(6));
        VELMORA_TRY(auto result, statement.column_optional_text(7));
        VELMORA_TRY(auto status, statement.column_text(9));
        // Only an interrupted job's done rows wait for their job's end; any other ended with them.
        if (entry.done && status != "interrupted") continue;
        // A done entry is of use only through its outputs: one whose row has no result, or whose
        // result names no output, is left out altogether.
        if (entry.done) {
          if (!result) continue;
          entry.outputs = outputs_of(*result);
          if (entry.outputs.outputs.empty()) continue;
          // Holds the place with an empty text; the pipeline is read once for each job after the
          // loop, instead of being repeated in every row of the query.
          rows.pipelines.emplace(entry.job_id, std::string());
        } else {
          VELMORA_TRY(auto ended, statement.column_text(8));
          // Kept as text in the jobs' format, which add_named compares with created_at; later
          // files of the same job change nothing.
          unfinished_jobs.emplace(entry.job_id, std::string(ended));
        }
        rows.entries.push_back(std::move(entry));
      }
      for (auto& [id, pipeline] : rows.pipelines) {
        VELMORA_TRY(auto text, prepare_bound(db, "SELECT pipeline FROM jobs WHERE id=?1", id));
        VELMORA_TRY(auto found,
                    read_first_row(text, [](const Statement& row) { return row.column_text(0); }));
        if (found) pipeline = *found;
      }
      // Jobs that ran at the same time can cover the same later jobs, and the set merges what they
      // name. If job 1 left /c unfinished and job 2 was made while it ran, the outputs of both are
      // named, but not those of a job 3 made after job 1 ended. The job being read for is excluded
      // by its own id as the upper bound.
      std::set<std::string> named;
      for (const auto& [id, until] : unfinished_jobs)
        VELMORA_RETURN_IF_ERROR(add_named(db, id, job_id, until, named));
      rows.named.assign(named.begin(), named.end());
      return rows;
    });
  });
}

}  // namespace velmora::storage
