// The watch thread's passes, driven one at a time on a clock of the test's own; jobs run through
// the real job runner and the test worker ("fail*" files fail).

#include "src/watch/watch_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <thread>

#include "core/json/parse.h"
#include "core/log/log.h"
#include "core/platform/file_calls.h"
#include "src/watch/commands.h"
#include "src/watch/scan.h"
#include "src/watch/test_support.h"
#include "testing/deep_folder.h"
#include "testing/inotify_limits.h"

namespace velmora::watch {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::set_mtime;
using ::testing::UnorderedElementsAreArray;
using testing::WatchTest;
using testing::write_image;

std::string processing(const std::string& id, int count) {
  return R"({"count":)" + std::to_string(count) + R"(,"id":")" + id + R"(","status":"processing"})";
}
std::string completed(const std::string& id) {
  return R"({"error":null,"id":")" + id + R"(","status":"completed"})";
}
std::string failed(const std::string& id, const std::string& error) {
  return json::to_text(
      json::Value(json::Object::from_members({{"error", error}, {"id", id}, {"status", "error"}})));
}

class WatchLoopTest : public WatchTest {
 protected:
  WatchLoopTest() {
    host_.now = [this] { return clock_; };
  }
  WatchLoop& loop() {
    if (!loop_) loop_ = std::make_unique<WatchLoop>(host_);
    return *loop_;
  }
  void pass() { loop().run_pass(); }
  void advance(int seconds) { clock_ += std::chrono::seconds(seconds); }
  // A folder watched from now on: its list stored and its markers those of the folder now.
  void watch(const std::vector<WatchFolder>& folders) {
    ASSERT_TRUE(set_watch_folders(*db_, running_, folders).has_value());
  }
  std::size_t job_count(const std::string& id) { return watch_jobs(id).as_array().size(); }
  std::int64_t newest_job(const std::string& id) {
    return static_cast<std::int64_t>(watch_jobs(id).as_array().front().find("id")->as_u64());
  }

