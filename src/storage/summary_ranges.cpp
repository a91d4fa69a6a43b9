#include "src/storage/summary_ranges.h"

#include <cmath>
#include <map>

#include "core/base/status_macros.h"
#include "core/json/utf8.h"
#include "src/storage/dashboard_row.h"
#include "src/storage/like_search.h"
#include "src/storage/summary_statements.h"

namespace velmora::storage {
namespace {

// The range statement: the dashboard's columns of each job, its preset label (15) and time
// (16). Without the thumbnail, which no block keeps, it adds the number of files whose texts
// may not give one (17): texts of another type, or a result that is not JSON.
constexpr auto kFullRange = join_texts(kSummaryCounts, kSummaryThumbnail, kSummaryDuration, "          ,",
                                       kPresetLabel, ",julianday(j.created_at)\n", kSummaryJoin,
                                       "          WHERE j.id BETWEEN ?1 AND ?2\n", kSummaryGroupOrder);
constexpr auto kRangeWithoutThumbnails = join_texts(
    kSummaryCounts, "          'null',\n", kSummaryDuration, "          ,", kPresetLabel,
    ",julianday(j.created_at),coalesce(sum(typeof(f.original)<>'text' OR (f.result IS NOT NULL AND "
    "(typeof(f.result)<>'text' OR NOT json_valid(f.result)))),0)\n",
    kSummaryJoin, "          WHERE j.id BETWEEN ?1 AND ?2\n", kSummaryGroupOrder);

// With `thumbnails` false, nothing when some file's thumbnail might fail the dashboard's
// statement where the others do not: the range is then read again with them.
std::expected<std::optional<RangeJobs>, std::string> range_jobs(const Connection& db, StatementCache& sql,
                                                                Range range, bool thumbnails) {
  VELMORA_TRY(auto* statement, sql.get(thumbnails ? kFullRange.data() : kRangeWithoutThumbnails.data(),
                                       range.first, range.last));
  std::vector<RangeJob> jobs;
  for (;;) {
    auto more = statement->step();
    if (!more) {
      // A value the statement cannot compute; anything else (a busy or full file) is an error.
      if ((sqlite3_extended_errcode(db.get()) & 0xff) == SQLITE_ERROR) return RangeJobs();
      return std::unexpected(more.error());
    }
    if (!*more) return RangeJobs(std::move(jobs));
    if (!thumbnails &&
        (statement->column_type(17) != SQLITE_INTEGER || sqlite3_column_int64(statement->get(), 17) != 0)) {
      return std::nullopt;
    }
    auto columns = read_summary_columns(*statement);
    auto label = statement->column_text(15);
    int jd_type = statement->column_type(16);
    if (!columns || !label || (jd_type != SQLITE_NULL && jd_type != SQLITE_FLOAT)) return RangeJobs();
    RangeJob r;
    SummaryJob& job = r.job;
    job.id = columns->id;
    job.jd = jd_type == SQLITE_NULL ? std::nan("") : sqlite3_column_double(statement->get(), 16);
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

// Whether a stored text gives the thumbnail as it is: valid UTF-8 without an escape that
// json_extract could turn into bytes that are not.
bool plain_text(const Statement& row, int index) {
  if (row.column_type(index) == SQLITE_NULL) return true;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row.get(), index));
  std::string_view text(bytes == nullptr ? "" : bytes,
                        static_cast<size_t>(sqlite3_column_bytes(row.get(), index)));
  return json::is_valid_utf8(text) && text.find("\\u") == std::string_view::npos;
}

// The paths of the jobs' files join their texts; a path the texts cannot hold makes its job
// loose. Files that belong to no job of the range are passed over. False when the texts of some
// file may not give its thumbnail as they are.
std::expected<bool, std::string> add_paths(StatementCache& sql, Range range, std::vector<RangeJob>& jobs) {
  std::map<int64_t, SummaryJob*> by_id;
  for (auto& r : jobs) by_id[r.job.id] = &r.job;
  VELMORA_TRY(auto* statement,
              sql.get("SELECT job_id,path,original,result FROM files WHERE job_id BETWEEN ?1 AND ?2 "
                      "ORDER BY job_id DESC,path DESC",
                      range.first, range.last));
  bool plain = true;
  for (;;) {
    VELMORA_TRY(auto more, statement->step());
    if (!more) return plain;
    if (statement->column_type(0) != SQLITE_INTEGER) continue;
    auto job = by_id.find(sqlite3_column_int64(statement->get(), 0));
    if (job == by_id.end()) continue;
    plain = plain && plain_text(*statement, 2) && plain_text(*statement, 3);
    if (statement->column_type(1) != SQLITE_TEXT) {
      job->second->loose = true;
      continue;
    }
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement->get(), 1));
    std::string_view path(bytes == nullptr ? "" : bytes,
                          static_cast<size_t>(sqlite3_column_bytes(statement->get(), 1)));
    if (!can_keep_text(path)) {
      job->second->loose = true;
      continue;
    }
    job->second->paths.push_back(ascii_lowercase(path));
  }
}

}  // namespace

std::expected<RangeJobs, std::string> read_range(const Connection& db, StatementCache& sql, Range range) {
  // Most ranges are read without thumbnails, their texts checked; the others with them.
  VELMORA_TRY(auto quick, range_jobs(db, sql, range, false));
  if (quick && *quick) {
    VELMORA_TRY(auto plain, add_paths(sql, range, **quick));
    if (plain) {
      sql.reset_all();
      return std::move(*quick);
    }
  }
  if (quick && !*quick) return RangeJobs();
  VELMORA_TRY(auto full, range_jobs(db, sql, range, true));
  if (full && *full) {
    VELMORA_RETURN_IF_ERROR(add_paths(sql, range, **full));
  }
  sql.reset_all();
  return full ? std::move(*full) : RangeJobs();
}

}  // namespace velmora::storage
