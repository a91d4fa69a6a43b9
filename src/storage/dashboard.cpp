#include "src/storage/dashboard.h"

#include <algorithm>

#include "core/base/status_macros.h"
#include "src/storage/history.h"
#include "src/storage/job_summaries.h"
#include "src/storage/messages.h"
#include "src/storage/path_search.h"

namespace velmora::storage {
namespace {

// 13 lines joined by line feeds, 1474 bytes.
constexpr char kDashboardQuery[] =
    "SELECT j.id,j.created_at,j.status,j.pipeline,j.title,j.notes,j.finished_at,\n"
    "          count(f.path),coalesce(sum(f.status='done'),0),coalesce(sum(f.status='error'),0),\n"
    "          coalesce(sum(json_extract(f.original,'$.size')),0),\n"
    "          coalesce(sum(CASE WHEN f.status='done' THEN json_extract(f.result,'$.size') ELSE 0 END),0),\n"
    "          coalesce(sum(CASE WHEN f.status='done' THEN "
    "json_extract(f.original,'$.size')-json_extract(f.result,'$.size') ELSE 0 END),0),\n"
    "          coalesce(min(CASE WHEN f.result IS NOT NULL AND json_extract(f.result,'$.output') IS NOT NULL "
    "THEN "
    "json_object('path',json_extract(f.result,'$.output'),'name',json_extract(f.original,'$.name'),'width',"
    "json_extract(f.original,'$.width'),'height',json_extract(f.original,'$.height')) ELSE f.original "
    "END),'null'),\n"
    "          max(0,coalesce((julianday(nullif(j.finished_at,''))-julianday(j.created_at))*86400,0))\n"
    "          FROM jobs j LEFT JOIN files f ON f.job_id=j.id\n"
    "          WHERE (?1='' OR j.title LIKE ?2 OR j.notes LIKE ?2 OR j.pipeline LIKE ?2 OR EXISTS(SELECT 1 "
    "FROM "
    "files sf WHERE sf.job_id=j.id AND sf.path LIKE ?2))\n"
    "          AND (?3=0 OR julianday(j.created_at)>=julianday('now')-?3)\n"
    "          AND (?4='' OR coalesce(nullif(json_extract(j.pipeline,'$.presetName'),''),"
    "json_extract(j.pipeline,'$.format'),'')=?4)\n"
    "          AND (?5='' OR j.status=?5 OR (?5='errors' AND EXISTS(SELECT 1 FROM files ef WHERE "
    "ef.job_id=j.id "
    "AND ef.status='error')))\n"
    "          GROUP BY j.id ORDER BY j.id DESC";
static_assert(sizeof(kDashboardQuery) - 1 == 1474);

constexpr char kPresetsQuery[] =
    "SELECT DISTINCT "
    "coalesce(nullif(json_extract(pipeline,'$.presetName'),''),json_extract(pipeline,'$.format'),'') "
    "FROM jobs ORDER BY 1";

// The columns of one dashboard row after the strict reads; texts point into the row.
struct SummaryColumns {
  int64_t id, total, done, errors, input_size, output_size, saved;
  std::string_view created_at, status, pipeline, title, notes, finished_at, thumbnail;
  double duration;
};

// Every column is read and checked on every row, in or out of the page, so a bad row fails
// the query wherever it stands; only the page's rows are turned into JSON objects.
std::expected<SummaryColumns, std::string> read_columns(const Statement& row) {
  SummaryColumns c;
  VELMORA_TRY(c.id, row.column_int64(0));
  VELMORA_TRY(c.created_at, row.column_text(1));
  VELMORA_TRY(c.status, row.column_text(2));
  VELMORA_TRY(c.pipeline, row.column_text(3));
  VELMORA_TRY(c.title, row.column_text(4));
  VELMORA_TRY(c.notes, row.column_text(5));
  VELMORA_TRY(c.finished_at, row.column_text(6));
  VELMORA_TRY(c.total, row.column_int64(7));
  VELMORA_TRY(c.done, row.column_int64(8));
  VELMORA_TRY(c.errors, row.column_int64(9));
  VELMORA_TRY(c.input_size, row.column_int64(10));
  VELMORA_TRY(c.output_size, row.column_int64(11));
  VELMORA_TRY(c.saved, row.column_int64(12));
  VELMORA_TRY(c.thumbnail, row.column_text(13));
  VELMORA_TRY(c.duration, row.column_number(14));
  return c;
}

json::Value job_summary(const SummaryColumns& c) {
  std::vector<json::Object::Member> m;
  m.reserve(15);
  m.emplace_back("createdAt", c.created_at);
  m.emplace_back("done", c.done);
  m.emplace_back("duration", c.duration);
  m.emplace_back("errors", c.errors);
  m.emplace_back("finishedAt", c.finished_at);
  m.emplace_back("id", c.id);
  m.emplace_back("inputSize", c.input_size);
  m.emplace_back("notes", c.notes);
  m.emplace_back("outputSize", c.output_size);
  m.emplace_back("pipeline", parse_or_null(c.pipeline));
  m.emplace_back("saved", c.saved);
  m.emplace_back("status", c.status);
  m.emplace_back("thumbnail", parse_or_null(c.thumbnail));
  m.emplace_back("title", c.title);
  m.emplace_back("total", c.total);
  return json::Value(json::Object::from_members(std::move(m)));
}

// The page's filters after clamping.
struct Filters {
  std::string_view search;
  std::string pattern;
  int64_t days, first, page_size;
  std::string_view preset, status;
};

Filters clamp_filters(std::string_view search, int64_t days, std::string_view preset, std::string_view status,
                      int64_t offset, int64_t limit) {
  return {search,
          "%" + std::string(search) + "%",
          std::clamp<int64_t>(days, 0, 36500),
          std::max<int64_t>(offset, 0),
          std::clamp<int64_t>(limit, 1, 100),
          preset,
          status};
}

struct Totals {
  int64_t matching = 0, processed = 0, errors = 0, saved = 0;
  double duration = 0.0;
};

std::expected<json::Array, std::string> preset_labels(const Connection& db, const char* sql) {
  VELMORA_TRY(auto statement, prepare_bound(db, sql));
  VELMORA_TRY(auto labels, read_rows(statement, read_preset_name));
  return json::Array(labels.begin(), labels.end());
}

json::Value dashboard_page(json::Array items, json::Array presets, const Totals& t) {
  json::Value success_rate;
  if (t.processed + t.errors > 0) {
    success_rate = static_cast<double>(t.processed) / static_cast<double>(t.processed + t.errors) * 100.0;
  }
  json::Object stats = json::Object::from_members({{"duration", t.duration},
                                                   {"errors", t.errors},
                                                   {"processed", t.processed},
                                                   {"saved", t.saved},
                                                   {"successRate", std::move(success_rate)}});
  return json::Value(json::Object::from_members({{"items", std::move(items)},
                                                 {"presets", std::move(presets)},
                                                 {"stats", std::move(stats)},
                                                 {"total", t.matching}}));
}

// The page from the trigger-kept summaries: the page's job ids are chosen first, and only
// those jobs are joined with their files (for the thumbnail).
constexpr char kBadRows[] = "SELECT coalesce(sum(bad),0) FROM history_totals";

// Without text or age filters the totals come from the grouped sums.
constexpr char kGroupTotals[] =
    "SELECT coalesce(sum(jobs),0),coalesce(sum(done),0),coalesce(sum(errors),0),coalesce(sum(saved),0),"
    "coalesce(sum(duration+duration_c),0.0) FROM history_totals WHERE (?1='' OR preset=?1) AND "
    "(?2='' OR status=?2 OR (?2='errors' AND has_errors))";
constexpr char kGroupPage[] =
    "SELECT job_id FROM job_stats WHERE (?1='' OR preset=?1) AND "
    "(?2='' OR status=?2 OR (?2='errors' AND errors>0)) ORDER BY job_id DESC LIMIT ?3 OFFSET ?4";

// With them, every matching job's summary is read, newest first, and summed here in that order.
// An age limit walks the jobs of its period in job_stats_period, which holds every column the
// text filter reads, so that only the matching jobs read their summary row; the text filter
// reads the job's title and notes, its pipeline only when some pipeline text matches, and the
// file paths as matching_jobs_sql says.
constexpr char kSummaryColumns[] = "SELECT s.job_id,s.done,s.errors,s.saved,s.duration FROM job_stats s ";
constexpr char kJobFilters[] =
    "AND (?4='' OR s.preset=?4) AND (?5='' OR s.status=?5 OR (?5='errors' AND s.errors>0)) ";
// Empty notes are passed over without LIKE: the only searches that match the empty text are
// runs of %, and those match every title already.
constexpr char kJobTexts[] = "AND (?1='' OR s.title LIKE ?2 OR (s.notes<>'' AND s.notes LIKE ?2) OR ";
constexpr char kJobPipeline[] = "s.pipeline_id IN (SELECT id FROM pipeline_texts WHERE text LIKE ?2) OR ";
constexpr char kPipelinesMatch[] = "SELECT EXISTS(SELECT 1 FROM pipeline_texts WHERE text LIKE ?1)";
// The file path test over the files themselves.
constexpr char kFilePathLike[] =
    "EXISTS(SELECT 1 FROM files sf WHERE sf.job_id=s.job_id AND sf.path LIKE ?2)";
// The paths of the path texts row `p` matched with ?6, the search in lower case, and in the
// files wherever the path texts cannot tell.
constexpr char kPathTextsMatch[] =
    "coalesce(path_texts_match(p.paths,?6),EXISTS(SELECT 1 FROM files sf WHERE sf.job_id=p.job_id AND "
    "sf.path LIKE ?2))";

// Whether file paths are matched in the path texts (except for jobs whose are loose).
bool uses_path_texts(const Filters& f) {
  return !f.search.empty() && path_texts_can_match(f.search);
}

// The totals statement of scan_matching. Without a preset or status filter every job of the
// period whose texts do not match needs its paths, so the path texts of the period are read in
// one pass, in their order, and the jobs they find are added to the others; with one, only the
// jobs it keeps look up their own.
// `pipelines` tells whether some pipeline text matches the search.
std::string matching_jobs_sql(const Filters& f, bool pipelines) {
  std::string in_period = f.days == 0 ? "?3=0 " : "s.jd>=julianday('now')-?3 ";
  std::string jobs = kSummaryColumns + std::string(f.days == 0 ? "" : "INDEXED BY job_stats_period ") +
                     "WHERE " + in_period + kJobFilters + kJobTexts + (pipelines ? kJobPipeline : "");
  if (!uses_path_texts(f)) {
    return jobs + kFilePathLike + ") ORDER BY s.job_id DESC";
  }
  if (!f.preset.empty() || !f.status.empty()) {
    return jobs + "(CASE WHEN s.loose_paths>0 THEN " + kFilePathLike +
           " ELSE EXISTS(SELECT 1 FROM path_texts p WHERE p.jd=coalesce(s.jd," + kNoJobTime +
           ") AND p.job_id=s.job_id AND " + kPathTextsMatch + ") END)) ORDER BY s.job_id DESC";
  }
  return jobs + "(s.loose_paths>0 AND " + kFilePathLike + ")) UNION " + kSummaryColumns +
         "WHERE s.job_id IN (SELECT p.job_id FROM path_texts p WHERE " +
         (f.days == 0 ? "" : "p.jd>=julianday('now')-?3 AND ") + kPathTextsMatch + ") AND " + in_period +
         "AND s.loose_paths=0 " + kJobFilters + "ORDER BY 1 DESC";
}

// The dashboard row of each job named in the JSON array ?1, in the columns of kDashboardQuery.
constexpr char kPageRows[] =
    "SELECT j.id,j.created_at,j.status,j.pipeline,j.title,j.notes,j.finished_at,"
    "s.total,s.done,s.errors,s.input_size,s.output_size,s.saved,"
    "(SELECT coalesce(min(CASE WHEN f.result IS NOT NULL AND json_extract(f.result,'$.output') IS NOT NULL "
    "THEN json_object('path',json_extract(f.result,'$.output'),'name',json_extract(f.original,'$.name'),"
    "'width',json_extract(f.original,'$.width'),'height',json_extract(f.original,'$.height')) ELSE "
    "f.original "
    "END),'null') FROM files f WHERE f.job_id=j.id),s.duration "
    "FROM job_stats s JOIN jobs j ON j.id=s.job_id WHERE s.job_id IN (SELECT value FROM json_each(?1)) "
    "ORDER BY s.job_id DESC";

constexpr char kSummaryPresets[] = "SELECT DISTINCT preset FROM history_totals ORDER BY 1";

std::expected<int64_t, std::string> read_int(Statement& statement, int column) {
  VELMORA_TRY(auto more, statement.step());
  if (!more) return std::unexpected(std::string(kQueryReturnedNoRows));
  return statement.column_int64(column);
}

std::expected<std::vector<int64_t>, std::string> read_ids(Statement& statement) {
  return read_rows(statement, [](const Statement& row) { return row.column_int64(0); });
}

std::expected<json::Array, std::string> page_rows(const Connection& db, const std::vector<int64_t>& ids) {
  json::Array items;
  if (ids.empty()) return items;
  std::string list = "[";
  for (int64_t id : ids) list += (list.size() > 1 ? "," : "") + std::to_string(id);
  list += "]";
  VELMORA_TRY(auto statement, prepare_bound(db, kPageRows, std::string_view(list)));
  for (;;) {
    VELMORA_TRY(auto more, statement.step());
    if (!more) return items;
    VELMORA_TRY(auto columns, read_columns(statement));
    items.push_back(job_summary(columns));
  }
}

std::expected<Totals, std::string> group_totals(const Connection& db, const Filters& f) {
  VELMORA_TRY(auto statement, prepare_bound(db, kGroupTotals, f.preset, f.status));
  VELMORA_RETURN_IF_ERROR(statement.step());
  Totals t;
  auto read = [&](int64_t& target, int column) -> std::expected<void, std::string> {
    VELMORA_TRY(target, statement.column_int64(column));
    return {};
  };
  for (auto [target, column] :
       {std::pair{&t.matching, 0}, {&t.processed, 1}, {&t.errors, 2}, {&t.saved, 3}}) {
    VELMORA_RETURN_IF_ERROR(read(*target, column));
  }
  VELMORA_TRY(t.duration, statement.column_number(4));
  return t;
}

// Totals and page ids of the jobs matching the text or age filter, summed in page order.
std::expected<std::vector<int64_t>, std::string> scan_matching(const Connection& db, const Filters& f,
                                                               Totals& t) {
  bool pipelines = false;
  if (!f.search.empty()) {
    VELMORA_TRY(auto statement, prepare_bound(db, kPipelinesMatch, std::string_view(f.pattern)));
    VELMORA_TRY(auto found, read_int(statement, 0));
    pipelines = found != 0;
  }
  std::string sql = matching_jobs_sql(f, pipelines);
  VELMORA_TRY(
      auto statement,
      uses_path_texts(f)
          ? prepare_bound(db, sql, f.search, std::string_view(f.pattern), f.days, f.preset, f.status,
                          std::string_view(ascii_lowercase(f.search)))
          : prepare_bound(db, sql, f.search, std::string_view(f.pattern), f.days, f.preset, f.status));
  std::vector<int64_t> ids;
  for (;;) {
    VELMORA_TRY(auto more, statement.step());
    if (!more) return ids;
    int64_t values[4];
    for (int column = 0; column < 4; ++column) {
      VELMORA_TRY(values[column], statement.column_int64(column));
    }
    VELMORA_TRY(auto duration, statement.column_number(4));
    if (t.matching >= f.first && static_cast<int64_t>(ids.size()) < f.page_size) ids.push_back(values[0]);
    t.processed += values[1];
    t.errors += values[2];
    t.saved += values[3];
    t.duration += duration;
    ++t.matching;
  }
}

std::expected<json::Value, std::string> dashboard_from_summaries(const Connection& db, const Filters& f) {
  Totals totals;
  std::vector<int64_t> ids;
  if (f.search.empty() && f.days == 0) {
    VELMORA_TRY(totals, group_totals(db, f));
    if (f.first < totals.matching) {
      VELMORA_TRY(auto statement, prepare_bound(db, kGroupPage, f.preset, f.status, f.page_size, f.first));
      VELMORA_TRY(ids, read_ids(statement));
    }
  } else {
    VELMORA_TRY(ids, scan_matching(db, f, totals));
  }
  VELMORA_TRY(auto items, page_rows(db, ids));
  VELMORA_TRY(auto presets, preset_labels(db, kSummaryPresets));
  return dashboard_page(std::move(items), std::move(presets), totals);
}

std::expected<json::Value, std::string> dashboard_by_scan(const Connection& db, const Filters& f) {
  VELMORA_TRY(auto statement, prepare_bound(db, kDashboardQuery, f.search, std::string_view(f.pattern),
                                            f.days, f.preset, f.status));
  json::Array items;
  Totals t;
  for (;;) {
    VELMORA_TRY(auto more, statement.step());
    if (!more) break;
    VELMORA_TRY(auto columns, read_columns(statement));
    if (t.matching >= f.first && static_cast<int64_t>(items.size()) < f.page_size) {
      items.push_back(job_summary(columns));
    }
    t.processed += columns.done;
    t.errors += columns.errors;
    t.saved += columns.saved;
    t.duration += columns.duration;
    ++t.matching;
  }
  VELMORA_TRY(auto presets, preset_labels(db, kPresetsQuery));
  return dashboard_page(std::move(items), std::move(presets), t);
}

}  // namespace

std::expected<std::string, std::string> read_preset_name(const Statement& row) {
  VELMORA_TRY(auto text, row.column_text(0));
  return std::string(text);
}

std::expected<json::Value, std::string> query_history_dashboard(Storage& storage, std::string_view search,
                                                                int64_t days, std::string_view preset,
                                                                std::string_view status, int64_t offset,
                                                                int64_t limit) {
  if (search.size() > kMaxDashboardSearch) return std::unexpected(std::string(kSearchTooLong));
  return with_connection(storage, [&](Connection& db) -> std::expected<json::Value, std::string> {
    Filters filters = clamp_filters(search, days, preset, status, offset, limit);
    // A text the JSON functions cannot read makes the dashboard fail; only reading the rows
    // themselves fails the way it always has.
    VELMORA_TRY(auto statement, prepare_bound(db, kBadRows));
    VELMORA_TRY(auto bad, read_int(statement, 0));
    if (bad > 0) return dashboard_by_scan(db, filters);
    return dashboard_from_summaries(db, filters);
  });
}

std::expected<json::Value, std::string> query_history_dashboard_by_scan(Storage& storage,
                                                                        std::string_view search, int64_t days,
                                                                        std::string_view preset,
                                                                        std::string_view status,
                                                                        int64_t offset, int64_t limit) {
  if (search.size() > kMaxDashboardSearch) return std::unexpected(std::string(kSearchTooLong));
  return with_connection(storage, [&](Connection& db) {
    return dashboard_by_scan(db, clamp_filters(search, days, preset, status, offset, limit));
  });
}

}  // namespace velmora::storage
