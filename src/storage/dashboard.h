#pragma once
// The history dashboard: one filtered page of jobs with sizes, thumbnail and duration, the
// number of matching jobs, totals over all of them and every preset label of the history.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "src/storage/sqlite.h"
#include "src/storage/storage.h"

namespace velmora::storage {

inline constexpr size_t kMaxDashboardSearch = 512;

// `search` (at most 512 bytes) is a LIKE pattern part; `days` is clamped to 0..36500,
// `offset` to at least 0 and `limit` to 1..100.
std::expected<json::Value, std::string> query_history_dashboard(Storage& storage, std::string_view search,
                                                                int64_t days, std::string_view preset,
                                                                std::string_view status, int64_t offset,
                                                                int64_t limit);

// The answer from the summary blocks and the rows of the jobs they do not cover, or nothing
// where that cannot give it (no summaries in the file, or values they could not read); the
// dashboard then reads every row. For the tests and the benchmark, which need to know which.
std::expected<std::optional<json::Value>, std::string> query_history_dashboard_from_summaries(
    Storage& storage, std::string_view search, int64_t days, std::string_view preset, std::string_view status,
    int64_t offset, int64_t limit);

// The same answer from one pass over every job joined with its files; the dashboard's own
// way when the summaries cannot answer, and the reference for its tests.
std::expected<json::Value, std::string> query_history_dashboard_by_scan(Storage& storage,
                                                                        std::string_view search, int64_t days,
                                                                        std::string_view preset,
                                                                        std::string_view status,
                                                                        int64_t offset, int64_t limit);

// Row reader of the presets statement.
std::expected<std::string, std::string> read_preset_name(const Statement& row);

}  // namespace velmora::storage
