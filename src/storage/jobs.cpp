/*
 * Keeps the job history in SQLite: a row in jobs for a run or draft, and rows in files for its
 * inputs, each holding a status and a JSON result. A job is created as running with its files
 * queued, results are recorded file by file, and finishing it cancels what is left. Writes pass
 * through repairing_writer, and those with several steps also run in one transaction, so the rows
 * and the notes kept by the unfinished-work and summary helpers change together. Errors come back
 * as std::expected text. worker_row_done stands apart: it reads through a connection of its own.
 */
#include "src/storage/jobs.h"

#include "core/base/status_macros.h"
#include "core/json/parse.h"
#include "core/platform/current_process.h"
#include "core/platform/file_status.h"
#include "core/platform/process_start.h"
#include "core/platform/source_mark.h"
#include "src/storage/job_summaries.h"
#include "src/storage/messages.h"
#include "src/storage/statement_cache.h"
#include "src/storage/transaction.h"
#include "src/storage/unfinished_work.h"

namespace velmora::storage {
namespace {

// Sizes are counted in bytes, not characters, so accented text reaches the limit sooner. A text of
// exactly the limit still passes.
bool description_too_long(std::string_view title, std::string_view notes) {
  return title.size() > kMaxTitleBytes || notes.size() > kMaxNotesBytes;
}

// The stored description of one input file; keys in ascending order.
std::string original_record(const std::string& path, const CollectImages& collect) {
  // Both stay 0 when there is no collector, when it fails or when it finds no image, so the record
  // has the same five keys in any case.
  uint32_t width = 0, height = 0;
  if (collect) {
    auto images = collect({path});
    if (images && !images->empty()) {
      width = images->front().width;
      height = images->front().height;
    }
  }
  // A file whose status cannot be read is recorded with size 0 and does not fail the job.
  uint64_t size = 0;
  if (const auto status = platform::file_status(path)) size = status->size;
  return json::to_text(json::Value(json::Object::from_members({{"height", height},
                                                               {"name", path_file_name(path)},
                                                               {"path", path},
                                                               {"size", size},
                                                               {"width", width}})));
}

// Column 0 of the first row as text, or nothing without a row.
std::expected<std::optional<std::string>, std::string> query_text(const Connection& db, std::string_view sql,
                                                                  int64_t id) {
  VELMORA_TRY(auto statement, prepare_bound(db, sql, id));
  return read_first_row(statement, [](const Statement& row) -> std::expected<std::string, std::string> {
    VELMORA_TRY(auto text, row.column_text(0));
    return std::string(text);
  });
}

// Runs a write like with_writer; when it meets pages of the file that cannot be read while the
// summaries are there (their triggers take part in every write), those are laid down anew and
// the write is tried once more, so that damaged summaries never stop the history's own writes.
template <class Body>
auto repairing_writer(Storage& storage, Body&& body) -> decltype(body(storage.connection)) {
  // The body may run twice, so it must give the same outcome when started afresh; the bodies with
  // several statements open their own transaction inside it. Errors other than a damaged file are
  // returned at once, and a second failure is returned as it is, without another repair.
  return with_writer(storage, [&](Connection& db) -> decltype(body(db)) {
    auto done = body(db);
    if (done || !damaged_file_error(done.error())) return done;
    auto installed = job_summaries_installed(db);
    // Only a clear answer that the summaries are absent ends the attempt here. If the check itself
    // fails, which damage can cause, the repair is still tried. When the repair fails, the caller
    // gets the error of the first write.
    if (installed && !*installed) return done;
    if (!repair_job_summaries(db)) return done;
    return body(db);
  });
}

// A change that leaves something to seal wakes the upkeep of the summaries.
std::expected<void, std::string> noting_work(Storage& storage, std::expected<void, std::string> done) {
  // A failed write leaves nothing to seal, so the notice is given on success alone; the result
  // passes through unchanged.
  if (done) storage.summary_notice.note_work();
  return done;
}

// The parameters fill ?1, ?2 and so on in the order given, whatever order the placeholders have in
// the text.
template <class... Params>
std::expected<void, std::string> run_cached(StatementCache& sql, const char* text, const Params&... params) {
  VELMORA_TRY(auto* statement, sql.get(text, params...));
  return statement->run();
}

// Writes one result into the file's row and tells the unfinished-work notes about it. An error
// wins over an output, and an entry with neither counts as processing. It issues several dependent
// writes, so callers run it inside a transaction; otherwise a failure halfway could leave two rows
// that disagree.
std::expected<void, std::string> store_result(StatementCache& sql, int64_t job_id, const ResultEntry& entry) {
  std::string_view status = entry.error ? "error" : !entry.output ? "processing" : "done";
  std::string text = result_entry_json(entry);
  std::string_view path = entry.path;
  // 0 means that no earlier job's row is taken over, and the plain update below is used.
  int64_t from = 0;
  if (entry.carried && status == "done") {
    VELMORA_TRY(from, carried_from(sql, job_id, path));
  }
  if (from != 0) {
    // The dead job's row goes on here: its source as that job found it, and the row it leaves
    // says so, so that one done row names the outputs.
    VELMORA_RETURN_IF_ERROR(run_cached(sql,
                                       "UPDATE files SET result=?1,status='done',original=coalesce((SELECT "
                                       "original FROM files WHERE job_id=?4 AND path=?3),original) WHERE "
                                       "job_id=?2 AND path=?3",
                                       std::string_view(text), job_id, path, from));
    VELMORA_RETURN_IF_ERROR(
        run_cached(sql, "UPDATE files SET status='carried' WHERE job_id=?1 AND path=?2", from, path));
  } else {
    // A path that has no row in this job matches nothing, which SQLite does not treat as an error.
    VELMORA_RETURN_IF_ERROR(run_cached(sql,
                                       "UPDATE files SET result=?1,status=?2 WHERE job_id=?3 AND path=?4",
                                       std::string_view(text), status, job_id, path));
  }
  // A processing entry falls through both tests: the file is not finished, so nothing is noted.
  if (status == "done") return note_file_done(sql, job_id, path);
  if (status == "error") return note_file_failed(sql, job_id, path);
  return {};
}

// This process's start, on the rows of the jobs it hosts; it never changes while it runs.
const std::string& own_start_mark() {
  // Worked out on first use and then kept; initialising a function's static is thread-safe in C++.
  // It is empty when the mark cannot be read.
  static const std::string mark =
      platform::process_start_mark(platform::current_process_id()).value_or(std::string());
  return mark;
}

}  // namespace

// Gives the last real component of a path, passing over empty parts and single dots: "/a/b/./"
// gives "b". A path that ends in ".." has no name of its own, so "a/.." gives an empty string, as
// do "/" and "".
std::string path_file_name(std::string_view path) {
  std::string_view last;
  size_t start = 0;
  // start may equal the size, after a trailing slash or for an empty path; substr allows that and
  // yields an empty part. The last round sets start to size + 1, which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  return last == ".." ? std::string() : std::string(last);
}

// Enters a running job with its files queued and returns its id. The job row, the file rows and
// the unfinished-work entries share one transaction, so a failure leaves none of them. originals
// and marks run parallel to paths: index i in all three is the same file.
std::expected<int64_t, std::string> create_job(Storage& storage, const std::vector<std::string>& paths,
                                               const json::Value& pipeline, const CollectImages& collect) {
  // Probed before the lock is taken: a folder walk or a slow file must not stall every other
  // storage call.
  std::vector<std::string> originals, marks;
  originals.reserve(paths.size());
  marks.reserve(paths.size());
  try {
    for (const auto& path : paths) {
      // Before the description: a file written again while it is read gets another mark.
      marks.push_back(platform::source_mark(path).value_or(std::string()));
      originals.push_back(original_record(path, collect));
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));  // nothing was written; the lock stays sound
  }
  return repairing_writer(storage, [&](Connection& db) {
    return in_transaction(db, [&]() -> std::expected<int64_t, std::string> {
      std::string pipeline_text = json::to_text(pipeline);
      VELMORA_RETURN_IF_ERROR(execute(db,
                                      "INSERT INTO jobs(status,pipeline,host_pid,host_start) "
                                      "VALUES('running',?1,?2,?3)",
                                      pipeline_text, static_cast<int64_t>(platform::current_process_id()),
                                      std::string_view(own_start_mark())));
      // Must be read before the file rows go in, since a later insert can change the connection's
      // last row id.
      int64_t job_id = db.last_insert_rowid();
      // Each statement, prepared for this call, runs once per path.
      StatementCache sql(db);
      VELMORA_RETURN_IF_ERROR(enter_job(sql, job_id));
      for (size_t i = 0; i < paths.size(); ++i) {
        // OR IGNORE lets a path that clashes with a row already there be skipped, keeping the
        // first row instead of failing the whole job.
        VELMORA_RETURN_IF_ERROR(run_cached(sql,
                                           "INSERT OR IGNORE INTO files(job_id,path,original,status) "
                                           "VALUES(?1,?2,?3,'queued')",
                                           job_id, std::string_view(paths[i]),
                                           std::string_view(originals[i])));
        VELMORA_RETURN_IF_ERROR(enter_file(sql, job_id, paths[i], marks[i]));
      }
      return job_id;
    });
  });
}

