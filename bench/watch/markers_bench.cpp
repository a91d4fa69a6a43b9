// What one new file costs the host of a watch folder that holds many files and whose seen markers
// remember many more that have left it: host CPU (every thread of this process; the worker is a
// child and not counted), the time from the file's last write to the job's "completed" status,
// the bytes the history database wrote to its write-ahead log, and the host's memory.
//
//   markers_bench [--files 100000] [--past 500000] [--rounds 6] [--dir $TMPDIR/velmora-markers-bench]
//                 [--reuse 1]
//
// The folder and the database with the markers as an older version stored them are made by a
// child process first, so that what it took does not count; with --reuse 1 the folder and
// database a run left are used again as they are (the markers moved and those of files gone
// dropped). The first round is shown apart: it is where markers of files gone are dropped. Each
// round removes one old file and adds one new one, so the folder keeps its size.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json/value.h"
#include "src/storage/settings.h"
#include "src/watch/scan.h"
#include "src/watch/watch_folder.h"
#include "src/watch/watch_loop.h"

#ifndef VELMORA_PROGRAM
#error "VELMORA_PROGRAM names the program whose worker runs the jobs"
#endif

namespace velmora::watch {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A 2 × 2 RGB PNG.
constexpr unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xfd, 0xd4, 0x9a,
    0x73, 0x00, 0x00, 0x00, 0x13, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x10, 0x50, 0x30, 0x00,
    0x22, 0x06, 0x87, 0x80, 0x04, 0x20, 0x02, 0x00, 0x0d, 0xfe, 0x02, 0xa1, 0x22, 0x35, 0x9b, 0x73,
    0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

struct Options {
  int files = 100'000;
  int past = 500'000;
  int rounds = 6;
  std::string dir = (fs::temp_directory_path() / "velmora-markers-bench").string();
  bool reuse = false;
};

void write_png(const std::string& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, kPng, sizeof kPng) != static_cast<ssize_t>(sizeof kPng)) {
    std::perror(path.c_str());
    std::exit(1);
  }
  ::close(fd);
}

std::string old_name(const Options& o, int i) {
  return o.dir + "/in/old-" + std::to_string(i) + ".png";
}

WatchFolder bench_folder(const Options& o) {
  WatchFolder f;
  f.id = "bench";
  f.folder = o.dir + "/in";
  f.enabled = true;
  f.stabilityDelay = 1;
  f.pipeline.format = "png";
  f.pipeline.output = o.dir + "/out";
  return f;
}

// The folder, its list, and markers of every file in it and of `past` files gone, in the settings
// value an older version kept them in.
void prepare(const Options& o) {
  fs::remove_all(o.dir);
  fs::create_directories(o.dir + "/in");
  fs::create_directories(o.dir + "/out");
  for (int i = 0; i < o.files; ++i) write_png(old_name(o, i));
  // The markers of the files now there are those a scan gives; the past ones look alike.
  FolderSnapshot markers = scan_watch_folder(o.dir + "/in", false);
  for (int i = 0; i < o.past; ++i)
    markers[o.dir + "/in/gone-" + std::to_string(i) + ".jpg"] = "12345:1700000000000000000";
  auto db = storage::open_storage(o.dir + "/v.sqlite3", false);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().c_str());
    std::exit(1);
  }
  (void)storage::put_setting(**db, "preferences",
                             json::Value(json::Object::from_members({{"automationEnabled", true}})));
  (void)storage::put_setting(**db, kWatchFoldersKey, watch_folders_to_value({bench_folder(o)}));
  auto stored = storage::put_setting(**db, seen_marker_key("bench"), seen_markers_to_value(markers));
  if (!stored) {
    std::fprintf(stderr, "%s\n", stored.error().c_str());
    std::exit(1);
  }
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A line of /proc/self/status in MiB ("VmRSS", "VmHWM").
double status_mib(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name)) return std::stod(line.substr(std::strlen(name) + 1)) / 1024.0;
  }
  return 0;
}

void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Pages written to the write-ahead log by the connection, in bytes (a frame is a page and 24 bytes).
double wal_bytes(storage::Storage& db) {
  int current = 0;
  int high = 0;
  sqlite3_db_status(db.connection.get(), SQLITE_DBSTATUS_CACHE_WRITE, &current, &high, 0);
  return static_cast<double>(current) * (4096 + 24);
}

