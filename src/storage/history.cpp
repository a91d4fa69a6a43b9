/*
 * Answers the history page, the report of one job and the latest jobs of a watch as JSON.
 * load_history first finds the ids of its page, mostly from the summary blocks, and joins only
 * those jobs with their files; where the summaries cannot serve, history_by_scan joins every job.
 * Both ways share kHistoryColumns and read_history_row, so they give the same fields. Rows are
 * read by column index, so a select list and its row reader have to change together.
 */
#include "src/storage/history.h"

#include <optional>
#include <utility>

#include "core/base/status_macros.h"
#include "core/json/parse.h"
#include "src/storage/job_summaries.h"
#include "src/storage/messages.h"
#include "src/storage/summary_checks.h"
#include "src/storage/summary_view.h"
#include "src/storage/transaction.h"

namespace velmora::storage {
namespace {

using Members = std::vector<json::Object::Member>;

// Appends the column as a member of the given kind; the first failure is kept in `error`.
class RowReader {
 public:
  // Keeps only a reference, so the row has to outlive the reader.
  explicit RowReader(const Statement& row) : row_(row) {}

  void integer(Members& out, const char* key, int index) {
    // After a first failure the later reads do nothing, so a caller can read a whole row and let
    // finish report the error.
    if (!ok()) return;
    auto value = row_.column_int64(index);
    if (!value) return fail(value.error());
    out.emplace_back(key, *value);
  }
  // NULL reads as 0 (an aggregate over no rows).
  void count(Members& out, const char* key, int index) {
    if (!ok()) return;
    if (row_.column_type(index) == SQLITE_NULL) {
      out.emplace_back(key, 0);
      return;
    }
    integer(out, key, index);
  }
  void text(Members& out, const char* key, int index) {
    if (!ok()) return;
    auto value = row_.column_text(index);
    if (!value) return fail(value.error());
    out.emplace_back(key, *value);
  }
  void parsed(Members& out, const char* key, int index) {
    if (!ok()) return;
    auto value = row_.column_text(index);
    if (!value) return fail(value.error());
    out.emplace_back(key, parse_or_null(*value));
  }
  void optional_parsed(Members& out, const char* key, int index) {
    if (!ok()) return;
    auto value = row_.column_optional_text(index);
    if (!value) return fail(value.error());
    // SQL NULL and text that is not JSON both end up as null and cannot be told apart in the
    // answer.
    out.emplace_back(key, *value ? parse_or_null(**value) : json::Value());
  }

  // An empty text stands for success, so whatever is passed to fail needs a message.
  bool ok() const { return error_.empty(); }
  std::expected<json::Value, std::string> finish(Members members) {
    if (!ok()) return std::unexpected(std::move(error_));
    return json::Value(json::Object::from_members(std::move(members)));
  }

