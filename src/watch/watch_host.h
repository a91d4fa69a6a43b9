#pragma once
// WatchHost: what the watch folders run against — the job runner's host (storage, job slot,
// event sink, desktop, worker), the running flag of the watch session, and the platform's
// folder watcher and clock and the scans' file limit, which tests may replace.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "core/platform/dir_watch.h"
#include "src/jobs/job_runner.h"
#include "src/watch/scan.h"

namespace velmora::watch {

using SteadyTime = std::chrono::steady_clock::time_point;

// Creates a watcher with `handler` and starts it on `folder`.
using StartWatcher = std::function<std::expected<std::unique_ptr<platform::DirWatcher>, std::string>(
    const std::string& folder, bool recursive, platform::DirWatchHandler handler)>;

struct WatchHost {
  jobs::JobHost jobs;                    // automatic jobs run through the page's job runner and slot
  std::atomic<bool>* running = nullptr;  // the watch session's flag
  StartWatcher start_watcher;            // empty: platform::DirWatcher
  std::function<SteadyTime()> now;       // empty: the steady clock
  std::size_t snapshot_limit = kMaxSnapshotFiles;  // files a folder's snapshot holds at most
};

// The platform's watcher.
std::expected<std::unique_ptr<platform::DirWatcher>, std::string> start_dir_watcher(
    const std::string& folder, bool recursive, platform::DirWatchHandler handler);

// Emits "watch-status" with `payload`; a missing sink or a failing one is ignored.
void emit_watch_status(const WatchHost& host, const json::Value& payload);

// The "watch-status" payload {"error", "id", "status"} of folder `id`.
json::Value watch_status_payload(std::string_view id, std::string_view status, json::Value error);

}  // namespace velmora::watch
