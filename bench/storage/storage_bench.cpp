// The history dashboard and load_history on histories of 100,000 and 1,000,000 jobs with 10
// files each, side by side: "before" runs the statements that aggregate every file row (kept
// here and in the dashboard's fallback), "after" the operations as they are. Each statement's
// EXPLAIN QUERY PLAN is printed first. Also timed: create_job of 5,000 files, the history writes
// of a 5,000-file job (create_job, two results per file, finish_job), and the first opening of
// an older 100,000-job file. The "after_other_write" cases time the searches right after another
// connection wrote to the file, which makes the summaries' checks be computed again.
//
// The older files (written as files from before any summaries, with the schema's statements
// alone) are generated once at $VELMORA_BENCH_OLDER (default
// /tmp/velmora-storage-bench-older.sqlite3, and the same name with "-1m" appended), so that two
// builds share them; each build copies them to $VELMORA_BENCH_DB (default
// /tmp/velmora-storage-bench.sqlite3, and "-1m") and opens the copy, which migrates it, once.
// VELMORA_BENCH_SKIP_1M=1 leaves the large one out. With VELMORA_BENCH_PAGES=<file> it only
// writes every "after" page as JSON to that file, one line per case and size, so that two builds
// can be compared on the same history. Before timing it checks that before and after give the
// same pages on the smaller history, and fails if not.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/storage/older_history.h"
#include "core/json/parse.h"
#include "src/storage/dashboard.h"
#include "src/storage/history.h"
#include "src/storage/job_summaries.h"
#include "src/storage/jobs.h"
#include "src/storage/sqlite.h"
#include "src/storage/storage.h"

