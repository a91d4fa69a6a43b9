#pragma once
// The record of unfinished work, kept beside the history's rows as a journal is kept beside a
// database: each job that has not seen its files through is entered with its files, each file
// with its source's mark (source_mark.h) and whether its row is done. A job that completes leaves
// nothing in it; one that ends without finishing (interrupted, failed, cancelled) leaves what it
// did not finish, and an interrupted one its done files too, until a later job does those files.
// So a job learns what earlier jobs left of its own files through an index, in one read, never by
// a pass over the history.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "src/storage/sqlite.h"
#include "src/storage/statement_cache.h"
#include "src/storage/storage.h"

namespace velmora::storage {

// Lays the record down where it is missing, with an index of the running jobs. The jobs running
// then (left by a version that kept none) are entered without files.
std::expected<void, std::string> install_unfinished_work(Connection& db);

// Inside create_job's transaction: the new job, and each of its files with its source's mark
// (empty when the source cannot be read).
std::expected<void, std::string> enter_job(StatementCache& sql, int64_t job_id);
std::expected<void, std::string> enter_file(StatementCache& sql, int64_t job_id, std::string_view path,
                                            std::string_view source_mark);

// Inside the transaction that stores a file's row as done: the file is done for its job, and the
// entries that jobs which ended before left of it are settled (its work is this job's now).
std::expected<void, std::string> note_file_done(StatementCache& sql, int64_t job_id, std::string_view path);
// The same for a row stored as failed: nothing of it is left unfinished.
std::expected<void, std::string> note_file_failed(StatementCache& sql, int64_t job_id, std::string_view path);

// Inside the transaction that stores a done row which the worker carried over from an
// interrupted job: the newest such job whose entry has the file done, or 0 when there is none.
std::expected<int64_t, std::string> carried_from(StatementCache& sql, int64_t job_id, std::string_view path);

// Inside finish_job's transaction, before its rows are closed: a completed job leaves nothing; a
// failed or cancelled one leaves its unfinished files, with the time it ended.
std::expected<void, std::string> note_job_end(Connection& db, int64_t job_id, std::string_view status);
// Inside the transaction that marks a job interrupted: it keeps every entry, with the time.
std::expected<void, std::string> note_job_interrupted(Connection& db, int64_t job_id);

// A job's entries go with its rows (a deleted job, a draft); every entry with the whole history.
std::expected<void, std::string> forget_job(Connection& db, int64_t job_id);
std::expected<void, std::string> forget_all_jobs(Connection& db);

// Settles the entries of jobs that ended without this record knowing (a version that kept none
// ended or marked them), as they ended.
std::expected<void, std::string> settle_ended_entries(Connection& db);

// The outputs of a "done" row, as recorded.
struct RecordedOutputs {
  std::string output;                // the first
  std::uint64_t size = 0;            // all together
  std::vector<std::string> outputs;  // every one
};

// A file of the job that a job which ended before it left.
struct LeftEntry {
  std::string path;
  int64_t job_id = 0;       // the job that left it
  bool done = false;        // its row is done (that job was interrupted)
  std::string source;       // the source's mark when that job was made
  std::string ours;         // the source's mark when this job was made
  RecordedOutputs outputs;  // done: as its row records them
  int64_t from_ms = 0;      // unfinished: when that job was made, in Unix milliseconds
  int64_t until_ms = 0;     // and when it ended
};

struct LeftRows {
  std::vector<LeftEntry> entries;
  std::map<int64_t, std::string> pipelines;  // the recorded pipeline of each job with done entries
  // The outputs that the done rows of the jobs made while a job that left unfinished files ran
  // (that job's own among them) name: a file under such a name is no leftover of it.
  std::vector<std::string> named;
};

// What jobs that ended before job `job_id` left of its files, read once.
std::expected<LeftRows, std::string> read_left_rows(Storage& storage, int64_t job_id);

}  // namespace velmora::storage