// Builds on create_job, then turns the new row into a draft in a second transaction.
std::expected<int64_t, std::string> create_draft_job(Storage& storage, const std::vector<std::string>& paths,
                                                     const json::Value& pipeline, std::string_view title,
                                                     std::string_view notes, const CollectImages& collect) {
  // Checked before create_job, so that a refused text leaves no job behind.
  if (description_too_long(title, notes)) return std::unexpected(std::string(kDescriptionTooLong));
  auto job_id = create_job(storage, paths, pipeline, collect);
  if (!job_id) return job_id;
  VELMORA_RETURN_IF_ERROR(repairing_writer(storage, [&](Connection& db) {
    return in_transaction(db, [&]() -> std::expected<void, std::string> {
      VELMORA_RETURN_IF_ERROR(
          execute(db, "UPDATE jobs SET status='draft',title=?1,notes=?2 WHERE id=?3", title, notes, *job_id));
      // A draft runs nothing: its files wait for no job.
      return forget_job(db, *job_id);
    });
  }));
  // Called directly because noting_work takes a result without a value, while this one carries the
  // job id.
  storage.summary_notice.note_work();
  return job_id;
}

// Changes title and notes of a job that is not running. The pipeline is replaced for a draft
// alone; a job in another state keeps the one it has, and the given pipeline is ignored without an
// error.
std::expected<void, std::string> update_job_entry(Storage& storage, int64_t job_id, std::string_view title,
                                                  std::string_view notes, const json::Value& pipeline) {
  if (description_too_long(title, notes)) return std::unexpected(std::string(kDescriptionTooLong));
  return noting_work(
      storage, repairing_writer(storage, [&](Connection& db) -> std::expected<void, std::string> {
        std::string pipeline_text = json::to_text(pipeline);
        VELMORA_RETURN_IF_ERROR(execute(
            db,
            "UPDATE jobs SET title=?1,notes=?2,pipeline=CASE WHEN status='draft' THEN ?3 ELSE pipeline "
            "END WHERE id=?4 AND status<>'running'",
            title, notes, pipeline_text, job_id));
        // SQLite counts a matched row even when its new values equal the old ones, so zero means
        // that the id is unknown or the job is running. The count belongs to the latest statement
        // and must be read before another one runs.
        if (db.changes() == 0) return std::unexpected(std::string(kNoEntryOrJobRunning));
        return {};
      }));
}