  SteadyTime clock_ = SteadyTime{} + std::chrono::hours(1);
  std::unique_ptr<WatchLoop> loop_;
};

TEST_F(WatchLoopTest, PollingScansEveryIntervalAndFilesWaitForStability) {
  WatchFolder f = folder("poll");
  f.detection = "polling";
  f.pollingInterval = 5;
  f.stabilityDelay = 1;
  watch({f});
  const std::string a = write_image(tree_, "in/a.jpg");

  pass();  // first scan: a is new, not yet stable
  advance(1);
  pass();  // not due: 1 s of 5
  advance(3);
  pass();  // not due: 4 s of 5
  EXPECT_THAT(events_.statuses(), IsEmpty());
  EXPECT_EQ(job_count("poll"), 0u);

  advance(1);
  pass();  // due at 5 s; a has kept its signature for 5 s
  EXPECT_THAT(events_.statuses(), ElementsAre(processing("poll", 1), completed("poll")));
  EXPECT_THAT(job_paths(newest_job("poll")), ElementsAre(a));
  const json::Value job = report(newest_job("poll"));
  const json::Value& file = job.find("files")->as_array().front();
  EXPECT_EQ(file.find("status")->as_string(), "done");
  EXPECT_TRUE(fs::exists(file.find("result")->find("output")->as_string()));

  advance(5);
  pass();
  EXPECT_EQ(job_count("poll"), 1u);
}

// A folder with candidates stays dirty, so in events mode it is scanned on every pass.
TEST_F(WatchLoopTest, ChangingFileBecomesReadyOnlyOnceItStaysTheSame) {
  watch({folder("ev")});
  const std::string a = write_image(tree_, "in/a.jpg");
  pass();  // new watcher: scanned at once
  for (int i = 1; i < 5; ++i) {
    advance(1);
    set_mtime(a, 1700000000 + i);
    pass();
  }
  EXPECT_EQ(job_count("ev"), 0u);
  advance(1);
  pass();
  ASSERT_EQ(job_count("ev"), 1u);
  EXPECT_EQ(markers("ev").at(a), scan_watch_folder(tree_.path("in"), false).at(a));
  EXPECT_TRUE(markers("ev").at(a).ends_with(":1700000004000000000"));
}

TEST_F(WatchLoopTest, CandidateThatVanishesStartsAfreshWhenItReturns) {
  WatchFolder f = folder("back");
  f.detection = "polling";
  f.pollingInterval = 5;
  watch({f});
  const std::string a = write_image(tree_, "in/a.jpg");
  set_mtime(a, 1700000000);
  pass();  // first seen
  fs::remove(a);
  advance(5);
  pass();  // gone: dropped
  write_image(tree_, "in/a.jpg");
  set_mtime(a, 1700000000);  // the very signature it had
  advance(5);
  pass();  // seen anew, so not ready
  EXPECT_EQ(job_count("back"), 0u);
  advance(5);
  pass();
  EXPECT_EQ(job_count("back"), 1u);
}

TEST_F(WatchLoopTest, ReadyFilesRunAsOneJobWithTheFolderRuntime) {
  set_preferences(
      *json::parse_value(R"({"automationEnabled":true,"collision":"overwrite","cpuLimit":50,"retries":2})"));
  WatchFolder f = folder("three");
  f.continueOnError = false;
  f.notifications = "off";
  RuntimeOptions ignored;
  ignored.watchId = "someone-else";
  ignored.collision = "skip";
  f.pipeline.runtime = ignored;
  watch({f});
  const std::vector<std::string> files = {write_image(tree_, "in/c.png"), write_image(tree_, "in/a.jpg"),
                                          write_image(tree_, "in/b.webp")};
  pass();
  advance(1);
  pass();

  EXPECT_THAT(events_.statuses(), ElementsAre(processing("three", 3), completed("three")));
  ASSERT_EQ(job_count("three"), 1u);
  const std::int64_t job = newest_job("three");
  EXPECT_THAT(job_paths(job), ElementsAre(files[1], files[2], files[0]));
  const json::Value stored = report(job);
  const json::Value* runtime = stored.find("pipeline")->find("runtime");
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->find("watchId")->as_string(), "three");
  EXPECT_EQ(runtime->find("inputRoot")->as_string(), f.folder);
  EXPECT_TRUE(runtime->find("stopOnError")->as_bool());
  EXPECT_EQ(runtime->find("collision")->as_string(), "suffix");
  EXPECT_EQ(runtime->find("notificationPolicy")->as_string(), "off");
  EXPECT_EQ(runtime->find("cpuLimit")->as_u64(), 50u);
  EXPECT_EQ(runtime->find("retries")->as_u64(), 2u);
  EXPECT_EQ(markers("three"), scan_watch_folder(f.folder, false));

  advance(1);
  pass();
  EXPECT_EQ(job_count("three"), 1u);
}

TEST_F(WatchLoopTest, AutomaticJobPipelineReplacesTheRuntimeWhole) {
  WatchFolder f = folder("p");
  f.continueOnError = true;
  f.notifications = "all";
  RuntimeOptions carried;
  carried.cpuThreads = 77;
  carried.copyTimestamps = true;
  f.pipeline.runtime = carried;
  const Pipeline p = automatic_job_pipeline(f, *json::parse_value(R"({"cpuThreads":3})"));
  ASSERT_TRUE(p.runtime.has_value());
  EXPECT_EQ(p.runtime->cpuThreads, 3u);
  EXPECT_TRUE(p.runtime->copyTimestamps);  // the preferences' default, not the carried value
  EXPECT_FALSE(p.runtime->stopOnError);
  EXPECT_EQ(p.runtime->notificationPolicy, "all");
  EXPECT_EQ(p.runtime->memoryMb, 2048u);
  EXPECT_EQ(p.format, f.pipeline.format);
  EXPECT_EQ(p.output, f.pipeline.output);
}

TEST_F(WatchLoopTest, FoldersOfOnePassRunOneAfterAnotherInListOrder) {
  tree_.mkdir("second");
  watch({folder("one"), folder("two", "second", "out2")});
  write_image(tree_, "in/a.jpg");
  write_image(tree_, "second/b.jpg");
  pass();
  advance(1);
  pass();
  EXPECT_THAT(events_.statuses(),
              ElementsAre(processing("one", 1), completed("one"), processing("two", 1), completed("two")));
  EXPECT_LT(newest_job("one"), newest_job("two"));
}

