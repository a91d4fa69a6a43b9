// The history dashboard and load_history on histories of 100,000 and 1,000,000 jobs with 10
// files each, side by side: "before" runs the statements that aggregate every file row (kept
// here and in the dashboard's fallback), "after" the operations as they are. Each statement's
// EXPLAIN QUERY PLAN is printed first. Also timed: create_job of 5,000 files, the history writes
// of a 5,000-file job (create_job, two results per file, finish_job), and the first opening of
// an older 100,000-job file.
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

#include "core/json/parse.h"
#include "src/storage/dashboard.h"
#include "src/storage/history.h"
#include "src/storage/job_summaries.h"
#include "src/storage/jobs.h"
#include "src/storage/sqlite.h"
#include "src/storage/storage.h"

namespace velmora::storage {
namespace {

constexpr int kFilesPerJob = 10;

std::string sized(const char* variable, const char* fallback, int jobs) {
  const char* env = std::getenv(variable);
  std::string path = env != nullptr ? env : fallback;
  return jobs == 100'000 ? path : path + "-1m";
}
std::string bench_path(int jobs) {
  return sized("VELMORA_BENCH_DB", "/tmp/velmora-storage-bench.sqlite3", jobs);
}
std::string older_path(int jobs) {
  return sized("VELMORA_BENCH_OLDER", "/tmp/velmora-storage-bench-older.sqlite3", jobs);
}

void remove_database(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

// A history file as the program wrote it before any summaries: the schema and the later columns.
constexpr char kOlderSchema[] =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE settings(key TEXT PRIMARY KEY,value TEXT NOT NULL);"
    "CREATE TABLE jobs(id INTEGER PRIMARY KEY,created_at TEXT NOT NULL DEFAULT "
    "(strftime('%Y-%m-%dT%H:%M:%fZ','now')),status TEXT NOT NULL,pipeline TEXT NOT NULL,"
    "title TEXT NOT NULL DEFAULT '',notes TEXT NOT NULL DEFAULT '',error TEXT NOT NULL DEFAULT '',"
    "finished_at TEXT NOT NULL DEFAULT '',worker_pid INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE files(job_id INTEGER NOT NULL REFERENCES jobs(id),path TEXT NOT NULL,"
    "original TEXT NOT NULL,result TEXT,status TEXT NOT NULL,PRIMARY KEY(job_id,path));"
    "PRAGMA user_version=2;";

// A pipeline document of the size the page writes: every field, sorted keys, compact.
std::string pipeline_text(int job) {
  static const char* kPresets[] = {"Web optimized", "Archive", "", "Social", "Thumbnails"};
  static const char* kFormats[] = {"webp", "jpeg", "png", "tiff"};
  std::string preset = kPresets[job % 5];
  std::string format = kFormats[job % 4];
  return R"({"aiMarker":false,"aiMarkerPath":"","aiOpacity":0.8,"aiScale":0.1,"aiX":0.95,"aiY":0.95,)"
         R"("allowUpscale":false,"brightness":0,"contrast":1.0,"convert":true,"crop":false,"cropRatio":0.0,)"
         R"("cropX":0.5,"cropY":0.5,"deleteOriginal":false,"exposure":0.0,"filename":"{name}_{operation}",)"
         R"("flipHorizontal":false,"flipVertical":false,"format":")" +
         format +
         R"(","gamma":1.0,"interpolation":"lanczos3","losslessOptimize":false,"maxHeight":2160,)"
         R"("maxWidth":3840,"operationOrder":["crop","flip","color","resize","rotate","sharpen",)"
         R"("watermark","marker"],"output":"/home/user/Pictures/Velmora/out-)" +
         std::to_string(job % 97) + R"(","outputFormats":[],"overwrite":false,"presetName":")" + preset +
         R"(","quality":82,"resize":true,"resizeFit":"contain","rotation":0,"runtime":{"collision":"suffix",)"
         R"("copyTimestamps":true,"counterOffset":0,"cpuLimit":75,"cpuThreads":0,"createDirectories":true,)"
         R"("inputRoot":"","memoryMb":2048,"metadata":"basic","notificationPolicy":"all","preserveColorProfile":true,)"
         R"("preserveFolders":true,"preserveOrientation":true,"priority":"normal","processingMode":"auto",)"
         R"("retries":1,"stopOnError":false,"watchId":""},"saturation":1.0,"sharpen":0.0,"sharpenThreshold":0,)"
         R"("stripMetadata":true,"targetBytes":0,"watermarkOpacity":0.5,"watermarkPath":"","watermarkScale":0.2,)"
         R"("watermarkX":0.5,"watermarkY":0.5,"workers":0})";
}

