// What one new file costs the host of a watch folder of many files: host CPU (every thread of this
// process; the worker is a child and not counted), the time from the file's last write to the
// job's "completed" status, the bytes written (the history database's write-ahead log, and all
// this process wrote to disk), and the host's memory. Two layouts, each in a folder of its own:
//
//   moves: the folder holds --files files and its seen markers remember --past more that have left
//          it, stored as an older version kept them; each round removes one old file and adds a new
//          one, so the folder keeps its size; stability delay 1 s.
//   flat:  --files files saved as a watch folder the way the page saves one (every file seen, the
//          folder's settings left at their defaults: "events", no subfolders, stability delay 3 s);
//          each round adds one new file, so the folder grows past the scan's 100,000-file limit.
//
//   markers_bench [--layout both|moves|flat] [--files 100000] [--past 500000] [--rounds 6]
//                 [--dir $TMPDIR/velmora-markers-bench] [--reuse 1]
//
// The folder and the database are made by a child process first, so that what it took does not
// count; with --reuse 1 the folder and database a run left are used again as they are. The host of
// each layout runs in a child process of its own. A round is measured from the new file's write
// until the folder has been quiet again for 1.5 s. The first round is shown apart: in "moves" it
// is where markers of files gone are dropped.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
#include "src/watch/commands.h"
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

enum class Layout { kMoves, kFlat };

struct Options {
  std::vector<Layout> layouts = {Layout::kMoves, Layout::kFlat};
  int files = 100'000;
  int past = 500'000;
  int rounds = 6;
  std::string dir = (fs::temp_directory_path() / "velmora-markers-bench").string();
  bool reuse = false;
};

const char* layout_name(Layout layout) {
  return layout == Layout::kMoves ? "moves" : "flat";
}

// The folder of one layout.
std::string layout_dir(const Options& o, Layout layout) {
  return o.dir + "/" + layout_name(layout);
}

void write_png(const std::string& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, kPng, sizeof kPng) != static_cast<ssize_t>(sizeof kPng)) {
    std::perror(path.c_str());
    std::exit(1);
  }
  ::close(fd);
}

std::string old_name(const std::string& dir, int i) {
  return dir + "/in/old-" + std::to_string(i) + ".png";
}