// The "completed" or "error" statuses seen so far.
class Ends {
 public:
  EventSink sink() {
    return [this](std::string_view name, std::string_view payload) {
      if (name != "watch-status" || payload.find("processing") != std::string_view::npos) return;
      std::lock_guard lock(mutex_);
      ++ends_;
      last_ = std::string(payload);
      cv_.notify_all();
    };
  }
  bool wait_beyond(int seen, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return ends_ > seen; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return ends_;
  }
  std::string last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int ends_ = 0;
  std::string last_;
};

struct Round {
  double cpu_ms;
  double latency_ms;
  double wal_mib;
};

int run(const Options& o) {
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  auto opened = storage::open_storage(o.dir + "/v.sqlite3", true);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 1;
  }
  std::shared_ptr<storage::Storage> db = std::move(*opened);
  std::printf("opening the database: %.0f ms CPU, %.0f ms, %.1f MiB WAL, peak RSS %.0f MiB\n",
              (cpu_seconds() - cpu0) * 1e3,
              std::chrono::duration<double, std::milli>(Clock::now() - t0).count(),
              wal_bytes(*db) / 1048576.0, status_mib("VmHWM:"));

  Ends ends;
  jobs::AppState slot;
  std::atomic<bool> running{true};
  WatchHost host;
  host.jobs.storage = db;
  host.jobs.state = &slot;
  host.jobs.events = ends.sink();
  host.jobs.worker_program = VELMORA_PROGRAM;
  host.running = &running;
  WatchLoop loop(host);
  std::jthread thread([&loop](std::stop_token stop) { loop.run(stop); });
  // The watcher's first scan: markers read, nothing new.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("settled: RSS %.0f MiB, peak %.0f MiB\n", status_mib("VmRSS:"), status_mib("VmHWM:"));
  reset_peak_rss();

  std::vector<Round> rounds;
  int old = 0;
  const std::string run_name = std::to_string(::getpid());
  for (int r = 0; r < o.rounds; ++r) {
    const int seen = ends.count();
    const double cpu = cpu_seconds();
    const double wal = wal_bytes(*db);
    while (old < o.files && !fs::remove(old_name(o, old))) ++old;
    write_png(o.dir + "/in/new-" + run_name + "-" + std::to_string(r) + ".png");
    const auto written = Clock::now();
    if (!ends.wait_beyond(seen, std::chrono::seconds(120))) {
      std::fprintf(stderr, "round %d: no job ended within 120 s\n", r);
      return 1;
    }
    const auto ended = Clock::now();
    rounds.push_back({(cpu_seconds() - cpu) * 1e3,
                      std::chrono::duration<double, std::milli>(ended - written).count(),
                      (wal_bytes(*db) - wal) / 1048576.0});
    if (ends.last().find("completed") == std::string::npos)
      std::fprintf(stderr, "round %d: %s\n", r, ends.last().c_str());
    std::printf("round %d: host CPU %.0f ms, latency %.0f ms, WAL %.2f MiB\n", r, rounds.back().cpu_ms,
                rounds.back().latency_ms, rounds.back().wal_mib);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the folder quiet again
  }
  Round mean{0, 0, 0};
  for (std::size_t i = 1; i < rounds.size(); ++i) {
    mean.cpu_ms += rounds[i].cpu_ms;
    mean.latency_ms += rounds[i].latency_ms;
    mean.wal_mib += rounds[i].wal_mib;
  }
  const double n = static_cast<double>(rounds.size() > 1 ? rounds.size() - 1 : 1);
  std::printf(
      "after the first round, per new file: host CPU %.0f ms, latency %.0f ms, WAL %.3f MiB; peak RSS %.0f "
      "MiB\n",
      mean.cpu_ms / n, mean.latency_ms / n, mean.wal_mib / n, status_mib("VmHWM:"));
  thread.request_stop();
  return 0;
}

}  // namespace
}  // namespace velmora::watch

int main(int argc, char** argv) {
  velmora::watch::Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--files") o.files = std::stoi(argv[i + 1]);
    if (a == "--past") o.past = std::stoi(argv[i + 1]);
    if (a == "--rounds") o.rounds = std::stoi(argv[i + 1]);
    if (a == "--dir") o.dir = argv[i + 1];
    if (a == "--reuse") o.reuse = std::string(argv[i + 1]) == "1";
  }
  if (o.reuse) return velmora::watch::run(o);
  std::printf("a folder of %d files, markers of %d files gone\n", o.files, o.past);
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    velmora::watch::prepare(o);
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  return velmora::watch::run(o);
}