 private:
  void fail(const std::string& error) { error_ = error; }
  const Statement& row_;
  std::string error_;
};

std::expected<json::Value, std::string> collect_rows(
    Statement& statement, std::expected<json::Value, std::string> (*read_row)(const Statement&)) {
  VELMORA_TRY(auto rows, read_rows(statement, read_row));
  return json::Value(json::Array(std::move(rows)));
}

}  // namespace

// The parse error is dropped, so this suits values that may be shown as missing; load_job_report
// parses its pipeline itself because there it must not be.
json::Value parse_or_null(std::string_view text) {
  auto value = json::parse_value(text);
  return value ? std::move(*value) : json::Value();
}

std::expected<json::Value, std::string> read_history_row(const Statement& row) {
  RowReader r(row);
  Members m;
  r.integer(m, "id", 0);
  r.text(m, "createdAt", 1);
  r.text(m, "status", 2);
  r.parsed(m, "pipeline", 3);
  // For a job without files count(f.path) gives 0, as it skips the NULLs of the left join; the two
  // sums after it give NULL and need `count`.
  r.integer(m, "total", 4);
  r.count(m, "done", 5);
  r.count(m, "errors", 6);
  r.text(m, "title", 7);
  r.text(m, "notes", 8);
  r.text(m, "error", 9);
  r.integer(m, "workerPid", 10);
  r.text(m, "finishedAt", 11);
  return r.finish(std::move(m));
}

std::expected<json::Value, std::string> read_report_file_row(const Statement& row) {
  RowReader r(row);
  Members m;
  r.parsed(m, "original", 0);
  r.optional_parsed(m, "result", 1);
  r.text(m, "status", 2);
  return r.finish(std::move(m));
}

std::expected<json::Value, std::string> read_watch_job_row(const Statement& row) {
  RowReader r(row);
  Members m;
  r.integer(m, "id", 0);
  r.text(m, "createdAt", 1);
  r.text(m, "status", 2);
  r.text(m, "error", 3);
  return r.finish(std::move(m));
}

namespace {

// Has to match the LIMIT 50 written out in history_by_scan, or the two ways would cut different
// pages.
constexpr int64_t kHistoryPage = 50;

// The left join keeps jobs without files. The text stops before WHERE and GROUP BY, so that each
// user can add its own filter.
constexpr char kHistoryColumns[] =
    "SELECT j.id,j.created_at,j.status,j.pipeline,count(f.path),sum(f.status='done'),sum(f.status='error'),"
    "j.title,j.notes,j.error,j.worker_pid,j.finished_at FROM jobs j LEFT JOIN files f ON f.job_id=j.id ";

std::expected<json::Value, std::string> history_by_scan(const Connection& db, int64_t first) {
  VELMORA_TRY(
      auto statement,
      prepare_bound(db, std::string(kHistoryColumns) + "GROUP BY j.id ORDER BY j.id DESC LIMIT 50 OFFSET ?1",
                    first));
  return collect_rows(statement, read_history_row);
}

// Binds the values to ?1, ?2 and so on, and returns the first column of each row. It also serves
// count(*), where the count is the only element.
std::expected<std::vector<int64_t>, std::string> ids_of(const Connection& db, const std::string& sql,
                                                        const std::vector<int64_t>& params) {
  VELMORA_TRY(auto statement, Statement::prepare(db, sql));
  VELMORA_RETURN_IF_ERROR(statement.check_parameter_count(static_cast<int>(params.size())));
  for (size_t n = 0; n < params.size(); ++n) {
    VELMORA_RETURN_IF_ERROR(statement.bind(static_cast<int>(n) + 1, params[n]));
  }
  return read_rows(statement, [](const Statement& row) { return row.column_int64(0); });
}

// The ids of the page, newest first: counted from the blocks, and from the rows where the ids
// are live.
std::expected<std::vector<int64_t>, std::string> page_ids(const Connection& db, const SummaryView& view,
                                                          int64_t first, VerifiedChecks& verified) {
  std::vector<int64_t> ids;
  // The index in the whole history, 0 for the newest job, of the next job to be looked at.
  int64_t position = 0;
  VELMORA_TRY(auto above, ids_of(db, "SELECT count(*) FROM jobs WHERE id>=?1", {view.floor}));
  int64_t count = above.empty() ? 0 : above.front();
  if (first < count) {
    VELMORA_TRY(ids, ids_of(db, "SELECT id FROM jobs WHERE id>=?1 ORDER BY id DESC LIMIT ?2 OFFSET ?3",
                            {view.floor, kHistoryPage, first}));
  }
  // The jobs from the floor up count in full, taken or not. With 30 of them and `first` at 20, the
  // page has 10 ids, and position 30 is already past `first`, so the ids from the blocks follow on
  // directly.
  position = count;
  BlockReader reader(db, &verified);
  VELMORA_TRY(auto blocks, BlockWalk::start(db, &verified, false));
  std::optional<int64_t> previous;  // the block before, newer
  while (static_cast<int64_t>(ids.size()) < kHistoryPage) {
    VELMORA_TRY(auto more, blocks.next());
    if (!more) break;
    const BlockRef& block = blocks.block;
    // Updated before the skip below, so that `after` names the next newer block even when that one
    // was skipped.
    const std::optional<int64_t> after = std::exchange(previous, block.last_id);
    // Jobs from the floor up were counted from the rows above; taking their block as well would
    // count them twice.
    if (block.last_id >= view.floor) continue;
    // Puts the last id of the block into the error, from which load_history learns which block to
    // note before it tries again.
    auto named = [&](std::string error) {
      return error == kDamagedSummaryBlock ? damaged_block_error(block.last_id) : error;
    };
    std::vector<int64_t> block_ids;
    // The rows decide for a live block, so its job_count is not used and its ids are queried even
    // if the page starts after it.
    if (view.live(block)) {
      VELMORA_TRY(block_ids, ids_of(db, "SELECT id FROM jobs WHERE id BETWEEN ?1 AND ?2 ORDER BY id DESC",
                                    {block.first_id, block.last_id}));
    } else if (position + block.job_count <= first) {
      // A block that ends before the page is passed by its count alone, without reading its jobs.
      // With `first` at 40 and position 30, a block of 8 is skipped and position becomes 38.
      position += block.job_count;
      continue;
    } else {
      VELMORA_TRY(auto blobs, reader.blobs(block.last_id, false, false, true, after));
      BlockJobs job(blobs.head, blobs.jobs, std::nullopt);
      for (;;) {
        auto job_more = job.next();
        if (!job_more) return std::unexpected(named(job_more.error()));
        if (!*job_more) break;
        // The cut below takes ids as they come, so they have to come newest first, as in the query
        // for a live block.
        block_ids.push_back(job.id);
      }
    }
    for (int64_t id : block_ids) {
      // The increment stands first in the condition, so that ids not taken are counted too. From
      // position 38 with `first` at 40, a block of 20 loses its first two ids and gives the other
      // 18.
      if (position++ >= first && static_cast<int64_t>(ids.size()) < kHistoryPage) ids.push_back(id);
    }
  }
  return ids;
}

}  // namespace

// The page's ids are cut from the summary blocks before anything is joined; the rows of those
// jobs alone are then read by the history's statement.
std::expected<json::Value, std::string> load_history(Storage& storage, int64_t offset) {
  int64_t first = offset > 0 ? offset : int64_t{0};
  SummaryNotice& notice = storage.summary_notice;
  return with_connection(storage, [&](Connection& db) -> std::expected<json::Value, std::string> {
    (void)fit_cache_to_summaries(db);
    // A block found damaged is read from the rows, and the page cut again, a few times; other
    // summaries that cannot be read leave the page to the statement over every job.
    for (int attempt = 0; attempt < 4; ++attempt) {
      // Blocks, ids and rows are read in one transaction, so that a job written in between by
      // another connection cannot shift the page.
      auto page = in_transaction(db, [&]() -> std::expected<std::optional<json::Value>, std::string> {
        VELMORA_RETURN_IF_ERROR(storage.verified_checks.begin_read(db));
        VELMORA_TRY(auto view, read_summary_view(db, notice.damaged_blocks()));
        // An empty result, not an error: the loop ends and the scan answers.
        if (!view) return std::nullopt;
        if (view->unsealed) notice.note_work();
        VELMORA_TRY(auto ids, page_ids(db, *view, first, storage.verified_checks));
        // The ids travel as one JSON array, such as [130,129], so one parameter serves a page of
        // any length; an empty page sends [] and gets no rows. IN keeps no order, so the statement
        // sorts again.
        std::string list = "[";
        for (int64_t id : ids) list += (list.size() > 1 ? "," : "") + std::to_string(id);
        list += "]";
        VELMORA_TRY(
            auto statement,
            prepare_bound(
                db,
                std::string(kHistoryColumns) +
                    "WHERE j.id IN (SELECT value FROM json_each(?1)) GROUP BY j.id ORDER BY j.id DESC",
                std::string_view(list)));
        VELMORA_TRY(auto rows, collect_rows(statement, read_history_row));
        return std::optional<json::Value>(std::move(rows));
      });
      if (page && *page) return std::move(**page);
      if (!page) {
        if (auto damaged = damaged_block_of(page.error())) {
          notice.note_damaged_block(*damaged);
          continue;
        }
        if (page.error() == kDamagedSummaryTable) notice.note_damaged_tables();
      }
      // Reached without a view or on an error other than a damaged block. That error is not
      // returned: the scan gives the answer or fails with its own.
      break;
    }
    return history_by_scan(db, first);
  });
}

std::expected<json::Value, std::string> load_job_report(Storage& storage, int64_t job_id) {
  return with_connection(storage, [&](Connection& db) -> std::expected<json::Value, std::string> {
    VELMORA_TRY(
        auto job,
        prepare_bound(db,
                      "SELECT pipeline,title,notes,status,error,worker_pid,finished_at FROM jobs WHERE id=?1",
                      job_id));
    VELMORA_TRY(auto found, job.step());
    // An unknown job is an error, not an empty report.
    if (!found) return std::unexpected(std::string(kQueryReturnedNoRows));
    RowReader r(job);
    Members m;
    m.emplace_back("jobId", job_id);
    r.text(m, "title", 1);
    r.text(m, "notes", 2);
    r.text(m, "status", 3);
    r.text(m, "error", 4);
    r.integer(m, "workerPid", 5);
    r.text(m, "finishedAt", 6);
    VELMORA_TRY(auto pipeline_column, job.column_text(0));
    if (!r.ok()) return r.finish(std::move(m));
    // Copied because the column text points into the row, and it is parsed only after the files
    // have been read.
    std::string pipeline_text(pipeline_column);
    VELMORA_TRY(
        auto files,
        prepare_bound(db, "SELECT original,result,status FROM files WHERE job_id=?1 ORDER BY path", job_id));
    VELMORA_TRY(auto rows, collect_rows(files, read_report_file_row));
    // Here a pipeline that is not JSON fails the whole report, whereas a history row shows it as
    // null.
    VELMORA_TRY(auto pipeline, json::parse_value(pipeline_text));
    m.emplace_back("pipeline", std::move(pipeline));
    m.emplace_back("files", std::move(rows));
    return json::Value(json::Object::from_members(std::move(m)));
  });
}

std::expected<json::Value, std::string> list_watch_jobs(Storage& storage, std::string_view watch_id) {
  return with_connection(storage, [&](Connection& db) -> std::expected<json::Value, std::string> {
    // Jobs without a watchId extract as NULL, which equals nothing, so they drop out. json_extract
    // raises an error on text that is not JSON, so one such pipeline can fail the listing.
    VELMORA_TRY(auto statement,
                prepare_bound(db,
                              "SELECT id,created_at,status,error FROM jobs WHERE "
                              "json_extract(pipeline,'$.runtime.watchId')=?1 ORDER BY id DESC LIMIT 50",
                              watch_id));
    return collect_rows(statement, read_watch_job_row);
  });
}

}  // namespace velmora::storage