std::expected<void, std::string> delete_job(Storage& storage, int64_t job_id) {
  return noting_work(storage, repairing_writer(storage, [&](Connection& db) {
                       return in_transaction(db, [&]() -> std::expected<void, std::string> {
                         // Read inside the transaction that deletes, so the status that was
                         // checked belongs to the same unit of work as the deletion.
                         VELMORA_TRY(auto status,
                                     query_text(db, "SELECT status FROM jobs WHERE id=?1", job_id));
                         if (!status) return std::unexpected(std::string(kNoEntry));
                         if (*status == "running")
                           return std::unexpected(std::string(kCannotDeleteActiveJob));
                         VELMORA_RETURN_IF_ERROR(execute(db, "DELETE FROM files WHERE job_id=?1", job_id));
                         VELMORA_RETURN_IF_ERROR(forget_job(db, job_id));
                         return execute(db, "DELETE FROM jobs WHERE id=?1", job_id);
                       });
                     }));
}

// Closes a job with the status given. Files already done, failed or carried keep their state;
// those still queued or processing become cancelled.
std::expected<void, std::string> finish_job(Storage& storage, int64_t job_id, std::string_view status) {
  return noting_work(
      storage, repairing_writer(storage, [&](Connection& db) {
        return in_transaction(db, [&]() -> std::expected<void, std::string> {
          // Runs before the updates, so it meets the job and file rows as the job left them.
          VELMORA_RETURN_IF_ERROR(note_job_end(db, job_id, status));
          // The time is stored in UTC with milliseconds, in the form 2024-05-01T10:20:30.123Z, so
          // comparing the texts also orders them by time.
          VELMORA_RETURN_IF_ERROR(execute(
              db, "UPDATE jobs SET status=?1,finished_at=strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id=?2",
              status, job_id));
          return execute(
              db, "UPDATE files SET status='cancelled' WHERE job_id=?1 AND status IN ('queued','processing')",
              job_id);
        });
      }));
}

