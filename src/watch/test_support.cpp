/*
 * Builds the surroundings a watch-folder test runs in and turns failed setup or reads into
 * exceptions, so a test body needs no error checks for them. The fixture's constructor opens a
 * database inside the temporary tree, switches automation on and wires the host to the fixture's
 * own job slot, running flag and event log. Tests then store folder records and markers, write
 * real encoded images with chosen times, and poll until the events or stored reports show the
 * expected result. The event log has its own mutex because events may arrive from other threads
 * while the test reads.
 */
#include "src/watch/test_support.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/engine/codecs/encode.h"
#include "core/engine/test_images.h"
#include "core/platform/process.h"
#include "src/storage/history.h"
#include "src/storage/settings.h"
#include "src/watch/seen_markers.h"

#ifndef VELMORA_WORKER_TEST
#error "VELMORA_WORKER_TEST names the test worker"
#endif

namespace velmora::watch::testing {

namespace fs = std::filesystem;

EventSink EventLog::sink() {
  // The sink captures the log by pointer, so the log must outlive every copy of it.
  return [this](std::string_view name, std::string_view payload) {
    std::lock_guard lock(mutex_);
    // Copies both texts, since the views need not stay valid after the call.
    events_.emplace_back(std::string(name), std::string(payload));
  };
}

std::vector<std::string> EventLog::statuses() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [name, payload] : events_) {
    if (name == "watch-status") out.push_back(payload);
  }
  return out;
}

std::vector<std::string> EventLog::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& event : events_) out.push_back(event.first);
  return out;
}

void EventLog::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::string write_image(const velmora::testing::TempFolder& tree, const std::string& relative,
                        std::uint32_t width) {
  return tree.write(relative, image_bytes(relative, width));
}

std::string image_bytes(const std::string& name, std::uint32_t width) {
  std::string ext = fs::path(name).extension().string();
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char can hold.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // JPEG is also the fallback: a name such as "a.gif", or one without an extension, gets JPEG
  // bytes.
  engine::OutputCodec codec = engine::OutputCodec::Jpeg;
  if (ext == ".png") codec = engine::OutputCodec::Png;
  if (ext == ".webp") codec = engine::OutputCodec::WebP;
  if (ext == ".tif" || ext == ".tiff") codec = engine::OutputCodec::Tiff;
  auto bytes =
      engine::encode_image(engine::testing::pattern_image(width, 2, engine::PixelLayout::Rgb8), codec, 80);
  if (!bytes) throw std::runtime_error(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

void set_mtime(const std::string& path, std::int64_t seconds, std::int64_t nanoseconds) {
  // The first element is the access time, the second the last write; both get the same value.
  timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  // With AT_SYMLINK_NOFOLLOW a link gets the time itself and its target keeps its own.
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat failed");
  }
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // The steady clock keeps the limit independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it runs at least once even with a zero limit,
  // and once more after the last sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

WatchTest::WatchTest() {
  // As the program's hosts do: a word written to a worker that died fails instead of ending the test.
  platform::ignore_write_signals();
  tree_.mkdir("in");
  auto opened = storage::open_storage(tree_.path("v.sqlite3"), false);
  if (!opened) throw std::runtime_error(opened.error());
  db_ = std::move(*opened);
  // Needs `db_`, which put() dereferences, so the database has to be open by now.
  set_preferences(json::Value(json::Object::from_members({{"automationEnabled", true}})));
  host_.jobs.storage = db_;
  // The host keeps pointers to `slot_` and `running_` and a sink into `events_`. It is declared
  // after them in the class and therefore destroyed first.
  host_.jobs.state = &slot_;
  host_.jobs.events = events_.sink();
  host_.jobs.worker_program = VELMORA_WORKER_TEST;
  host_.running = &running_;
}

// Only builds the record; nothing is stored until it is passed to store_list. Fields not set here
// keep their defaults.
WatchFolder WatchTest::folder(const std::string& id, const std::string& source, const std::string& output) {
  WatchFolder f;
  f.id = id;
  f.folder = tree_.path(source);
  f.enabled = true;
  f.pipeline.format = "jpeg";
  f.pipeline.output = tree_.path(output);
  f.stabilityDelay = 1;
  return f;
}

void WatchTest::store_list(const std::vector<WatchFolder>& folders) {
  put(kWatchFoldersKey, watch_folders_to_value(folders));
}

void WatchTest::put(std::string_view key, const json::Value& value) {
  auto stored = storage::put_setting(*db_, key, value);
  if (!stored) throw std::runtime_error(stored.error());
}

void WatchTest::set_preferences(const json::Value& preferences) {
  put("preferences", preferences);
}

FolderSnapshot WatchTest::markers(const std::string& id) {
  return read_seen_markers(*db_, seen_marker_key(id));
}

void WatchTest::put_markers(const std::string& id, const FolderSnapshot& markers) {
  // Goes through the same call as production code, so it also moves the generation and copies of
  // the markers read earlier count as stale.
  auto stored = replace_seen_markers(*db_, seen_marker_key(id), markers);
  if (!stored) throw std::runtime_error(stored.error());
}

json::Value WatchTest::watch_jobs(const std::string& id) {
  auto jobs = storage::list_watch_jobs(*db_, id);
  if (!jobs) throw std::runtime_error(jobs.error());
  return std::move(*jobs);
}

json::Value WatchTest::report(std::int64_t job_id) {
  auto r = storage::load_job_report(*db_, job_id);
  if (!r) throw std::runtime_error(r.error());
  return std::move(*r);
}

std::vector<std::string> WatchTest::job_paths(std::int64_t job_id) {
  std::vector<std::string> paths;
  // Held in a local so that the array walked below stays alive for the whole loop.
  const json::Value job = report(job_id);
  for (const json::Value& file : job.find("files")->as_array()) {
    // Expects each file to have an "original" object with a "path"; the lookups are dereferenced
    // unchecked.
    paths.push_back(file.find("original")->find("path")->as_string());
  }
  return paths;
}

}  // namespace velmora::watch::testing
