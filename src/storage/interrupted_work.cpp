/*
 * Reads from the job history what jobs that ended early had finished or left behind. Both entry
 * points open a read-only connection for the call and keep no state between calls. One gathers
 * done rows from interrupted jobs, then drops the sources that a later job did again; the other
 * settles its answer with two existence checks.
 */
#include "src/storage/interrupted_work.h"

#include <algorithm>
#include <climits>

#include "core/base/status_macros.h"
#include "core/json/parse.h"
#include "src/storage/sqlite.h"
#include "src/storage/storage.h"

namespace velmora::storage {
namespace {

// Without the create flag a missing history file is an error, not a new empty database. NOMUTEX
// turns off SQLite's locking of the connection, so only one thread may use it at a time.
std::expected<Connection, std::string> open_read_only(std::string_view database) {
  VELMORA_TRY(auto db, open_connection(database, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
  if (sqlite3_busy_timeout(db.get(), kBusyTimeoutMs) != SQLITE_OK) return std::unexpected(db.error_text());
  return db;
}

// Text that is not a JSON object gives an empty record, and members of the wrong type are passed
// over, so callers test `outputs` for emptiness instead of handling an error.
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
  // A result with only the single member still fills the list: {"output":"/a.png","size":10} gives
  // outputs of just "/a.png".
  if (recorded.outputs.empty() && !recorded.output.empty()) recorded.outputs.push_back(recorded.output);
  return recorded;
}

}  // namespace

std::expected<std::map<std::string, InterruptedDone>, std::string> interrupted_done_rows(
    std::string_view database) {
  VELMORA_TRY(auto db, open_read_only(database));
  VELMORA_TRY(
      auto statement,
      Statement::prepare(db,
                         "SELECT f.path,f.result,j.pipeline,j.id FROM files f JOIN jobs j ON j.id=f.job_id "
                         "WHERE j.status='interrupted' AND f.status='done' AND f.result IS NOT NULL "
                         "ORDER BY j.id"));
  // Rows arrive by rising job id, so insert_or_assign leaves each path with its newest usable row.
  std::map<std::string, InterruptedDone> rows;
  std::map<std::string, int64_t> jobs;  // the job of each row kept
  for (;;) {
    VELMORA_TRY(const bool more, statement.step());
    if (!more) break;
    VELMORA_TRY(auto path, statement.column_text(0));
    VELMORA_TRY(auto result, statement.column_text(1));
    VELMORA_TRY(auto pipeline, statement.column_text(2));
    VELMORA_TRY(const int64_t job, statement.column_int64(3));
    RecordedOutputs recorded = outputs_of(result);
    // A skipped row still counts as done in the second query, so it removes a row kept for the
    // same path from an earlier job.
    if (recorded.outputs.empty()) continue;
    rows.insert_or_assign(std::string(path), InterruptedDone{std::move(recorded), std::string(pipeline)});
    jobs.insert_or_assign(std::string(path), job);
  }
  if (rows.empty()) return rows;
  // A source done again by a later job (the rerun that finished it) is that job's now: a run
  // after it is a new run.
  int64_t first = INT64_MAX;
  // The lowest kept job only narrows the query; each path is then compared with its own job. With
  // a kept from job 3 and b from job 7, a done row for a in job 9 drops a, while b's newest is 7
  // itself and stays.
  for (const auto& [path, job] : jobs) first = std::min(first, job);
  VELMORA_TRY(auto later,
              prepare_bound(db,
                            "SELECT path,max(job_id) FROM files WHERE status='done' AND job_id>?1 "
                            "GROUP BY path",
                            first));
  for (;;) {
    VELMORA_TRY(const bool more, later.step());
    if (!more) break;
    VELMORA_TRY(auto path, later.column_text(0));
    VELMORA_TRY(const int64_t job, later.column_int64(1));
    const auto kept = jobs.find(std::string(path));
    if (kept != jobs.end() && job > kept->second) rows.erase(kept->first);
  }
  return rows;
}

std::expected<bool, std::string> unrecorded_output_of(std::string_view database, std::string_view source,
                                                      std::string_view output) {
  VELMORA_TRY(auto db, open_read_only(database));
  VELMORA_TRY(
      auto left,
      prepare_bound(db,
                    "SELECT 1 FROM files WHERE path=?1 AND status<>'done' AND job_id IN "
                    "(SELECT id FROM jobs WHERE status IN ('interrupted','error','cancelled')) LIMIT 1",
                    source));
  VELMORA_TRY(const bool left_over, left.step());
  if (!left_over) return false;
  // As the rows write it: a JSON string among the result's outputs.
  const std::string quoted = json::to_text(json::Value(std::string(output)));
  // The quotes are part of the search, so "/out/a.png" does not match inside "/out/a.png.bak" or
  // "/x/out/a.png". A null result never matches.
  VELMORA_TRY(auto named,
              prepare_bound(db, "SELECT 1 FROM files WHERE status='done' AND instr(result,?1)>0 LIMIT 1",
                            std::string_view(quoted)));
  VELMORA_TRY(const bool recorded, named.step());
  return !recorded;
}

}  // namespace velmora::storage