TEST_F(WatchLoopTest, FailedJobStillMarksItsFilesSeen) {
  watch({folder("bad")});
  const std::string a = tree_.write("in/fail-a.jpg", "not an image");
  write_image(tree_, "in/ok.jpg");
  pass();
  advance(1);
  pass();
  EXPECT_THAT(events_.statuses(),
              ElementsAre(processing("bad", 2),
                          failed("bad", "1 image operations failed; details are in processing history")));
  EXPECT_TRUE(markers("bad").contains(a));
  advance(3);
  pass();
  EXPECT_EQ(job_count("bad"), 1u);
}

TEST_F(WatchLoopTest, InvalidFolderReportsEveryPassWithoutStoppingTheOthers) {
  WatchFolder broken = folder("broken", "missing");
  store_list({broken, folder("fine")});
  put_markers("fine", {});
  write_image(tree_, "in/a.jpg");
  pass();
  advance(1);
  pass();
  const std::string missing = failed("broken", "No such file or directory (os error 2)");
  EXPECT_THAT(events_.statuses(), ElementsAre(missing, missing, processing("fine", 1), completed("fine")));
}

TEST_F(WatchLoopTest, AutomationOffStopsWatchersAndJobsButKeepsPendingFiles) {
  watch({folder("w")});
  write_image(tree_, "in/a.jpg");
  pass();
  EXPECT_EQ(loop().watcher_count(), 1u);

  running_ = false;
  advance(5);
  pass();
  EXPECT_EQ(loop().watcher_count(), 0u);
  set_preferences(json::Value(json::Object{}));
  running_ = true;
  pass();
  EXPECT_EQ(loop().watcher_count(), 0u);
  EXPECT_EQ(job_count("w"), 0u);
  EXPECT_THAT(events_.statuses(), IsEmpty());

  // On again: the new watcher's scan finds the file ready by its old first-seen time.
  set_preferences(*json::parse_value(R"({"automationEnabled":true})"));
  pass();
  EXPECT_EQ(loop().watcher_count(), 1u);
  EXPECT_EQ(job_count("w"), 1u);
}

TEST_F(WatchLoopTest, DisabledOrRemovedFolderLosesItsWatcher) {
  WatchFolder f = folder("w");
  watch({f});
  pass();
  EXPECT_EQ(loop().watcher_count(), 1u);
  f.enabled = false;
  store_list({f});
  pass();
  EXPECT_EQ(loop().watcher_count(), 0u);
  f.enabled = true;
  store_list({f});
  pass();
  EXPECT_EQ(loop().watcher_count(), 1u);
  put(kWatchFoldersKey, json::Value("unreadable"));
  pass();
  EXPECT_EQ(loop().watcher_count(), 0u);
}

TEST_F(WatchLoopTest, RunningJobDefersTheAutomaticJob) {
  watch({folder("w")});
  write_image(tree_, "in/a.jpg");
  pass();
  slot_.slot = std::make_shared<jobs::JobControl>();  // a job of the page
  advance(2);
  pass();
  pass();
  EXPECT_THAT(events_.statuses(), IsEmpty());
  EXPECT_TRUE(markers("w").empty());

  slot_.slot.reset();
  pass();
  EXPECT_THAT(events_.statuses(), ElementsAre(processing("w", 1), completed("w")));
}

// A worker that could not be started processed nothing: the files are offered again.
TEST_F(WatchLoopTest, FilesOfAJobThatNeverStartedAreNotMarkedSeen) {
  const std::string worker = tree_.path("worker");
  fs::create_symlink(tree_.path("not-there-yet"), worker);
  host_.jobs.worker_program = worker;
  watch({folder("w")});
  const std::string a = write_image(tree_, "in/a.jpg");
  pass();
  advance(1);
  pass();
  ASSERT_EQ(events_.statuses().size(), 2u);
  EXPECT_EQ(events_.statuses()[0], processing("w", 1));
  EXPECT_THAT(events_.statuses()[1], HasSubstr(R"("status":"error")"));
  EXPECT_TRUE(markers("w").empty());
  EXPECT_EQ(job_count("w"), 0u);

  fs::copy_file(VELMORA_WORKER_TEST, tree_.path("not-there-yet"));
  fs::permissions(tree_.path("not-there-yet"), fs::perms::owner_exec, fs::perm_options::add);
  events_.clear();
  pass();  // still pending and ready at once
  EXPECT_THAT(events_.statuses(), ElementsAre(processing("w", 1), completed("w")));
  EXPECT_TRUE(markers("w").contains(a));
}