namespace velmora::storage {
namespace {

std::string bench_path(int jobs) {
  return sized_path("VELMORA_BENCH_DB", "/tmp/velmora-storage-bench.sqlite3", jobs);
}

using Seconds = std::chrono::duration<double>;

std::shared_ptr<Storage> bench_storage(int jobs) {
  static std::map<int, std::shared_ptr<Storage>> opened;
  auto& storage = opened[jobs];
  if (storage) return storage;
  std::string older = older_path(jobs), path = bench_path(jobs);
  ensure_older_history(jobs);
  bool fresh = !std::filesystem::exists(path);
  if (fresh) copy_database(older, path);
  auto start = std::chrono::steady_clock::now();
  storage = open_storage(path, false).value();
  auto open_end = std::chrono::steady_clock::now();
  // What the window's upkeep does in the background after start-up, at once.
  int blocks = 0;
  for (;;) {
    auto more = seal_job_summaries(*storage);
    if (!more) {
      std::fprintf(stderr, "sealing failed: %s\n", more.error().c_str());
      std::exit(1);
    }
    if (!*more) break;
    ++blocks;
  }
  if (fresh) {
    std::printf("first opening of the older %d-job history: %.2f s; then %d blocks sealed in %.1f s\n", jobs,
                Seconds(open_end - start).count(), blocks,
                Seconds(std::chrono::steady_clock::now() - open_end).count());
  }
  std::fflush(stdout);
  return storage;
}

// The history page as it was: one statement over every file row before the page is cut.
constexpr char kBeforeHistory[] =
    "SELECT "
    "j.id,j.created_at,j.status,j.pipeline,count(f.path),sum(f.status='done'),sum(f.status='error'),"
    "j.title,j.notes,j.error,j.worker_pid,j.finished_at FROM jobs j LEFT JOIN files f ON f.job_id=j.id "
    "GROUP BY j.id ORDER BY j.id DESC LIMIT 50 OFFSET ?1";

std::expected<json::Value, std::string> load_history_before(Storage& storage, int64_t offset) {
  return with_connection(storage, [&](Connection& db) -> std::expected<json::Value, std::string> {
    auto statement = prepare_bound(db, kBeforeHistory, offset);
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto rows = read_rows(*statement, read_history_row);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return json::Value(json::Array(std::move(*rows)));
  });
}

using Query = std::function<std::expected<json::Value, std::string>(Storage&)>;

struct Case {
  const char* name;
  Query before, after;
};

std::vector<Case> cases() {
  auto dashboard = [](auto query, std::string search, int64_t days, std::string preset, std::string status,
                      int64_t offset, int64_t limit) -> Query {
    return [=](Storage& storage) { return query(storage, search, days, preset, status, offset, limit); };
  };
  auto history = [](auto load, int64_t offset) -> Query {
    return [=](Storage& storage) { return load(storage, offset); };
  };
  std::vector<Case> list;
  // The summaries alone: a page they cannot give counts as a difference.
  auto from_summaries = [](Storage& storage, std::string_view search, int64_t days, std::string_view preset,
                           std::string_view status, int64_t offset,
                           int64_t limit) -> std::expected<json::Value, std::string> {
    auto page = query_history_dashboard_from_summaries(storage, search, days, preset, status, offset, limit);
    if (!page) return std::unexpected(page.error());
    if (!*page) return std::unexpected(std::string("the summaries did not answer"));
    return std::move(**page);
  };
  auto add_dashboard = [&](const char* name, std::string search, int64_t days, std::string preset,
                           std::string status, int64_t offset, int64_t limit) {
    list.push_back({name,
                    dashboard(query_history_dashboard_by_scan, search, days, preset, status, offset, limit),
                    dashboard(from_summaries, search, days, preset, status, offset, limit)});
  };
  add_dashboard("dashboard_first_page", "", 0, "", "", 0, 25);
  add_dashboard("dashboard_page_2000", "", 0, "", "", 50'000, 25);
  add_dashboard("dashboard_search", "IMG_12345", 30, "", "", 0, 25);
  add_dashboard("dashboard_preset_errors", "", 0, "Archive", "errors", 40, 25);
  add_dashboard("dashboard_no_match", "", 0, "nothing", "", 0, 25);
  add_dashboard("dashboard_last_7_days", "", 7, "", "", 0, 25);
  // Searches of the whole history: a folder, a word of the notes, a file name, one that every
  // job matches, one that none does, and one with both wildcards.
  add_dashboard("search_all_folder", "sesja_0421", 0, "", "", 0, 25);
  add_dashboard("search_all_notes", "kowalskich", 0, "", "", 0, 25);
  add_dashboard("search_all_name", "IMG_12345", 0, "", "", 0, 25);
  add_dashboard("search_all_every_job", ".jpg", 0, "", "", 100, 25);
  add_dashboard("search_all_no_job", "brak", 0, "", "", 0, 25);
  add_dashboard("search_all_wildcards", "sesja_04%/img_4", 0, "", "", 0, 25);
  list.push_back({"load_history_0", history(load_history_before, 0), history(load_history, 0)});
  list.push_back({"load_history_50000", history(load_history_before, 50'000), history(load_history, 50'000)});
  return list;
}

// Every statement the query prepares, with its parameters as bound, then its plan.
// A statement run many times with other parameters (one per block) is shown once, with the
// number of runs.
struct Traced {
  std::vector<std::string> statements;                 // expanded, in the order first run
  std::map<std::string, std::pair<size_t, int>> runs;  // statement text: its entry and its runs
};

void print_plans(Storage& storage, const char* label, const Query& query) {
  Traced traced;
  auto trace = [](unsigned, void* context, void* statement, void* text) -> int {
    if (std::string_view(static_cast<const char*>(text)).starts_with("--")) return 0;  // a trigger
    auto& t = *static_cast<Traced*>(context);
    auto* stmt = static_cast<sqlite3_stmt*>(statement);
    auto [it, fresh] = t.runs.try_emplace(sqlite3_sql(stmt), t.statements.size(), 0);
    ++it->second.second;
    if (!fresh) return 0;
    char* expanded = sqlite3_expanded_sql(stmt);
    t.statements.push_back(expanded != nullptr ? expanded : "");
    sqlite3_free(expanded);
    return 0;
  };
  sqlite3* db = storage.connection.get();
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, trace, &traced);
  (void)query(storage);
  sqlite3_trace_v2(db, 0, nullptr, nullptr);
  std::printf("== %s\n", label);
  std::vector<int> run_counts(traced.statements.size());
  for (const auto& [text, entry] : traced.runs) run_counts[entry.first] = entry.second;
  for (size_t n = 0; n < traced.statements.size(); ++n) {
    const std::string& sql = traced.statements[n];
    if (run_counts[n] > 1) std::printf("  (run %d times)\n", run_counts[n]);
    std::printf("  %s\n", sql.size() > 400 ? (sql.substr(0, 400) + " …").c_str() : sql.c_str());
    sqlite3_stmt* plan = nullptr;
    std::string explain = "EXPLAIN QUERY PLAN " + sql;
    if (sqlite3_prepare_v2(db, explain.c_str(), -1, &plan, nullptr) != SQLITE_OK) continue;
    std::map<int, int> depth;
    while (sqlite3_step(plan) == SQLITE_ROW) {
      int id = sqlite3_column_int(plan, 0), parent = sqlite3_column_int(plan, 1);
      depth[id] = depth.contains(parent) ? depth[parent] + 1 : 1;
      std::printf("  %*s%s\n", 2 * depth[id], "",
                  reinterpret_cast<const char*>(sqlite3_column_text(plan, 3)));
    }
    sqlite3_finalize(plan);
  }
}

// A page as JSON text, or its error.
std::string page_text(const std::expected<json::Value, std::string>& page) {
  return page ? json::to_text(*page) : "error: " + page.error();
}

// One line per case and size: its name, then the page or the error.
int write_pages(const char* file, const std::vector<Case>& list, const std::vector<int>& sizes) {
  std::FILE* out = std::fopen(file, "w");
  if (out == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", file);
    return 1;
  }
  for (int jobs : sizes) {
    for (const auto& c : list) {
      std::fprintf(out, "%s/%d %s\n", c.name, jobs, page_text(c.after(*bench_storage(jobs))).c_str());
    }
  }
  return std::fclose(out) == 0 ? 0 : 1;
}

// Each call follows a commit of another connection (not timed).
void run_query_after_other_write(benchmark::State& state, int jobs, const Query& query) {
  auto storage = bench_storage(jobs);
  auto other = open_connection(bench_path(jobs), SQLITE_OPEN_READWRITE);
  if (!other) {
    state.SkipWithError(other.error().c_str());
    return;
  }
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto written = execute(*other, "INSERT OR REPLACE INTO settings VALUES('storage_bench_write',?1)",
                           std::to_string(n++));
    state.ResumeTiming();
    if (!written) state.SkipWithError(written.error().c_str());
    auto page = query(*storage);
    if (!page) state.SkipWithError(page.error().c_str());
    benchmark::DoNotOptimize(page);
  }
  (void)execute(*other, "DELETE FROM settings WHERE key='storage_bench_write'");
}

void run_query(benchmark::State& state, int jobs, const Query& query) {
  auto storage = bench_storage(jobs);
  for (auto _ : state) {
    auto page = query(*storage);
    if (!page) state.SkipWithError(page.error().c_str());
    benchmark::DoNotOptimize(page);
  }
}

// A fresh history in its own temporary folder, for the write benchmarks.
struct ScratchHistory {
  ScratchHistory() {
    folder = std::filesystem::temp_directory_path() / ("velmora-storage-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    storage = open_storage((folder / "v.sqlite3").string(), false).value();
  }
  ~ScratchHistory() {
    storage.reset();
    std::filesystem::remove_all(folder);
  }
  std::filesystem::path folder;
  std::shared_ptr<Storage> storage;
};

// Paths that do not exist, so that probing each costs one failed status call.
std::vector<std::string> job_paths(int job, int files) {
  std::vector<std::string> paths;
  for (int f = 0; f < files; ++f) {
    paths.push_back("/nonexistent/bench/job-" + std::to_string(job) + "/IMG_" + std::to_string(f) + ".jpg");
  }
  return paths;
}

json::Value bench_pipeline() {
  return json::parse_value(pipeline_text(1)).value();
}

void create_job_5000(benchmark::State& state) {
  ScratchHistory history;
  int job = 0;
  json::Value pipeline = bench_pipeline();
  for (auto _ : state) {
    state.PauseTiming();
    auto paths = job_paths(job++, 5000);
    state.ResumeTiming();
    auto id = create_job(*history.storage, paths, pipeline, {});
    if (!id) state.SkipWithError(id.error().c_str());
  }
}

// What the command-line mode writes for one job: the job, two results per file, the finish.
void job_writes_5000(benchmark::State& state) {
  ScratchHistory history;
  int job = 0;
  json::Value pipeline = bench_pipeline();
  for (auto _ : state) {
    state.PauseTiming();
    auto paths = job_paths(job++, 5000);
    state.ResumeTiming();
    auto id = create_job(*history.storage, paths, pipeline, {});
    if (!id) {
      state.SkipWithError(id.error().c_str());
      break;
    }
    for (const auto& path : paths) {
      (void)record_file_result(*history.storage, *id, {.path = path});
      (void)record_file_result(*history.storage, *id, {.path = path, .output = path + ".webp", .size = 1000});
    }
    (void)finish_job(*history.storage, *id, "completed");
  }
}

void first_opening(benchmark::State& state, int jobs) {
  std::string copy = bench_path(jobs) + "-first-opening";
  bench_storage(jobs);  // the older file exists
  for (auto _ : state) {
    state.PauseTiming();
    copy_database(older_path(jobs), copy);
    state.ResumeTiming();
    auto storage = open_storage(copy, false);
    if (!storage) state.SkipWithError(storage.error().c_str());
  }
  remove_database(copy);
}

}  // namespace
}  // namespace velmora::storage

