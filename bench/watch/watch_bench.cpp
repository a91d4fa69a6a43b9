// The costs the watch thread pays: a folder scan (against the same walk written with
// std::filesystem, as a plain program would do it), and a pass over twelve quiet "events"
// folders, which runs twice a second. Folders are made once under $TMPDIR (default /tmp).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>

#include "src/storage/settings.h"
#include "src/watch/scan.h"
#include "src/watch/watch_folder.h"
#include "src/watch/watch_loop.h"

namespace velmora::watch {
namespace {

namespace fs = std::filesystem;

// A folder of `files` empty images in ten subfolders, made once.
std::string corpus(int files) {
  const std::string root =
      (fs::temp_directory_path() / ("velmora-watch-bench-" + std::to_string(files))).string();
  if (fs::exists(root + "/done")) return root;
  for (int i = 0; i < files; ++i) {
    const std::string folder = root + "/d" + std::to_string(i % 10);
    if (i < 10) fs::create_directories(folder);
    const std::string path = folder + "/" + std::to_string(i) + (i % 2 ? ".jpg" : ".png");
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  ::close(::open((root + "/done").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  return root;
}

void BM_ScanWatchFolder(benchmark::State& state) {
  const std::string root = corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(scan_watch_folder(root, true));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScanWatchFolder)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The same snapshot with std::filesystem: a directory iterator and one status query per file.
void BM_ScanWithFilesystem(benchmark::State& state) {
  const std::string root = corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::map<std::string, std::string> snapshot;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_symlink() || !entry.is_regular_file()) continue;
      std::string ext = entry.path().extension().string();
      if (ext != ".jpg" && ext != ".png") continue;
      const auto time = entry.last_write_time().time_since_epoch().count();
      snapshot[entry.path().string()] = std::to_string(entry.file_size()) + ":" + std::to_string(time);
    }
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScanWithFilesystem)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Twelve enabled "events" folders with nothing new: validation, the channel drain, no scan.
void BM_QuietPass(benchmark::State& state) {
  const std::string root = (fs::temp_directory_path() / "velmora-watch-bench-pass").string();
  fs::remove_all(root);
  fs::create_directories(root);
  auto db = storage::open_storage(root + "/v.sqlite3", false);
  if (!db) {
    state.SkipWithError(db.error().c_str());
    return;
  }
  std::vector<WatchFolder> folders;
  for (int i = 0; i < 12; ++i) {
    WatchFolder f;
    f.id = "f" + std::to_string(i);
    f.folder = root + "/in" + std::to_string(i);
    f.enabled = true;
    f.pipeline.output = root + "/out" + std::to_string(i);
    fs::create_directories(f.folder);
    folders.push_back(f);
    (void)storage::put_setting(**db, seen_marker_key(f.id), json::Value(json::Object{}));
  }
  (void)storage::put_setting(**db, kWatchFoldersKey, watch_folders_to_value(folders));
  (void)storage::put_setting(**db, "preferences",
                             json::Value(json::Object::from_members({{"automationEnabled", true}})));
  std::atomic<bool> running{true};
  jobs::AppState slot;
  WatchHost host;
  host.jobs.storage = *db;
  host.jobs.state = &slot;
  host.running = &running;
  WatchLoop loop(host);
  loop.run_pass();  // watchers made and first scans done
  loop.run_pass();
  for (auto _ : state) loop.run_pass();
  fs::remove_all(root);
}
BENCHMARK(BM_QuietPass)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora::watch