WatchFolder bench_folder(const std::string& dir, Layout layout) {
  WatchFolder f;
  f.id = "bench";
  f.folder = dir + "/in";
  f.enabled = true;
  if (layout == Layout::kMoves) f.stabilityDelay = 1;
  f.pipeline.format = "png";
  f.pipeline.output = dir + "/out";
  return f;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The folder and its database. "moves": markers of every file in it and of `past` files gone, in
// the settings value an older version kept them in; "flat": the folder saved by the command.
void prepare(const Options& o, Layout layout) {
  const std::string dir = layout_dir(o, layout);
  fs::remove_all(dir);
  fs::create_directories(dir + "/in");
  fs::create_directories(dir + "/out");
  for (int i = 0; i < o.files; ++i) write_png(old_name(dir, i));
  auto db = storage::open_storage(dir + "/v.sqlite3", false);
  if (!db) fail(db.error());
  (void)storage::put_setting(**db, "preferences",
                             json::Value(json::Object::from_members({{"automationEnabled", true}})));
  const WatchFolder folder = bench_folder(dir, layout);
  if (layout == Layout::kFlat) {
    std::atomic<bool> running{false};
    if (auto saved = set_watch_folders(**db, running, {folder}); !saved) fail(saved.error());
    return;
  }
  (void)storage::put_setting(**db, kWatchFoldersKey, watch_folders_to_value({folder}));
  // The markers of the files now there are those a scan gives; the past ones look alike.
  FolderSnapshot markers = scan_watch_folder(folder.folder, false);
  for (int i = 0; i < o.past; ++i)
    markers[dir + "/in/gone-" + std::to_string(i) + ".jpg"] = "12345:1700000000000000000";
  auto stored = storage::put_setting(**db, seen_marker_key("bench"), seen_markers_to_value(markers));
  if (!stored) fail(stored.error());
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

// The bytes this process sent to be written to disk ("write_bytes" of /proc/self/io).
double disk_bytes() {
  std::ifstream in("/proc/self/io");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("write_bytes:")) return std::stod(line.substr(12));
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
  double disk_mib;
};

int run(const Options& o, Layout layout) {
  const std::string dir = layout_dir(o, layout);
  const char* name = layout_name(layout);
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  auto opened = storage::open_storage(dir + "/v.sqlite3", true);
  if (!opened) fail(opened.error());
  std::shared_ptr<storage::Storage> db = std::move(*opened);
  std::printf("%s: opening the database: %.0f ms CPU, %.0f ms, %.1f MiB WAL, peak RSS %.0f MiB\n", name,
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
  const double cpu1 = cpu_seconds();
  std::jthread thread([&loop](std::stop_token stop) { loop.run(stop); });
  // The watcher's arming and first scan: markers read, nothing new.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("%s: arming: %.0f ms CPU; settled: RSS %.0f MiB, peak %.0f MiB\n", name,
              (cpu_seconds() - cpu1) * 1e3, status_mib("VmRSS:"), status_mib("VmHWM:"));
  reset_peak_rss();

  std::vector<Round> rounds;
  int old = 0;
  const std::string run_name = std::to_string(::getpid());
  for (int r = 0; r < o.rounds; ++r) {
    const int seen = ends.count();
    const double cpu = cpu_seconds();
    const double wal = wal_bytes(*db);
    const double disk = disk_bytes();
    if (layout == Layout::kMoves) {
      while (old < o.files && !fs::remove(old_name(dir, old))) ++old;
    }
    write_png(dir + "/in/new-" + run_name + "-" + std::to_string(r) + ".png");
    const auto written = Clock::now();
    if (!ends.wait_beyond(seen, std::chrono::seconds(120))) fail("no job ended within 120 s");
    const auto ended = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the folder quiet again
    rounds.push_back({(cpu_seconds() - cpu) * 1e3,
                      std::chrono::duration<double, std::milli>(ended - written).count(),
                      (wal_bytes(*db) - wal) / 1048576.0, (disk_bytes() - disk) / 1048576.0});
    if (ends.last().find("completed") == std::string::npos)
      std::fprintf(stderr, "%s: round %d: %s\n", name, r, ends.last().c_str());
    std::printf("%s: round %d: host CPU %.0f ms, latency %.0f ms, WAL %.3f MiB, written %.3f MiB\n", name, r,
                rounds.back().cpu_ms, rounds.back().latency_ms, rounds.back().wal_mib,
                rounds.back().disk_mib);
    std::fflush(stdout);
  }
  Round mean{0, 0, 0, 0};
  for (std::size_t i = 1; i < rounds.size(); ++i) {
    mean.cpu_ms += rounds[i].cpu_ms;
    mean.latency_ms += rounds[i].latency_ms;
    mean.wal_mib += rounds[i].wal_mib;
    mean.disk_mib += rounds[i].disk_mib;
  }
  const double n = static_cast<double>(rounds.size() > 1 ? rounds.size() - 1 : 1);
  std::printf(
      "%s: after the first round, per new file: host CPU %.0f ms, latency %.0f ms, WAL %.3f MiB, written "
      "%.3f MiB; peak RSS %.0f MiB\n",
      name, mean.cpu_ms / n, mean.latency_ms / n, mean.wal_mib / n, mean.disk_mib / n, status_mib("VmHWM:"));
  std::fflush(stdout);
  thread.request_stop();
  return 0;
}

// Runs `body` in a child process; true when it ended with status 0.
template <typename Body>
bool in_child(Body body) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int status = body();
    std::fflush(stdout);
    std::_Exit(status);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace
}  // namespace velmora::watch

int main(int argc, char** argv) {
  using namespace velmora::watch;
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const std::string v = argv[i + 1];
    if (a == "--layout") {
      if (v == "moves") o.layouts = {Layout::kMoves};
      if (v == "flat") o.layouts = {Layout::kFlat};
    }
    if (a == "--files") o.files = std::stoi(v);
    if (a == "--past") o.past = std::stoi(v);
    if (a == "--rounds") o.rounds = std::stoi(v);
    if (a == "--dir") o.dir = v;
    if (a == "--reuse") o.reuse = v == "1";
  }
  for (Layout layout : o.layouts) {
    if (layout == Layout::kMoves) {
      std::printf("moves: a folder of %d files, markers of %d files gone\n", o.files, o.past);
    } else {
      std::printf("flat: a folder of %d seen files, growing\n", o.files);
    }
    if (!o.reuse && !in_child([&] {
          prepare(o, layout);
          return 0;
        })) {
      return 1;
    }
    if (!in_child([&] { return run(o, layout); })) return 1;
  }
  return 0;
}