std::expected<void, std::string> record_file_result(Storage& storage, int64_t job_id,
                                                    const ResultEntry& entry) {
  return repairing_writer(storage, [&](Connection& db) {
    return in_transaction(db, [&] {
      StatementCache sql(db);
      return store_result(sql, job_id, entry);
    });
  });
}

// Tries the whole batch in one transaction, and after a failure goes through the entries one by
// one. stored then counts the entries kept from the front: if the third of five fails, stored is
// 2, error is set, and the last two are not tried.
RecordedResults record_file_results(Storage& storage, int64_t job_id, std::span<const ResultEntry> entries,
                                    const RowCompanion& companion) {
  if (entries.empty()) return {};
  auto store = [&](Connection& db, std::span<const ResultEntry> some) {
    return in_transaction(db, [&]() -> std::expected<void, std::string> {
      StatementCache sql(db);
      for (const ResultEntry& entry : some) {
        VELMORA_RETURN_IF_ERROR(store_result(sql, job_id, entry));
        // Shares the entry's transaction, so both are kept or neither is. After a failed batch it
        // is called again for the same entries, so effects outside this database would be
        // repeated.
        if (companion) VELMORA_RETURN_IF_ERROR(companion(db, entry));
      }
      return {};
    });
  };
  auto batch = repairing_writer(storage, [&](Connection& db) { return store(db, entries); });
  // The error of the batch is not reported; the single runs below find the entry to blame, or
  // succeed in full.
  if (batch) return {entries.size(), std::nullopt};
  RecordedResults recorded;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (auto one =
            repairing_writer(storage, [&](Connection& db) { return store(db, entries.subspan(i, 1)); });
        !one) {
      recorded.error = std::move(one.error());
      break;
    }
    ++recorded.stored;
  }
  return recorded;
}

