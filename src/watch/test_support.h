#pragma once
// Helpers of the watch-folder tests: a temporary tree with source and output folders, a history
// database, a job host whose worker is the test worker, and a recorder of the events.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/json/value.h"
#include "src/jobs/job_control.h"
#include "src/storage/storage.h"
#include "src/watch/watch_folder.h"
#include "src/watch/watch_host.h"
#include "testing/temp_folder.h"

namespace velmora::watch::testing {

// Every event, from any thread.
class EventLog {
 public:
  EventSink sink();
  // The "watch-status" payloads in the order they came.
  std::vector<std::string> statuses() const;
  std::vector<std::string> names() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Writes a small real image of the kind the extension of `relative` names, `width` pixels wide,
// making its missing folders; its path.
std::string write_image(const velmora::testing::TempFolder& tree, const std::string& relative,
                        std::uint32_t width = 2);

// The bytes of a `width` × 2 image encoded as the extension of `name` says (jpg, png, webp, tif).
std::string image_bytes(const std::string& name, std::uint32_t width = 2);

// Sets the last-write time of `path` to `seconds` since 1970 (negative: before).
void set_mtime(const std::string& path, std::int64_t seconds, std::int64_t nanoseconds = 0);

// Polls `done` every 20 ms until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// A tree with "in" and "out", a database in it, automation on in the preferences and in the
// running flag, and a host whose jobs run the test worker.
class WatchTest : public ::testing::Test {
 protected:
  WatchTest();

  // An enabled, valid record over "in" writing to "out".
  WatchFolder folder(const std::string& id, const std::string& source = "in",
                     const std::string& output = "out");
  void store_list(const std::vector<WatchFolder>& folders);
  void put(std::string_view key, const json::Value& value);
  void set_preferences(const json::Value& preferences);
  FolderSnapshot markers(const std::string& id);
  void put_markers(const std::string& id, const FolderSnapshot& markers);
  // The folder's automatic jobs, newest first, as list_watch_jobs answers them.
  json::Value watch_jobs(const std::string& id);
  // The stored report of a job.
  json::Value report(std::int64_t job_id);
  // The paths of a job's files, in path order.
  std::vector<std::string> job_paths(std::int64_t job_id);

  velmora::testing::TempFolder tree_;
  std::shared_ptr<storage::Storage> db_;
  jobs::AppState slot_;
  std::atomic<bool> running_{true};
  EventLog events_;
  WatchHost host_;
};

}  // namespace velmora::watch::testing