// A worker that dies after its first file: the files it never started run in the next jobs, one
// each here. A worker that refuses every job gets one more, then its files count as handled, so
// that a folder never runs jobs for ever.
TEST_F(WatchLoopTest, FilesAWorkerNeverCameToRunLaterAndARefusedJobIsTriedOnceMore) {
  struct Case {
    const char* mode;
    std::size_t jobs;
  };
  for (const Case& c : {Case{"crash", 3}, Case{"refuse", 2}}) {
    SCOPED_TRACE(c.mode);
    setenv("VELMORA_FAKE_WORKER", c.mode, 1);
    host_.jobs.worker_program = VELMORA_FAKE_WORKER;
    const std::string id = c.mode;
    fs::create_directories(tree_.path(id));
    watch({folder(id, id)});
    std::vector<std::string> files;
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) files.push_back(write_image(tree_, id + "/" + name));
    pass();
    advance(1);
    for (std::size_t job = 1; job <= c.jobs; ++job) {
      pass();
      EXPECT_EQ(job_count(id), job);
      if (std::string_view(c.mode) == "crash") {
        EXPECT_TRUE(markers(id).contains(files[job - 1])) << "the file the worker finished";
        if (job < files.size()) {
          EXPECT_FALSE(markers(id).contains(files[job])) << "a file never started";
        }
      }
    }
    EXPECT_EQ(markers(id).size(), files.size());
    pass();
    EXPECT_EQ(job_count(id), c.jobs) << "a file ran again";
    unsetenv("VELMORA_FAKE_WORKER");
  }
}

// The markers are written with the job: those of files that left the folder are dropped, so a file
// that comes back, with the very signature it had, is new.
TEST_F(WatchLoopTest, MarkersOfFilesThatLeftAreDroppedAndAFileThatComesBackIsNew) {
  const std::string old = write_image(tree_, "in/old.jpg");
  const std::string kept = write_image(tree_, "in/kept.jpg");
  watch({folder("w")});
  fs::rename(old, tree_.path("away.jpg"));
  const std::string a = write_image(tree_, "in/a.jpg");
  pass();
  advance(1);
  pass();
  ASSERT_EQ(job_count("w"), 1u);
  const FolderSnapshot now = scan_watch_folder(tree_.path("in"), false);
  EXPECT_EQ(markers("w"), now);

  fs::rename(tree_.path("away.jpg"), old);
  ASSERT_TRUE(testing::eventually([&] {
    pass();
    advance(1);
    return job_count("w") == 2;
  }));
  EXPECT_THAT(job_paths(newest_job("w")), ElementsAre(old));
  EXPECT_TRUE(markers("w").contains(kept));
}

TEST_F(WatchLoopTest, ModifiedFilesOnlyWithProcessModified) {
  const std::string a = write_image(tree_, "in/a.jpg");
  WatchFolder f = folder("m");
  f.detection = "polling";
  f.pollingInterval = 5;
  watch({f});  // a counts as handled
  write_image(tree_, "in/a.jpg", 3);
  set_mtime(a, 1700000000);
  pass();
  advance(5);
  pass();
  EXPECT_EQ(job_count("m"), 0u);

  f.processModified = true;
  watch({f});  // markers kept: only processModified changed
  advance(5);
  pass();  // a is a candidate now
  advance(5);
  pass();
  ASSERT_EQ(job_count("m"), 1u);
  EXPECT_THAT(job_paths(newest_job("m")), ElementsAre(a));
  advance(5);
  pass();
  EXPECT_EQ(job_count("m"), 1u);
}