// One prepared statement run once per row with new parameters.
class Inserter {
 public:
  Inserter(Connection& db, const char* sql) { sqlite3_prepare_v2(db.get(), sql, -1, &stmt_, nullptr); }
  ~Inserter() { sqlite3_finalize(stmt_); }
  Inserter& text(int index, const std::string& value) {
    sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Inserter& integer(int index, int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  void run() {
    if (sqlite3_step(stmt_) != SQLITE_DONE) std::fprintf(stderr, "insert failed\n");
    sqlite3_reset(stmt_);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Every 1000th job's photos are in a folder of a session, every 100th job has notes.
void generate(const std::string& path, int jobs) {
  remove_database(path);
  auto db = open_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value();
  if (auto made = db.exec(kOlderSchema); !made) std::fprintf(stderr, "%s\n", made.error().c_str());
  (void)db.exec("BEGIN");
  {
    Inserter job(db,
                 "INSERT INTO jobs(id,created_at,status,pipeline,title,notes,finished_at,worker_pid) "
                 "VALUES(?1,strftime('%Y-%m-%dT%H:%M:%fZ','now','-'||(?1/100)||' hours'),?2,?3,?4,?6,"
                 "strftime('%Y-%m-%dT%H:%M:%fZ','now','-'||(?1/100)||' hours','+42 seconds'),?5)");
    Inserter file(db, "INSERT INTO files(job_id,path,original,result,status) VALUES(?1,?2,?3,?4,?5)");
    for (int id = 1; id <= jobs; ++id) {
      job.integer(1, id)
          .text(2, id % 50 == 0 ? "error" : "completed")
          .text(3, pipeline_text(id))
          .text(4, "Batch " + std::to_string(id))
          .integer(5, id + 1000)
          .text(6, id % 100 == 7 ? "Sesja zdjęciowa u Kowalskich, " + std::to_string(id) : "")
          .run();
      std::string folder = id % 1000 == 421 ? "/home/user/Pictures/sesja_0421/" : "/home/user/Pictures/2024/";
      for (int f = 0; f < kFilesPerJob; ++f) {
        std::string name = "IMG_" + std::to_string(static_cast<int64_t>(id) * 10 + f) + ".jpg";
        std::string source = folder + name;
        std::string output = "/home/user/Pictures/Velmora/out/" + name.substr(0, name.size() - 4) + ".webp";
        uint64_t size = 1'000'000 + (static_cast<uint64_t>(id) * 7919 + f * 104729) % 4'000'000;
        std::string original = R"({"height":3000,"name":")" + name + R"(","path":")" + source +
                               R"(","size":)" + std::to_string(size) + R"(,"width":4000})";
        bool failed = (id + f) % 97 == 0;
        std::string result = R"({"path":")" + source + R"(","output":)" +
                             (failed ? "null" : "\"" + output + "\"") + R"(,"size":)" +
                             std::to_string(failed ? 0 : size / 4) + R"(,"error":)" +
                             (failed ? "\"Unsupported image\"" : "null") + R"(,"outputs":[)" +
                             (failed ? "" : "\"" + output + "\"") + "]}";
        file.integer(1, id)
            .text(2, source)
            .text(3, original)
            .text(4, result)
            .text(5, failed ? "error" : "done")
            .run();
      }
    }
  }
  if (auto done = db.exec("COMMIT"); !done)
    std::fprintf(stderr, "generation failed: %s\n", done.error().c_str());
  (void)db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

void copy_database(const std::string& from, const std::string& to) {
  remove_database(to);
  std::filesystem::copy_file(from, to);
}

using Seconds = std::chrono::duration<double>;

std::shared_ptr<Storage> bench_storage(int jobs) {
  static std::map<int, std::shared_ptr<Storage>> opened;
  auto& storage = opened[jobs];
  if (storage) return storage;
  std::string older = older_path(jobs), path = bench_path(jobs);
  if (!std::filesystem::exists(older)) {
    auto start = std::chrono::steady_clock::now();
    generate(older, jobs);
    std::printf("generated %d jobs in %.1f s\n", jobs,
                Seconds(std::chrono::steady_clock::now() - start).count());
  }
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
