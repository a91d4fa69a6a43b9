#pragma once
// The dashboard's statement over jobs and files, in the pieces from which it and the statements
// that compute its values for some jobs only (sealing a summary block, the jobs no block covers,
// the rows of a page) are put together, so that all of them compute exactly the same values.

#include <algorithm>
#include <array>
#include <cstddef>

namespace velmora::storage {

// The texts joined at compile time, as one NUL-terminated array.
template <size_t... N>
constexpr auto join_texts(const char (&... parts)[N]) {
  std::array<char, (N + ...) - sizeof...(N) + 1> out{};
  size_t at = 0;
  ((std::copy_n(parts, N - 1, out.begin() + static_cast<std::ptrdiff_t>(at)), at += N - 1), ...);
  return out;
}

// The 15 columns of a job's dashboard row: 0 to 12, the thumbnail (13), the duration (14).
inline constexpr char kSummaryCounts[] =
    "SELECT j.id,j.created_at,j.status,j.pipeline,j.title,j.notes,j.finished_at,\n"
    "          count(f.path),coalesce(sum(f.status='done'),0),coalesce(sum(f.status='error'),0),\n"
    "          coalesce(sum(json_extract(f.original,'$.size')),0),\n"
    "          coalesce(sum(CASE WHEN f.status='done' THEN json_extract(f.result,'$.size') ELSE 0 END),0),\n"
    "          coalesce(sum(CASE WHEN f.status='done' THEN "
    "json_extract(f.original,'$.size')-json_extract(f.result,'$.size') ELSE 0 END),0),\n";
inline constexpr char kSummaryThumbnail[] =
    "          coalesce(min(CASE WHEN f.result IS NOT NULL AND json_extract(f.result,'$.output') IS NOT NULL "
    "THEN "
    "json_object('path',json_extract(f.result,'$.output'),'name',json_extract(f.original,'$.name'),'width',"
    "json_extract(f.original,'$.width'),'height',json_extract(f.original,'$.height')) ELSE f.original "
    "END),'null'),\n";
inline constexpr char kSummaryDuration[] =
    "          max(0,coalesce((julianday(nullif(j.finished_at,''))-julianday(j.created_at))*86400,0))\n";
inline constexpr auto kSummaryColumns = join_texts(kSummaryCounts, kSummaryThumbnail, kSummaryDuration);
inline constexpr char kSummaryJoin[] = "          FROM jobs j LEFT JOIN files f ON f.job_id=j.id\n";
inline constexpr char kSummaryTextFilter[] =
    "          WHERE (?1='' OR j.title LIKE ?2 OR j.notes LIKE ?2 OR j.pipeline LIKE ?2 OR EXISTS(SELECT 1 "
    "FROM "
    "files sf WHERE sf.job_id=j.id AND sf.path LIKE ?2))\n";
inline constexpr char kSummaryAgeFilter[] =
    "          AND (?3=0 OR julianday(j.created_at)>=julianday('now')-?3)\n";
inline constexpr char kSummaryPresetStatusFilter[] =
    "          AND (?4='' OR coalesce(nullif(json_extract(j.pipeline,'$.presetName'),''),"
    "json_extract(j.pipeline,'$.format'),'')=?4)\n"
    "          AND (?5='' OR j.status=?5 OR (?5='errors' AND EXISTS(SELECT 1 FROM files ef WHERE "
    "ef.job_id=j.id "
    "AND ef.status='error')))\n";
inline constexpr char kSummaryGroupOrder[] = "          GROUP BY j.id ORDER BY j.id DESC";

// 13 lines joined by line feeds, 1474 bytes.
inline constexpr auto kDashboardQuery =
    join_texts(kSummaryCounts, kSummaryThumbnail, kSummaryDuration, kSummaryJoin, kSummaryTextFilter,
               kSummaryAgeFilter, kSummaryPresetStatusFilter, kSummaryGroupOrder);
static_assert(kDashboardQuery.size() - 1 == 1474);

// The same with the age limit as a time (?6, julianday('now') minus the days, taken once) in
// place of 'now', so that one limit holds for every statement of a call.
inline constexpr char kSummaryAgeFilterAt[] = "          AND (?3=0 OR julianday(j.created_at)>=?6)\n";

// The preset label of a job, as the dashboard filters and lists it.
inline constexpr char kPresetLabel[] =
    "coalesce(nullif(json_extract(j.pipeline,'$.presetName'),''),json_extract(j.pipeline,'$.format'),'')";

}  // namespace velmora::storage