// Past the snapshot's limit (10 files here), the snapshot of an "events" folder is kept up to date
// from what its watcher names, like one below it: a new file costs no walk of the folder, is never
// the one the limit leaves out, and no marker is dropped for a file only left out.
TEST_F(WatchLoopTest, AFolderPastTheLimitIsNotWalkedAgainForEachNewFile) {
  host_.snapshot_limit = 10;
  std::vector<std::string> seen;  // as many as the limit: the first new file takes the folder past it
  for (int i = 0; i < 10; ++i) seen.push_back(write_image(tree_, "in/seen-" + std::to_string(i) + ".jpg"));
  // Given with a slash at its end, the folder is listed under that text only by scans: validation
  // lists its canonical path.
  WatchFolder f = folder("big");
  f.folder += "/";
  watch({f});
  int walks = 0;
  const platform::FileCalls system = platform::system_file_calls();
  platform::ScopedFileCalls counted({.open_folder = [&](const std::string& path) {
    if (path == f.folder) ++walks;
    return system.open_folder(path);
  }});
  struct DropLoopFirst {
    std::unique_ptr<WatchLoop>& loop;
    ~DropLoopFirst() { loop.reset(); }  // its watcher before the seam goes
  } drop_loop_first{loop_};
  pass();
  EXPECT_EQ(walks, 1);  // the new watcher's scan

  auto processed = [&](std::size_t jobs) {
    return testing::eventually([&] {
      pass();
      advance(1);
      return job_count("big") == jobs;
    });
  };
  std::vector<std::string> added;
  for (int i = 0; i < 3; ++i) {
    added.push_back(write_image(tree_, "in/new-" + std::to_string(i) + ".jpg"));
    ASSERT_TRUE(processed(i + 1));
    EXPECT_THAT(job_paths(newest_job("big")), ElementsAre(added.back()));
  }
  std::vector<std::string> together;
  for (const char* name : {"in/t-a.jpg", "in/t-b.jpg", "in/t-c.jpg"})
    together.push_back(write_image(tree_, name));
  // Under load the watcher may hand the three over in more than one job; each is taken once.
  std::vector<std::string> taken;
  ASSERT_TRUE(testing::eventually([&] {
    pass();
    advance(1);
    const json::Value listed = watch_jobs("big");
    const json::Array& jobs = listed.as_array();  // newest first
    taken.clear();
    for (std::size_t i = 0; i + added.size() < jobs.size(); ++i) {
      for (std::string& path : job_paths(static_cast<std::int64_t>(jobs[i].find("id")->as_u64())))
        taken.push_back(std::move(path));
    }
    return taken.size() >= together.size();
  }));
  EXPECT_THAT(taken, UnorderedElementsAreArray(together));
  EXPECT_EQ(walks, 1);
  const FolderSnapshot kept = markers("big");
  for (const std::string& path : seen) EXPECT_TRUE(kept.contains(path)) << path;
  EXPECT_EQ(kept.size(), seen.size() + added.size() + together.size());
}

// The limit left files out: once files leave and the folder fits below it again, a scan finds them.
TEST_F(WatchLoopTest, FilesTheLimitLeftOutAreFoundOnceTheFolderFitsAgain) {
  host_.snapshot_limit = 10;
  WatchFolder f = folder("cut");
  f.processExisting = true;  // every file there counts as new
  watch({f});
  std::vector<std::string> files;
  for (int i = 0; i < 12; ++i) files.push_back(write_image(tree_, "in/" + std::to_string(10 + i) + ".jpg"));
  pass();
  advance(1);
  pass();
  ASSERT_EQ(job_count("cut"), 1u);
  const std::vector<std::string> first = job_paths(newest_job("cut"));
  ASSERT_EQ(first.size(), 10u);
  std::vector<std::string> left_out;
  std::ranges::set_difference(files, first, std::back_inserter(left_out));
  for (int i = 0; i < 3; ++i) fs::remove(first[i]);
  ASSERT_TRUE(testing::eventually([&] {
    pass();
    advance(1);
    return job_count("cut") == 2;
  }));
  EXPECT_EQ(job_paths(newest_job("cut")), left_out);
}

