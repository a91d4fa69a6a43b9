#include "src/storage/dashboard.h"

#include <algorithm>

#include "src/storage/history.h"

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

#define VELMORA_READ(target, expr)                                \
  do {                                                            \
    auto read_ = (expr);                                          \
    if (!read_) return std::unexpected(std::move(read_.error())); \
    target = *read_;                                              \
  } while (0)

// Every column is read and checked on every row, in or out of the page, so a bad row fails
// the query wherever it stands; only the page's rows are turned into JSON objects.
std::expected<SummaryColumns, std::string> read_columns(const Statement& row) {
  SummaryColumns c;
  VELMORA_READ(c.id, row.column_int64(0));
  VELMORA_READ(c.created_at, row.column_text(1));
  VELMORA_READ(c.status, row.column_text(2));
  VELMORA_READ(c.pipeline, row.column_text(3));
  VELMORA_READ(c.title, row.column_text(4));
  VELMORA_READ(c.notes, row.column_text(5));
  VELMORA_READ(c.finished_at, row.column_text(6));
  VELMORA_READ(c.total, row.column_int64(7));
  VELMORA_READ(c.done, row.column_int64(8));
  VELMORA_READ(c.errors, row.column_int64(9));
  VELMORA_READ(c.input_size, row.column_int64(10));
  VELMORA_READ(c.output_size, row.column_int64(11));
  VELMORA_READ(c.saved, row.column_int64(12));
  VELMORA_READ(c.thumbnail, row.column_text(13));
  VELMORA_READ(c.duration, row.column_number(14));
  return c;
}

#undef VELMORA_READ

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

}  // namespace

std::expected<std::string, std::string> read_preset_name(const Statement& row) {
  auto text = row.column_text(0);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::string(*text);
}

std::expected<json::Value, std::string> query_history_dashboard(Storage& storage, std::string_view search,
                                                                int64_t days, std::string_view preset,
                                                                std::string_view status, int64_t offset,
                                                                int64_t limit) {
  if (search.size() > kMaxDashboardSearch) return std::unexpected("Search is too long");
  return with_connection(storage, [&](Connection& db) -> std::expected<json::Value, std::string> {
    std::string pattern = "%" + std::string(search) + "%";
    int64_t clamped_days = std::clamp<int64_t>(days, 0, 36500);
    int64_t first = std::max<int64_t>(offset, 0);
    int64_t page_size = std::clamp<int64_t>(limit, 1, 100);
    auto statement =
        prepare_bound(db, kDashboardQuery, search, std::string_view(pattern), clamped_days, preset, status);
    if (!statement) return std::unexpected(std::move(statement.error()));

    json::Array items;
    int64_t matching = 0, processed = 0, errors = 0, saved = 0;
    double duration = 0.0;
    for (;;) {
      auto more = statement->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto columns = read_columns(*statement);
      if (!columns) return std::unexpected(std::move(columns.error()));
      if (matching >= first && static_cast<int64_t>(items.size()) < page_size) {
        items.push_back(job_summary(*columns));
      }
      processed += columns->done;
      errors += columns->errors;
      saved += columns->saved;
      duration += columns->duration;
      ++matching;
    }

    auto presets_statement = prepare_bound(db, kPresetsQuery);
    if (!presets_statement) return std::unexpected(std::move(presets_statement.error()));
    auto labels = read_rows(*presets_statement, read_preset_name);
    if (!labels) return std::unexpected(std::move(labels.error()));
    json::Array presets(labels->begin(), labels->end());

    json::Value success_rate;
    if (processed + errors > 0) {
      success_rate = static_cast<double>(processed) / static_cast<double>(processed + errors) * 100.0;
    }
    json::Object stats = json::Object::from_members({{"duration", duration},
                                                     {"errors", errors},
                                                     {"processed", processed},
                                                     {"saved", saved},
                                                     {"successRate", std::move(success_rate)}});
    return json::Value(json::Object::from_members({{"items", std::move(items)},
                                                   {"presets", std::move(presets)},
                                                   {"stats", std::move(stats)},
                                                   {"total", matching}}));
  });
}

}  // namespace velmora::storage