int main(int argc, char** argv) {
  using namespace velmora::storage;
  benchmark::Initialize(&argc, argv);
  std::vector<int> sizes = {100'000};
  const char* skip = std::getenv("VELMORA_BENCH_SKIP_1M");
  if (skip == nullptr || std::string_view(skip) != "1") sizes.push_back(1'000'000);
  auto list = cases();
  for (int jobs : sizes) bench_storage(jobs);
  if (const char* pages = std::getenv("VELMORA_BENCH_PAGES")) return write_pages(pages, list, sizes);
  for (const auto& c : list) {
    print_plans(*bench_storage(100'000), (std::string(c.name) + " before").c_str(), c.before);
    print_plans(*bench_storage(100'000), (std::string(c.name) + " after").c_str(), c.after);
  }
  // The operations must give the very pages the statements over every file row give.
  int differing = 0;
  for (const auto& c : list) {
    bool same = page_text(c.before(*bench_storage(100'000))) == page_text(c.after(*bench_storage(100'000)));
    std::printf("== %s on 100000 jobs: %s\n", c.name,
                same ? "before and after give the same page" : "PAGES DIFFER");
    differing += same ? 0 : 1;
  }
  std::fflush(stdout);
  if (differing != 0) return 1;
  // The statements over every file row run on the smaller history only: one call on the
  // larger takes tens of seconds.
  for (const auto& c : list) {
    for (int jobs : sizes) {
      if (jobs == 100'000) {
        benchmark::RegisterBenchmark((std::string(c.name) + "/before/" + std::to_string(jobs)).c_str(),
                                     [=](benchmark::State& state) { run_query(state, jobs, c.before); })
            ->Unit(benchmark::kMillisecond);
      }
      benchmark::RegisterBenchmark((std::string(c.name) + "/after/" + std::to_string(jobs)).c_str(),
                                   [=](benchmark::State& state) { run_query(state, jobs, c.after); })
          ->Unit(benchmark::kMillisecond);
      std::string_view name(c.name);
      if (name.starts_with("search_all") || name == "dashboard_search") {
        benchmark::RegisterBenchmark(
            (std::string(c.name) + "/after_other_write/" + std::to_string(jobs)).c_str(),
            [=](benchmark::State& state) { run_query_after_other_write(state, jobs, c.after); })
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  benchmark::RegisterBenchmark("create_job_5000", create_job_5000)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("job_writes_5000", job_writes_5000)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("first_opening/100000",
                               [](benchmark::State& state) { first_opening(state, 100'000); })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