// Runs `body` in a child whose inotify limits are its own and low; the body's failures, empty when
// none. The child opens a database of its own, as one opened before a fork must not be used after
// it, and keeps the log records of the watch thread.
class WatcherLimitTest : public WatchLoopTest {
 protected:
  std::string with_limits(velmora::testing::InotifyLimits limits, const std::function<std::string()>& body) {
    auto outcome = velmora::testing::run_with_inotify_limits(60, limits, [&] {
      auto opened = storage::open_storage(tree_.path("child.sqlite3"), false);
      if (!opened) return opened.error();
      db_ = std::move(*opened);
      host_.jobs.storage = db_;
      set_preferences(json::Value(json::Object::from_members({{"automationEnabled", true}})));
      host_.start_watcher = [this](const std::string& path, bool recursive,
                                   platform::DirWatchHandler handler) {
        started_.push_back(path);
        return start_dir_watcher(path, recursive, std::move(handler));
      };
      log::set_sink([this](log::Level level, std::string_view target, std::string_view message) {
        if (target == "velmora::watch")
          records_.push_back(std::string(log::level_name(level)) + ": " + std::string(message));
      });
      return body();
    });
    return outcome ? *outcome : outcome.error();
  }
  // Watchers tried on `path`.
  int starts(const std::string& path) { return static_cast<int>(std::ranges::count(started_, path)); }
  // Passes with the clock a second further each, until the folder has `jobs` jobs (at most 20 s
  // of the test's clock, so a polling scan of an interval of a minute cannot have done it).
  bool jobs_by_events(const std::string& id, std::size_t jobs) {
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the watcher's thread hears it
      pass();
      if (job_count(id) >= jobs) return true;
      advance(1);
    }
    return false;
  }
  // The "watch-status" payloads of folder `id`, parsed.
  std::vector<json::Value> statuses_of(const std::string& id) {
    std::vector<json::Value> out;
    for (const std::string& text : events_.statuses()) {
      auto payload = json::parse_value(text);
      if (payload && payload->find("id")->as_string() == id) out.push_back(std::move(*payload));
    }
    return out;
  }
  std::size_t count_status(const std::string& id, std::string_view status) {
    std::size_t n = 0;
    for (const json::Value& payload : statuses_of(id)) n += payload.find("status")->as_string() == status;
    return n;
  }
  std::vector<std::string> started_;
  std::vector<std::string> records_;
};