// Tells whether the newest job of the worker with this pid has a done row for path that names
// output, compared byte for byte. A missing or unreadable result is a plain false; errors are kept
// for trouble with the database itself.
std::expected<bool, std::string> worker_row_done(std::string_view database, uint32_t pid,
                                                 std::string_view path, std::string_view output) {
  // NOMUTEX leaves out SQLite's own locking, which suits a connection that lives and ends within
  // this call.
  VELMORA_TRY(auto db, open_connection(database, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
  if (sqlite3_busy_timeout(db.get(), kBusyTimeoutMs) != SQLITE_OK) return std::unexpected(db.error_text());
  // Process ids are used again over time, so max(id) picks the latest job that had this one. With
  // no such job max gives NULL, which equals nothing, and no row is found.
  VELMORA_TRY(auto statement,
              prepare_bound(db,
                            "SELECT result FROM files WHERE status='done' AND path=?2 AND job_id="
                            "(SELECT max(id) FROM jobs WHERE worker_pid=?1)",
                            static_cast<int64_t>(pid), path));
  VELMORA_TRY(auto result,
              read_first_row(statement, [](const Statement& row) -> std::expected<std::string, std::string> {
                VELMORA_TRY(auto text, row.column_text(0));
                return std::string(text);
              }));
  if (!result) return false;
  auto value = json::parse_value(*result);
  if (!value || !value->is_object()) return false;
  const json::Value* outputs = value->find("outputs");
  // The list is searched first; without a match there, the single "output" value decides.
  if (outputs != nullptr && outputs->is_array()) {
    for (const json::Value& one : outputs->as_array()) {
      if (one.is_string() && one.as_string() == output) return true;
    }
  }
  const json::Value* first = value->find("output");
  return first != nullptr && first->is_string() && first->as_string() == output;
}

// worker_row_done finds a job by the pid stored here, so it sees no row for the worker until this
// has been written.
std::expected<void, std::string> set_job_worker_pid(Storage& storage, int64_t job_id, uint32_t pid) {
  return repairing_writer(storage, [&](Connection& db) {
    return execute(db, "UPDATE jobs SET worker_pid=?1 WHERE id=?2", static_cast<int64_t>(pid), job_id);
  });
}

// Sets the error text alone; the job's status stays as it is until finish_job changes it.
std::expected<void, std::string> set_job_error(Storage& storage, int64_t job_id, std::string_view error) {
  return repairing_writer(storage, [&](Connection& db) {
    return execute(db, "UPDATE jobs SET error=?1 WHERE id=?2", error, job_id);
  });
}

// Empties the history, drafts included, unless a job is running. The count and the deletions share
// one transaction, so a refusal leaves everything in place.
std::expected<void, std::string> clear_job_history(Storage& storage) {
  return repairing_writer(storage, [&](Connection& db) {
    return in_transaction(db, [&]() -> std::expected<void, std::string> {
      VELMORA_TRY(auto statement, prepare_bound(db, "SELECT count(*) FROM jobs WHERE status='running'"));
      VELMORA_TRY(auto running,
                  read_first_row(statement, [](const Statement& row) { return row.column_int64(0); }));
      if (running.value_or(0) >= 1) return std::unexpected(std::string(kStopBeforeClearingHistory));
      VELMORA_RETURN_IF_ERROR(clear_job_summaries(db));
      VELMORA_RETURN_IF_ERROR(forget_all_jobs(db));
      VELMORA_RETURN_IF_ERROR(db.exec("DELETE FROM files"));
      return db.exec("DELETE FROM jobs");
    });
  });
}

// Goes further than clear_job_history: it also empties the settings and the seen markers, and it
// does not ask whether a job is running. The tables themselves stay.
std::expected<void, std::string> wipe_storage(Storage& storage) {
  return repairing_writer(storage, [&](Connection& db) {
    return in_transaction(db, [&]() -> std::expected<void, std::string> {
      VELMORA_RETURN_IF_ERROR(clear_job_summaries(db));
      VELMORA_RETURN_IF_ERROR(forget_all_jobs(db));
      for (const char* table : {"files", "jobs", "settings", "seen_markers"}) {
        // SQL cannot bind a table name as a parameter, so it is joined into the text; the names
        // come from the fixed list above.
        std::string sql = std::string("DELETE FROM ") + table;
        VELMORA_RETURN_IF_ERROR(db.exec(sql.c_str()));
      }
      return {};
    });
  });
}

}  // namespace velmora::storage
