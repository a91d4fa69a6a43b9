// The history dashboard and load_history on a database of 100,000 jobs with 10 files each.
// The database is generated once (about 1 GB) at $VELMORA_BENCH_DB, default
// /tmp/velmora-storage-bench.sqlite3, and reused by later runs.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "src/storage/dashboard.h"
#include "src/storage/history.h"
#include "src/storage/storage.h"

namespace velmora::storage {
namespace {

constexpr int kJobs = 100'000;
constexpr int kFilesPerJob = 10;

std::string bench_path() {
  const char* env = std::getenv("VELMORA_BENCH_DB");
  return env != nullptr ? env : "/tmp/velmora-storage-bench.sqlite3";
}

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

void generate(const std::string& path) {
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  auto storage = open_storage(path, false).value();
  Connection& db = storage->connection;
  (void)db.exec("BEGIN");
  for (int job = 1; job <= kJobs; ++job) {
    const char* status = job % 50 == 0 ? "error" : "completed";
    (void)execute(db,
                  "INSERT INTO jobs(id,created_at,status,pipeline,title,notes,finished_at,worker_pid) "
                  "VALUES(?1,strftime('%Y-%m-%dT%H:%M:%fZ','now','-'||(?1/100)||' hours'),?2,?3,?4,'',"
                  "strftime('%Y-%m-%dT%H:%M:%fZ','now','-'||(?1/100)||' hours','+42 seconds'),?5)",
                  job, status, pipeline_text(job), "Batch " + std::to_string(job), job + 1000);
    for (int f = 0; f < kFilesPerJob; ++f) {
      std::string name = "IMG_" + std::to_string(job * 10 + f) + ".jpg";
      std::string source = "/home/user/Pictures/2024/" + name;
      std::string output = "/home/user/Pictures/Velmora/out/" + name.substr(0, name.size() - 4) + ".webp";
      uint64_t size = 1'000'000 + (job * 7919 + f * 104729) % 4'000'000;
      std::string original = R"({"height":3000,"name":")" + name + R"(","path":")" + source + R"(","size":)" +
                             std::to_string(size) + R"(,"width":4000})";
      bool failed = (job + f) % 97 == 0;
      std::string result = R"({"path":")" + source + R"(","output":)" +
                           (failed ? "null" : "\"" + output + "\"") + R"(,"size":)" +
                           std::to_string(failed ? 0 : size / 4) + R"(,"error":)" +
                           (failed ? "\"Unsupported image\"" : "null") + R"(,"outputs":[)" +
                           (failed ? "" : "\"" + output + "\"") + "]}";
      (void)execute(db, "INSERT INTO files(job_id,path,original,result,status) VALUES(?1,?2,?3,?4,?5)", job,
                    source, original, result, failed ? "error" : "done");
    }
  }
  if (auto done = db.exec("COMMIT"); !done)
    std::fprintf(stderr, "generation failed: %s\n", done.error().c_str());
}

std::shared_ptr<Storage> bench_storage() {
  static std::shared_ptr<Storage> storage = [] {
    std::string path = bench_path();
    if (!std::filesystem::exists(path)) generate(path);
    return open_storage(path, false).value();
  }();
  return storage;
}

void BM_DashboardFirstPage(benchmark::State& state) {
  auto storage = bench_storage();
  for (auto _ : state) {
    auto page = query_history_dashboard(*storage, "", 0, "", "", 0, 25);
    if (!page) state.SkipWithError(page.error().c_str());
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_DashboardFirstPage)->Unit(benchmark::kMillisecond);

void BM_DashboardSearch(benchmark::State& state) {
  auto storage = bench_storage();
  for (auto _ : state) {
    auto page = query_history_dashboard(*storage, "IMG_12345", 30, "", "", 0, 25);
    if (!page) state.SkipWithError(page.error().c_str());
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_DashboardSearch)->Unit(benchmark::kMillisecond);

void BM_DashboardPresetAndErrors(benchmark::State& state) {
  auto storage = bench_storage();
  for (auto _ : state) {
    auto page = query_history_dashboard(*storage, "", 0, "Archive", "errors", 40, 25);
    if (!page) state.SkipWithError(page.error().c_str());
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_DashboardPresetAndErrors)->Unit(benchmark::kMillisecond);

void BM_LoadHistory(benchmark::State& state) {
  auto storage = bench_storage();
  int64_t offset = state.range(0);
  for (auto _ : state) {
    auto rows = load_history(*storage, offset);
    if (!rows) state.SkipWithError(rows.error().c_str());
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_LoadHistory)->Arg(0)->Arg(50'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::storage

BENCHMARK_MAIN();