#define EXPECT_IN_CHILD(condition, failures) \
  if (!(condition)) failures += std::string(#condition) + " failed at line " + std::to_string(__LINE__) + "\n"

// The moments an "events" folder is armed, each with the limit that leaves it no watcher then.
enum class Moment { kFirstPass, kAutomationSwitchedOn, kFolderAdded, kFolderChanged, kWatcherLost };
struct DeafArming {
  const char* name;
  Moment moment;
  velmora::testing::InotifyLimits limits;
};
void PrintTo(const DeafArming& arming, std::ostream* out) {
  *out << arming.name;
}

// A watcher that cannot be had when its folder is armed: the folder is scanned at once and then
// every pollingInterval, as a polling folder is, so files that came before and after count as new;
// "watch-status" and the log say it is being scanned; and the watcher is tried again as often,
// until it starts and the folder is heard by events once more.
class DeafWatcherTest : public WatcherLimitTest, public ::testing::WithParamInterface<DeafArming> {
 protected:
  // Brings the loop to the pass that arms folder "w" while no watcher can be had, with the file
  // "early" written just before it, and runs that pass.
  std::string arm(std::string& failures) {
    WatchFolder w = folder("w");
    w.pollingInterval = 60;
    w_ = w;
    switch (GetParam().moment) {
      case Moment::kFirstPass:
        hog_ = std::make_unique<velmora::testing::InotifyHog>();
        watch({w});
        break;
      case Moment::kAutomationSwitchedOn:
        watch({w});
        pass();
        EXPECT_IN_CHILD(loop().watcher_count() == 1, failures);
        running_ = false;
        pass();  // the watcher stopped, its instance given back
        hog_ = std::make_unique<velmora::testing::InotifyHog>();
        running_ = true;
        break;
      case Moment::kFolderAdded: {
        tree_.mkdir("other");
        const WatchFolder other = folder("o", "other", "out-o");
        watch({other});
        pass();
        hog_ = std::make_unique<velmora::testing::InotifyHog>();
        watch({other, w});
        break;
      }
      case Moment::kFolderChanged:
        // From a folder whose subfolders fit in the watches to one whose do not.
        w_.folder = tree_.mkdir("small");
        w_.includeSubfolders = true;
        watch({w_});
        pass();
        EXPECT_IN_CHILD(loop().watcher_count() == 1, failures);
        for (int i = 0; i < 30; ++i) tree_.mkdir("in/s" + std::to_string(i));
        w_.folder = w.folder;
        watch({w_});
        break;
      case Moment::kWatcherLost:
        w_.includeSubfolders = true;
        tree_.mkdir("in/s0");
        watch({w_});
        pass();
        EXPECT_IN_CHILD(loop().watcher_count() == 1, failures);
        // The folder moved away and another one, with more subfolders than watches, put there.
        fs::rename(w.folder, tree_.path("moved-away"));
        for (int i = 0; i < 30; ++i) tree_.mkdir("in/s" + std::to_string(i));
        break;
    }
    const std::string early = write_image(tree_, "in/early.jpg");
    if (GetParam().moment == Moment::kWatcherLost) {
      // Passes until the old watcher's thread has heard its folder leave.
      EXPECT_IN_CHILD(testing::eventually([&] {
                        pass();
                        return count_status("w", "scanning") > 0;
                      }),
                      failures);
    } else {
      pass();
    }
    return early;
  }
  // Lets a watcher start.
  void release(std::string& failures) {
    if (GetParam().limits.watches < 100) {
      EXPECT_IN_CHILD(velmora::testing::set_inotify_limits({.instances = 8, .watches = 100}).empty(),
                      failures);
      return;
    }
    hog_.reset();
    // The instances of a process that ended are given back a little later.
    EXPECT_IN_CHILD(testing::eventually([] {
                      const int fd = ::inotify_init1(IN_CLOEXEC);
                      if (fd >= 0) ::close(fd);
                      return fd >= 0;
                    }),
                    failures);
  }

  WatchFolder w_;
  std::unique_ptr<velmora::testing::InotifyHog> hog_;
};

TEST_P(DeafWatcherTest, IsScannedAsPollingSaysSoAndTriesTheWatcherAgain) {
  if (auto why = velmora::testing::inotify_limits_unavailable()) GTEST_SKIP() << *why;
  const std::string outcome = with_limits(GetParam().limits, [&] {
    std::string failures;
    const std::string early = arm(failures);
    const std::size_t watchers = loop().watcher_count();  // those of other folders
    EXPECT_IN_CHILD(count_status("w", "scanning") == 1, failures);
    const std::vector<json::Value> said = statuses_of("w");
    EXPECT_IN_CHILD(!said.empty() && said.back().find("error")->is_string() &&
                        !said.back().find("error")->as_string().empty(),
                    failures);
    EXPECT_IN_CHILD(std::ranges::count_if(records_,
                                          [](const std::string& r) {
                                            return r.starts_with("warn: watch folder w:") &&
                                                   r.find("scanned every 60 s") != std::string::npos;
                                          }) == 1,
                    failures);
    const int tried = starts(w_.folder);
    EXPECT_IN_CHILD(tried >= 1, failures);

    const std::string late = write_image(tree_, "in/late.jpg");
    for (int i = 0; i < 59; ++i) {
      advance(1);
      pass();
    }
    EXPECT_IN_CHILD(job_count("w") == 0, failures);
    EXPECT_IN_CHILD(starts(w_.folder) == tried, failures);
    advance(1);
    pass();  // a minute on: tried again and scanned again; early is ready, late first seen
    EXPECT_IN_CHILD(starts(w_.folder) == tried + 1, failures);
    EXPECT_IN_CHILD(count_status("w", "scanning") == 2, failures);
    EXPECT_IN_CHILD(job_count("w") == 1 && job_paths(newest_job("w")) == std::vector<std::string>{early},
                    failures);
    advance(60);
    pass();
    EXPECT_IN_CHILD(job_count("w") == 2 && job_paths(newest_job("w")) == std::vector<std::string>{late},
                    failures);
    EXPECT_IN_CHILD(loop().watcher_count() == watchers, failures);

    release(failures);
    advance(60);
    pass();
    EXPECT_IN_CHILD(loop().watcher_count() == watchers + 1, failures);
    EXPECT_IN_CHILD(
        !statuses_of("w").empty() && statuses_of("w").back().find("status")->as_string() == "watching",
        failures);
    EXPECT_IN_CHILD(
        std::ranges::count_if(
            records_, [](const std::string& r) { return r.starts_with("info: watch folder w:"); }) == 1,
        failures);
    const std::string b = write_image(tree_, "in/b.jpg");
    EXPECT_IN_CHILD(jobs_by_events("w", 3), failures);
    EXPECT_IN_CHILD(job_count("w") == 3 && job_paths(newest_job("w")) == std::vector<std::string>{b},
                    failures);
    EXPECT_IN_CHILD(starts(w_.folder) == tried + 3, failures);
    return failures;
  });
  EXPECT_EQ(outcome, "");
}

INSTANTIATE_TEST_SUITE_P(
    Moments, DeafWatcherTest,
    ::testing::Values(
        DeafArming{"FirstActivePass", Moment::kFirstPass, {.instances = 4, .watches = 100}},
        DeafArming{"AutomationSwitchedOn", Moment::kAutomationSwitchedOn, {.instances = 4, .watches = 100}},
        DeafArming{"FolderAddedToTheList", Moment::kFolderAdded, {.instances = 4, .watches = 100}},
        DeafArming{"FolderChangedInTheList", Moment::kFolderChanged, {.instances = 8, .watches = 10}},
        DeafArming{"WatcherLost", Moment::kWatcherLost, {.instances = 8, .watches = 10}}),
    [](const ::testing::TestParamInfo<DeafArming>& param) { return std::string(param.param.name); });

// The watches run out before every subfolder is watched: the watcher cannot start, the folder
// with its subfolders is scanned as in polling mode, and the tree is walked again to watch it
// only that often; with more watches allowed it starts.
TEST_F(WatcherLimitTest, WatchesUsedUpBeforeAllSubfoldersScansAsPollingUntilTheWatcherStarts) {
  if (auto why = velmora::testing::inotify_limits_unavailable()) GTEST_SKIP() << *why;
  for (int i = 0; i < 30; ++i) tree_.mkdir("in/s" + std::to_string(i));
  const std::string outcome = with_limits({.instances = 8, .watches = 10}, [&] {
    std::string failures;
    WatchFolder f = folder("deep");
    f.includeSubfolders = true;
    f.pollingInterval = 60;
    watch({f});
    const std::string top = write_image(tree_, "in/top.jpg");
    const std::string below = write_image(tree_, "in/s17/below.png");
    for (int i = 0; i < 60; ++i) {
      pass();
      advance(1);
    }
    EXPECT_IN_CHILD(starts(f.folder) == 1, failures);
    pass();
    EXPECT_IN_CHILD(starts(f.folder) == 2, failures);
    EXPECT_IN_CHILD(loop().watcher_count() == 0, failures);
    EXPECT_IN_CHILD(
        (job_count("deep") == 1 && job_paths(newest_job("deep")) == std::vector<std::string>{below, top}),
        failures);

    EXPECT_IN_CHILD(velmora::testing::set_inotify_limits({.instances = 8, .watches = 100}).empty(), failures);
    advance(60);
    pass();
    EXPECT_IN_CHILD(loop().watcher_count() == 1, failures);
    const std::string later = write_image(tree_, "in/s3/later.png");
    EXPECT_IN_CHILD(jobs_by_events("deep", 2), failures);
    EXPECT_IN_CHILD(
        job_count("deep") == 2 && job_paths(newest_job("deep")) == std::vector<std::string>{later}, failures);
    return failures;
  });
  EXPECT_EQ(outcome, "");
}

// A folder below whose path is too long to name cannot be watched or scanned: it is passed over,
// and the rest of the folder is watched by a watcher that starts once.
TEST_F(WatchLoopTest, AFolderBelowWithAPathTooLongToNameIsPassedOver) {
  int starts = 0;
  host_.start_watcher = [&starts](const std::string& path, bool recursive,
                                  platform::DirWatchHandler handler) {
    ++starts;
    return start_dir_watcher(path, recursive, std::move(handler));
  };
  const velmora::testing::DeepFolder deep(tree_.path("in"), "deep", 4200, "lost.jpg",
                                          testing::image_bytes("lost.jpg"));
  ASSERT_GT(deep.deepest_length(), 4096u);
  WatchFolder f = folder("long");
  f.includeSubfolders = true;
  watch({f});
  pass();
  EXPECT_EQ(loop().watcher_count(), 1u);
  const std::string a = write_image(tree_, "in/a.jpg");
  ASSERT_TRUE(testing::eventually([&] {
    pass();
    advance(1);
    return job_count("long") == 1;
  }));
  EXPECT_THAT(job_paths(newest_job("long")), ElementsAre(a));
  advance(5);
  pass();
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(job_count("long"), 1u);
}

TEST(ForwardWatchEvent, ChangesSendTheFolderIdAndErrorsAreDropped) {
  auto channel = std::make_shared<ChangeChannel>();
  platform::DirWatchHandler handler = forward_watch_event(channel, "f-1");
  handler({});
  handler(std::unexpected(std::string("No space left on device (os error 28)")));
  handler({});
  EXPECT_THAT(channel->drain(), ElementsAre("f-1", "f-1"));
  EXPECT_THAT(channel->drain(), IsEmpty());
}

}  // namespace
}  // namespace velmora::watch
