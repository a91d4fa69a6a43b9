/*
 * Fills a SQLite file with an invented job history in an older table layout, and hands out its
 * path and copies of it. ensure_older_history asks older_path for the name and generates only when
 * nothing is there; generation clears leftovers, creates the tables, inserts each job and then its
 * files in one transaction, and checkpoints the log into the main file. That last step lets
 * copy_database copy the main file alone. Row contents follow from job and file numbers by
 * remainders, so two runs differ only in their timestamps.
 */
#include "bench/storage/older_history.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "src/storage/sqlite.h"

namespace velmora::storage {
namespace {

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

}  // namespace

// Preset, format and output folder depend on the job number alone: job 8 gets "Social" (8 % 5 =
// 3), "webp" (8 % 4 = 0) and out-8. Preset and format together repeat every 20 jobs, and each
// fifth job, such as job 2, has an empty preset name.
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

namespace {

// One prepared statement run once per row with new parameters.
class Inserter {
 public:
  Inserter(Connection& db, const char* sql) { sqlite3_prepare_v2(db.get(), sql, -1, &stmt_, nullptr); }
  ~Inserter() { sqlite3_finalize(stmt_); }
  Inserter& text(int index, const std::string& value) {
    // The length is in bytes, not characters, which matters for the notes with Polish letters.
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the value need not outlive
    // it.
    sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Inserter& integer(int index, int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  void run() {
    if (sqlite3_step(stmt_) != SQLITE_DONE) std::fprintf(stderr, "insert failed\n");
    // A statement that has been stepped must be reset before it takes new parameters. The reset
    // keeps the old bindings, so a row that left one out would repeat the previous row's value.
    sqlite3_reset(stmt_);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Every 1000th job's photos are in a folder of a session, every 100th job has notes.
void generate_older_history(const std::string& path, int jobs) {
  remove_database(path);
  auto db = open_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value();
  // The schema runs before BEGIN because SQLite cannot switch the journal mode to WAL inside a
  // transaction.
  if (auto made = db.exec(kOlderSchema); !made) std::fprintf(stderr, "%s\n", made.error().c_str());
  (void)db.exec("BEGIN");
  {
    // ?1/100 is an integer division, so job 250 is dated 2 hours back and job 100,000 is dated
    // 1,000 hours back: higher ids are older. The parentheses are needed because || binds tighter
    // than /. Both dates use the same 'now' within one step, so a job ends 42 seconds after it was
    // created.
    Inserter job(db,
                 "INSERT INTO jobs(id,created_at,status,pipeline,title,notes,finished_at,worker_pid) "
                 "VALUES(?1,strftime('%Y-%m-%dT%H:%M:%fZ','now','-'||(?1/100)||' hours'),?2,?3,?4,?6,"
                 "strftime('%Y-%m-%dT%H:%M:%fZ','now','-'||(?1/100)||' hours','+42 seconds'),?5)");
    Inserter file(db, "INSERT INTO files(job_id,path,original,result,status) VALUES(?1,?2,?3,?4,?5)");
    for (int id = 1; id <= jobs; ++id) {
      // The job goes in before its files, whose job_id refers to it. Its status is set apart from
      // theirs: job 100 is an "error" with ten done files, while job 97 is "completed" although
      // its first file failed.
      job.integer(1, id)
          .text(2, id % 50 == 0 ? "error" : "completed")
          .text(3, pipeline_text(id))
          .text(4, "Batch " + std::to_string(id))
          .integer(5, id + 1000)
          .text(6, id % 100 == 7 ? "Sesja zdjęciowa u Kowalskich, " + std::to_string(id) : "")
          .run();
      // storage_bench.cpp searches for this folder name and for a word of the notes, so changing
      // either text changes what those cases match.
      std::string folder = id % 1000 == 421 ? "/home/user/Pictures/sesja_0421/" : "/home/user/Pictures/2024/";
      for (int f = 0; f < kFilesPerJob; ++f) {
        // Job 1234 and file 5 give IMG_12345.jpg. Names stay unique only while a job has at most
        // 10 files: an eleventh file of job 1 would be IMG_20, the first of job 2.
        std::string name = "IMG_" + std::to_string(static_cast<int64_t>(id) * 10 + f) + ".jpg";
        std::string source = folder + name;
        std::string output = "/home/user/Pictures/Velmora/out/" + name.substr(0, name.size() - 4) + ".webp";
        // Sizes run from 1,000,000 to 4,999,999 bytes: job 1, file 0 gets 1,007,919, and its
        // result is a quarter of that, 251,979.
        uint64_t size = 1'000'000 + (static_cast<uint64_t>(id) * 7919 + f * 104729) % 4'000'000;
        std::string original = R"({"height":3000,"name":")" + name + R"(","path":")" + source +
                               R"(","size":)" + std::to_string(size) + R"(,"width":4000})";
        // A job's ten files give ten consecutive sums, so at most one of them fails: in job 88 it
        // is file 9, since 88 + 9 = 97.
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
  // Both statements are finalized by now, as their block has ended. The checkpoint after the
  // commit moves the rows from the -wal file into the main file, the only one copy_database
  // copies.
  if (auto done = db.exec("COMMIT"); !done)
    std::fprintf(stderr, "generation failed: %s\n", done.error().c_str());
  (void)db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace

// A variable that is set but empty still counts as set. The suffix follows the extension
// (.sqlite3-1m), and all sizes other than 100,000 share that one name.
std::string sized_path(const char* variable, const char* fallback, int jobs) {
  const char* env = std::getenv(variable);
  std::string path = env != nullptr ? env : fallback;
  return jobs == 100'000 ? path : path + "-1m";
}

std::string older_path(int jobs) {
  return sized_path("VELMORA_BENCH_OLDER", "/tmp/velmora-storage-bench-older.sqlite3", jobs);
}

bool ensure_older_history(int jobs) {
  std::string path = older_path(jobs);
  // Only the file's existence is checked, not its contents or job count. After a change to the
  // generator, the old file has to be deleted for the change to show.
  if (std::filesystem::exists(path)) return false;
  auto start = std::chrono::steady_clock::now();
  generate_older_history(path, jobs);
  std::printf("generated %d jobs in %.1f s\n", jobs,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return true;
}

void remove_database(const std::string& path) {
  // The empty suffix stands for the database itself. Removing a file that does not exist is no
  // error, so this also works when there is nothing to delete.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

void copy_database(const std::string& from, const std::string& to) {
  // copy_file throws if the target exists, and a -wal file left from an earlier database must not
  // end up beside the new copy.
  remove_database(to);
  std::filesystem::copy_file(from, to);
}

}  // namespace velmora::storage
