// In-process tests of command bodies whose faults the end-to-end driver cannot provoke: folders
// that cannot be made, an engine that fails abnormally, the form of the reports.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/json/parse.h"
#include "core/log/log.h"
#include "src/app/app.h"
#include "src/app/async_commands.h"
#include "src/app/dispatcher.h"
#include "src/app/estimate_cache.h"
#include "src/app/health.h"
#include "src/app/preview_pool.h"
#include "src/app/setup.h"
#include "src/app/task_pool.h"
#include "src/app/test_support.h"
#include "testing/temp_folder.h"
#include "testing/write_file.h"

namespace velmora::app {
namespace {

using velmora::testing::TempFolder;
using velmora::testing::write_file;

// Points the app's folders into the temporary one, with the logs below the data folder and the
// cache apart from it. Only paths are set here, so a test can first plant a file or link where a
// folder should go. Set-up is left to the caller: tests that need storage call setup_app
// themselves.
std::unique_ptr<App> app_in(const TempFolder& dir) {
  auto app = make_app();
  app->folders.data = dir.path("data/pl.halvertin.velmora");
  app->folders.logs = dir.path("data/pl.halvertin.velmora/logs");
  app->folders.cache = dir.path("cache/pl.halvertin.velmora");
  return app;
}

// Runs one command and waits for its answer.
std::expected<std::string, std::string> call(App& app, std::string_view name, std::string_view args) {
  // The callback writes to these locals by reference, possibly from another thread, so this
  // function must not return before the answer has come.
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::expected<std::string, std::string>> got;
  bool handled = dispatch_command(app, name, args, [&](std::expected<std::string, std::string> answer) {
    // Notifying while the lock is held keeps the waiter from returning, and so from destroying the
    // condition variable, until the callback has finished with it.
    std::lock_guard g(m);
    got = std::move(answer);
    cv.notify_all();
  });
  // An unknown name gets no callback, so waiting for one would hang. The error text is made here
  // instead.
  if (!handled) return std::unexpected(command_not_found(name));
  std::unique_lock lock(m);
  // The predicate covers an answer that came before the wait began, as well as spurious wake-ups.
  cv.wait(lock, [&] { return got.has_value(); });
  return *got;
}

TEST(ImportFolderTest, FolderOfTheFirstPath) {
  TempFolder dir;
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {dir.path(), dir.path()},             // an existing folder is itself
      {dir.path("photo.jpg"), dir.path()},  // a file that need not exist: its folder
      {"photo.jpg", ""},                    // one relative component
      {"a/b/", "a"},
      {"/photo.jpg", "/"},
      {"/", "/"},  // the root exists as a folder
      {"", std::nullopt},
  };
  // The comparison is between optionals, so the empty folder of "photo.jpg" and the missing folder
  // of an empty path are different results. For "a/b/" the trailing slash is dropped first: the
  // last component is "b" and its folder "a".
  for (const auto& [path, folder] : cases) EXPECT_EQ(import_folder(path), folder) << path;
}

// Two key orders are fixed here: the health report keeps its own order, version first, while the
// resources and the indented form are sorted by key.
TEST(HealthTest, FormsAndKeyOrders) {
  HealthReport r{"0.1.2", "linux", "x86_64", true, false};
  EXPECT_EQ(
      health_json(r),
      R"({"version":"0.1.2","os":"linux","arch":"x86_64","dataDirectoryWritable":true,"updaterConfigured":false})");
  // The text is checked from both ends because the thread count in the middle depends on the
  // machine. The expected architecture and system are literal values.
  std::string resources = json::to_text(processing_resources());
  EXPECT_TRUE(
      resources.starts_with(R"({"arch":"x86_64","cpuLimitScope":"cooperative duty cycle","cpuThreads":)"))
      << resources;
  EXPECT_TRUE(resources.ends_with(
      R"("distribution":"direct","encoders":["jpeg","png","webp","tiff"],"engine":"CPU","formats":["jpeg","png","webp","tiff"],"gpu":false,"memoryLimitScope":"decoder allocation per concurrent image; intermediate buffers are estimated","memoryMb":null,"os":"linux"})"))
      << resources;

  // The keys go in as b, a, c and come out as a, b, c. Array order is kept, and empty arrays and
  // objects stay on one line even when nested.
  auto doc = json::parse_value(R"({"b":[1,{}],"a":{"x":[]},"c":null})").value();
  EXPECT_EQ(indented_json(doc),
            "{\n  \"a\": {\n    \"x\": []\n  },\n  \"b\": [\n    1,\n    {}\n  ],\n  \"c\": null\n}");
}

TEST(HealthTest, DataFolderThatCannotBeMade) {
  TempFolder dir;
  // With a regular file at "data" no folder can be made below it. This fails for root as well,
  // which taking away write permission would not.
  write_file(dir.path("data"), "a file where the folder should be");
  auto app = app_in(dir);
  EXPECT_FALSE(health(*app).dataDirectoryWritable);
  EXPECT_EQ(app_data_file(*app, "x").error(), "Cannot create application data directory");
  EXPECT_EQ(export_diagnostics(*app).error(), "Cannot create application data directory");
  // A missing data path is a different error from a path that cannot be created, and the message
  // has to tell them apart.
  app->folders.data.reset();
  EXPECT_EQ(app_data_file(*app, "x").error(), "Cannot locate application data");
}

TEST(HealthTest, ProbeCreatesTheFolderAndLeavesNothing) {
  TempFolder dir;
  auto app = app_in(dir);
  EXPECT_TRUE(health(*app).dataDirectoryWritable);
  struct stat st {};
  EXPECT_EQ(::stat(app->folders.data->c_str(), &st), 0);
  std::string probe = *app->folders.data + "/.health-probe";
  EXPECT_NE(::stat(probe.c_str(), &st), 0);
  // A probe that already exists must neither fail the check nor outlive it.
  write_file(probe, "left over by a crash");
  EXPECT_TRUE(health(*app).dataDirectoryWritable);
  EXPECT_NE(::stat(probe.c_str(), &st), 0);

  ::mkdir((*app->folders.data + "/diagnostics.json").c_str(), 0700);  // the report cannot be written
  // A file cannot take the place of the folder made above, so the export fails although the data
  // folder itself is writable.
  EXPECT_EQ(export_diagnostics(*app).error(), "Cannot write diagnostic report");
  // The folder planted as diagnostics.json may be the sole entry left, so a temporary file from
  // the failed export would show up here.
  for (const auto& entry : std::filesystem::directory_iterator(*app->folders.data)) {
    EXPECT_EQ(entry.path().filename(), "diagnostics.json") << "nothing half-written is left beside it";
  }
}

TEST(HealthTest, PlantedLinksAreReplacedNeverWrittenThrough) {
  TempFolder dir;
  auto app = app_in(dir);
  // Called for its side effect: the data folder must exist before links can be put into it.
  ASSERT_TRUE(app_data_file(*app, "x"));
  const std::string data = *app->folders.data;
  const std::string victim = dir.path("victim");
  write_file(victim, "precious");
  // Both links lead to one file with known content, so a write through either of them would show
  // as a change of that content.
  ASSERT_EQ(::symlink(victim.c_str(), (data + "/.health-probe").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (data + "/diagnostics.json").c_str()), 0);

  EXPECT_TRUE(health(*app).dataDirectoryWritable);
  EXPECT_EQ(testing::read_file(victim), "precious");
  struct stat st {};
  // lstat looks at the link itself. stat would follow it to the victim and could not tell whether
  // the link is still there.
  EXPECT_NE(::lstat((data + "/.health-probe").c_str(), &st), 0) << "the link itself is gone";

  auto exported = export_diagnostics(*app);
  ASSERT_TRUE(exported) << exported.error();
  const std::string report = data + "/diagnostics.json";
  // The answer is the report's path as a JSON string, quotes and escapes included.
  EXPECT_EQ(*exported, json::to_text(json::Value(report)));
  EXPECT_EQ(testing::read_file(victim), "precious");
  ASSERT_EQ(::lstat(report.c_str(), &st), 0);
  // Under lstat a surviving link would not count as a regular file, so this shows that the export
  // replaced the link.
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_TRUE(testing::read_file(report).starts_with("{\n  \"cache\""));

  // A link whose target does not exist yet is not followed to create it either.
  const std::string planted = dir.path("planted");
  // The first export left a regular file under this name, which must go before a link can take it.
  // The probe's name is already free.
  ASSERT_EQ(::unlink(report.c_str()), 0);
  ASSERT_EQ(::symlink(planted.c_str(), report.c_str()), 0);
  ASSERT_EQ(::symlink(planted.c_str(), (data + "/.health-probe").c_str()), 0);
  EXPECT_TRUE(health(*app).dataDirectoryWritable);
  ASSERT_TRUE(export_diagnostics(*app));
  // Opening a dangling link for creation would make its target, so the target's absence shows that
  // neither write followed its link.
  EXPECT_NE(::lstat(planted.c_str(), &st), 0);
}

// Before the preview lock is broken below, for good in this process.
// The page estimates the whole queue again after every job: a file unchanged since, with the same
// pipeline, is answered from what was computed; any change of the file or the pipeline computes.
TEST(EstimateImageTest, AnUnchangedFileWithTheSamePipelineIsNotEstimatedAgain) {
  TempFolder dir;
  auto app = app_in(dir);
  ASSERT_TRUE(setup_app(*app).has_value());
  // A plain int is enough: call waits for each answer under a mutex, which orders the increment
  // before the reads in the test.
  int computed = 0;
  // The right side is evaluated before the assignment, so real holds the engine's own function and
  // the wrapper does not call itself.
  app->engine.estimate_output_size = [&computed, real = app->engine.estimate_output_size](
                                         const std::string& path, const Pipeline& pipeline) {
    ++computed;
    return real(path, pipeline);
  };
  const std::string photo = dir.path("photo.png");
  testing::write_png(photo, 64, 48);
  auto args = [&](const std::string& format, const std::string& path) {
    return R"({"path":")" + path + R"(","pipeline":)" + json::to_text(testing::pipeline_value("", format)) +
           "}";
  };
  auto estimate = [&](const std::string& format, const std::string& path) {
    auto answer = call(*app, "estimate_image", args(format, path));
    EXPECT_TRUE(answer.has_value()) << answer.error();
    // A fatal assertion cannot be used in a lambda that returns a value, so a failed estimate is
    // reported above and yields an empty string.
    return answer.value_or("");
  };

  const std::string png = estimate("png", photo);
  EXPECT_EQ(computed, 1);
  EXPECT_EQ(estimate("png", photo), png);
  EXPECT_EQ(computed, 1) << "the same file and pipeline again";
  const std::string jpeg = estimate("jpeg", photo);
  EXPECT_EQ(computed, 2) << "another pipeline";
  EXPECT_EQ(estimate("png", photo), png);
  EXPECT_EQ(estimate("jpeg", photo), jpeg);
  EXPECT_EQ(computed, 2) << "both pipelines are kept";

  // Each change of the file computes anew, and the answer is the one for the file as it is now.
  struct Change {
    const char* name;
    std::function<void()> make;
  };
  // The changes run in this order on the same file, each starting from the state the one before it
  // left.
  const Change changes[] = {
      {"rewritten larger", [&] { testing::write_png(photo, 96, 64); }},
      {"same bytes, later modification time",
       [&] {
         // The access time is left alone and the modification time becomes 2,000,000,000 seconds
         // after the epoch. Size and content stay as they were, so a cache keyed on path and size
         // alone would give a stale answer.
         struct timespec times[2] = {{0, UTIME_OMIT}, {2'000'000'000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, photo.c_str(), times, 0), 0);
       }},
      {"replaced by a copy with the same size and time",
       [&] {
         const std::string copy = dir.path("copy.png");
         // The copy is a new file with its own inode. It is given the original's times, access
         // first and then modification, before it takes the name.
         std::filesystem::copy_file(photo, copy);
         struct stat st {};
         ASSERT_EQ(::stat(photo.c_str(), &st), 0);
         struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
         // After the rename the path, size and modification time all match the earlier state, so
         // the change has to be noticed by the file's identity or its change time.
         std::filesystem::rename(copy, photo);
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    change.make();
    // Counting from here makes each case independent of the earlier ones: one computation for the
    // first request, none for the second.
    const int before = computed;
    const std::string now = estimate("png", photo);
    EXPECT_EQ(computed, before + 1);
    EXPECT_EQ(estimate("png", photo), now);
    EXPECT_EQ(computed, before + 1);
  }

  // A failure is not kept: the file that could not be read is estimated once it can.
  const std::string later = dir.path("later.png");
  EXPECT_FALSE(call(*app, "estimate_image", args("png", later)).has_value());
  testing::write_png(later);
  // Taken after the failed request, which may itself have reached the engine, so only the
  // successful estimate is counted.
  const int before = computed;
  EXPECT_NE(estimate("png", later), "");
  EXPECT_EQ(computed, before + 1);
}

TEST(EstimateCacheTest, KeepsTheMostRecentlyUsedDocuments) {
  // The two limits are two documents and two paths within each, as the steps below show. The
  // strings "a", "b" and "c" stand for documents, and the file keys differ by path unless changed
  // further down.
  EstimateCache cache(2, 2);
  auto file = [](const char* path) { return EstimateCache::FileKey{path, {1, 2}, 3, {4, 5}}; };
  cache.store("a", file("x"), 1);
  cache.store("b", file("x"), 2);
  // A lookup counts as use. Without it "a" would be the oldest and storing "c" would drop it
  // instead of "b".
  EXPECT_EQ(cache.find("a", file("x")), 1u);  // "a" used last, "b" the oldest
  cache.store("c", file("x"), 3);
  EXPECT_EQ(cache.find("b", file("x")), std::nullopt);
  EXPECT_EQ(cache.find("a", file("x")), 1u);
  EXPECT_EQ(cache.find("c", file("x")), 3u);
  // A path estimated anew keeps only its last state; a full document starts over.
  EstimateCache::FileKey changed = file("x");
  // Same path, other size: the new state replaces the old one under "c" rather than taking a
  // second place.
  changed.size = 9;
  cache.store("c", changed, 4);
  EXPECT_EQ(cache.find("c", file("x")), std::nullopt);
  EXPECT_EQ(cache.find("c", changed), 4u);
  cache.store("c", file("y"), 5);
  // "c" already holds x and y, its limit of two, so storing z clears both and leaves z alone.
  cache.store("c", file("z"), 6);
  EXPECT_EQ(cache.find("c", changed), std::nullopt);
  EXPECT_EQ(cache.find("c", file("z")), 6u);
}

TEST(PreviewLockTest, AnAbnormalEndBreaksEveryLaterPreview) {
  TempFolder dir;
  auto app = app_in(dir);
  ASSERT_TRUE(setup_app(*app).has_value());
  // The engine throws instead of returning an error. An ordinary error would leave the lock
  // usable; an exception leaves it poisoned.
  app->engine.estimate_output_size = [](const std::string&,
                                        const Pipeline&) -> std::expected<std::uint64_t, std::string> {
    throw std::runtime_error("decoder exploded");
  };
  std::string pipeline = json::to_text(testing::pipeline_value(dir.path()));
  std::string args = R"({"path":"x.png","pipeline":)" + pipeline + "}";
  auto first = call(*app, "estimate_image", args);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "Preview task failed: decoder exploded");
  // No x.png is ever made, so an error about the file would show that a command got past the lock.
  for (const char* name : {"estimate_image", "compare_image", "compare_sample_image"}) {
    EXPECT_EQ(call(*app, name, args).error(), "poisoned lock: another task failed inside") << name;
  }
  EXPECT_EQ(call(*app, "inspect_image", R"({"path":"x.png","maxEdge":64})").error(),
            "poisoned lock: another task failed inside");
  EXPECT_EQ(call(*app, "clear_cache", "{}").error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(call(*app, "load_value", R"({"key":"k"})").value(), "null") << "other commands go on";
}

TEST(StoredValuesTest, SavedPreferencesSetTheLogLevelAtOnce) {
  TempFolder dir;
  auto app = app_in(dir);
  ASSERT_TRUE(setup_app(*app).has_value());
  ASSERT_EQ(call(*app, "save_value", R"({"key":"preferences","value":{"logLevel":"debug"}})").value(),
            "null");
  // The level is read right after the answer, with no restart between. It belongs to the process,
  // not to this app.
  EXPECT_EQ(log::max_level(), log::Level::Debug);
  ASSERT_EQ(call(*app, "save_value", R"({"key":"preferences","value":{"logLevel":"error"}})").value(),
            "null");
  EXPECT_EQ(log::max_level(), log::Level::Error);
  // The level in this document is valid by itself, but the unknown key refuses the document as a
  // whole.
  EXPECT_FALSE(call(*app, "save_value", R"({"key":"preferences","value":{"logLevel":"debug","bogus":1}})"));
  EXPECT_EQ(log::max_level(), log::Level::Error) << "a refused document changes nothing";
  // Keys are case-sensitive: "Preferences" is stored like any other value and does not touch the
  // level.
  ASSERT_TRUE(call(*app, "save_value", R"({"key":"Preferences","value":{"logLevel":"debug"}})"));
  EXPECT_EQ(log::max_level(), log::Level::Error);
}

TEST(DispatcherTest, CommandsBeforeSetUpAreRefusedAndAsyncOnesAnswerFromTheirTask) {
  TempFolder dir;
  // setup_app is deliberately not called, so no storage exists yet.
  auto app = app_in(dir);
  EXPECT_EQ(call(*app, "load_value", R"({"key":"k"})").error(),
            "invalid args `db` for command `load_value`: state `Storage` is not managed");
  // Atomic because the callback sets it from a pool task while the test thread reads it.
  std::atomic<bool> answered{false};
  bool handled = dispatch_command(*app, "import_images", R"({"paths":"x"})", [&](auto answer) {
    EXPECT_EQ(
        answer.error(),
        "invalid args `paths` for command `import_images`: invalid type: string \"x\", expected a sequence");
    answered = true;
  });
  EXPECT_TRUE(handled) << "an asynchronous command is accepted before its arguments are read";
  // The callback refers to a local, so the task must be finished before the flag is read and
  // before the test ends.
  app->tasks.wait_idle();
  EXPECT_TRUE(answered);
  // Names are matched exactly. With the trailing space the command is refused by the return value
  // and the callback is not called.
  EXPECT_FALSE(dispatch_command(*app, "load_value ", "{}", [](auto) { ADD_FAILURE() << "answered"; }));
}

TEST(TaskPoolTest, ABlockedTaskNeverHoldsBackTheNextOne) {
  // The first task cannot end until the second has run. A pool that ran tasks one after another
  // would hang in wait_idle.
  TaskPool pool(8);
  std::mutex m;
  std::condition_variable cv;
  bool second_ran = false;
  pool.submit([&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return second_ran; });  // waits for a task submitted after it
  });
  pool.submit([&] {
    std::lock_guard lock(m);
    second_ran = true;
    cv.notify_all();
  });
  pool.wait_idle();
  EXPECT_TRUE(second_ran);
}

TEST(PreviewPoolTest, ClickedWorkGoesAheadOfQueuedBackgroundWork) {
  // {threads, background tasks before the click}: the click is taken before every background task
  // still queued, and with two threads or more it starts while background work holds the others.
  const std::pair<std::size_t, int> cases[] = {{1, 3}, {2, 3}, {4, 6}};
  for (const auto& [threads, before] : cases) {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::vector<std::string> order;
    int started = 0;
    {
      // The pool lives in an inner block so that its threads are gone before the order is read and
      // before the mutex they use is destroyed.
      PreviewPool pool({.threads = threads});
      for (int i = 0; i < before; ++i) {
        pool.submit(PreviewPriority::kBackground, [&, i] {
          std::unique_lock lock(m);
          ++started;
          cv.notify_all();
          // Each background task holds its thread here and records itself only after the gate
          // opens, so "click" can be recorded ahead of tasks that started earlier.
          cv.wait(lock, [&] { return open; });
          order.push_back("b" + std::to_string(i));
        });
      }
      {
        // Without this wait a pool of one thread might take the click first, and the position
        // expected below would depend on timing.
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return started > 0; });
      }
      pool.submit(PreviewPriority::kClicked, [&] {
        std::lock_guard lock(m);
        order.push_back("click");
        cv.notify_all();
      });
      {
        std::unique_lock lock(m);
        // With a thread kept free the click runs while background work holds the others; the one
        // thread of a pool of one is held by the first background task.
        if (threads > 1) {
          EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !order.empty(); }))
              << "threads " << threads;
        }
        open = true;
        cv.notify_all();
      }
      pool.wait_idle();
    }
    ASSERT_EQ(order.size(), static_cast<std::size_t>(before + 1)) << "threads " << threads;
    const auto click = std::find(order.begin(), order.end(), "click") - order.begin();
    // With one thread, b0 already holds it when the click arrives, giving b0, click and then the
    // rest: position 1. With more threads the click finishes while the gate is still shut:
    // position 0.
    EXPECT_EQ(click, threads == 1 ? 1 : 0) << "threads " << threads;
  }
}

TEST(PreviewPoolTest, GivesMemoryBackOnceAfterABurst) {
  // Declared before the pool, so it outlives the threads that may still call the idle hook.
  std::atomic<int> trims{0};
  PreviewPool pool({.threads = 2, .on_idle = [&] { ++trims; }, .idle_delay = std::chrono::milliseconds(20)});
  for (int i = 0; i < 5; ++i) pool.submit(PreviewPriority::kBackground, [] {});
  // Polls for up to two seconds, 200 times 10 ms, and stops at the first trim.
  for (int i = 0; i < 200 && trims == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Five times the idle delay, long enough for an unwanted second trim to appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(trims, 1) << "one burst, one trim";
  // New work arms the trim again, so the count goes from one to two.
  pool.submit(PreviewPriority::kClicked, [] {});
  for (int i = 0; i < 200 && trims == 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(trims, 2);
}

TEST(PreviewPoolTest, EstimatesRunOnThreadsOfTheirOwnAndHoldUpNothingElse) {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int running = 0, most = 0, others = 0;
  std::set<std::thread::id> estimate_threads;
  bool estimate_elsewhere = false, other_on_estimate_thread = false;
  {
    // The hook runs on the estimate thread itself and records its id, which the tasks then compare
    // with their own.
    PreviewPool pool({.threads = 2, .estimate_threads = 1, .on_estimate_thread = [&] {
                        std::lock_guard lock(m);
                        estimate_threads.insert(std::this_thread::get_id());
                      }});
    for (int i = 0; i < 6; ++i) {
      pool.submit(PreviewPriority::kEstimate, [&] {
        std::unique_lock lock(m);
        estimate_elsewhere |= !estimate_threads.contains(std::this_thread::get_id());
        // The count rises before the wait, and the wait releases the mutex. A second estimate
        // thread could therefore enter and bring the maximum to 2.
        most = std::max(most, ++running);
        cv.wait(lock, [&] { return open; });
        --running;
      });
    }
    for (const PreviewPriority other : {PreviewPriority::kBackground, PreviewPriority::kClicked}) {
      pool.submit(other, [&] {
        std::lock_guard lock(m);
        // Thumbnail and click work must not borrow the estimate thread, even though the ordinary
        // pool has just two threads.
        other_on_estimate_thread |= estimate_threads.contains(std::this_thread::get_id());
        ++others;
        cv.notify_all();
      });
    }
    {
      std::unique_lock lock(m);
      // The thumbnail and the click are done while every estimate still waits.
      EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return others == 2; }));
      // Opened even if the wait timed out, since the estimates would otherwise block wait_idle for
      // good.
      open = true;
      cv.notify_all();
    }
    pool.wait_idle();
  }
  EXPECT_EQ(most, 1) << "one estimate thread";
  EXPECT_EQ(estimate_threads.size(), 1u);
  EXPECT_FALSE(estimate_elsewhere);
  EXPECT_FALSE(other_on_estimate_thread);
}

TEST(PreviewPoolTest, APreviewTheUserOpensAndAThumbnailAreAnsweredBeforeTheQueuedEstimates) {
  TempFolder dir;
  auto app = app_in(dir);
  ASSERT_TRUE(setup_app(*app).has_value());
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> answers;
  int unblocking = 0;
  // Estimates stay blocked until the gate opens, which the callbacks below do once both other
  // requests have been answered.
  app->engine.estimate_output_size = [&](const std::string&,
                                         const Pipeline&) -> std::expected<std::uint64_t, std::string> {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return open; });
    return 1;
  };
  app->engine.inspect_image_file = [](const std::string&,
                                      std::uint32_t) -> std::expected<ImageDetails, std::string> {
    return ImageDetails{.format = "Png", .width = 24, .height = 16};
  };
  const std::string photo = dir.path("photo.png");
  testing::write_png(photo);
  const std::string pipeline = json::to_text(testing::pipeline_value(dir.path("out")));
  auto record = [&](std::string what) {
    // The label is copied because the parameter is gone when the callback runs. The other captures
    // refer to the test's locals, which outlive the callbacks thanks to wait_idle below.
    return [&, what](std::expected<std::string, std::string> answer) {
      std::lock_guard lock(m);
      // A failure changes the recorded text, so it no longer matches the plain labels compared at
      // the end.
      answers.push_back(what + (answer ? "" : " failed: " + answer.error()));
      // The click and the thumbnail open the estimates' gate: each waited behind the estimates if
      // they shared its threads.
      if (what != "estimate" && ++unblocking == 2) open = true;
      cv.notify_all();
    };
  };
  const std::string thumbnail = R"({"path":")" + photo + R"(","maxEdge":128,"background":true})";
  // Every request has its own path, photo.png0 to photo.png11, so none can be answered from
  // another's cached estimate. The files need not exist for the replaced engine function.
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(
        dispatch_command(*app, "estimate_image",
                         R"({"path":")" + photo + std::to_string(i) + R"(","pipeline":)" + pipeline + "}",
                         record("estimate")));
  }
  ASSERT_TRUE(dispatch_command(*app, "inspect_image", thumbnail, record("thumbnail")));
  // The same command without "background" is the preview the user opened; the flag is what makes
  // the request above a thumbnail.
  ASSERT_TRUE(dispatch_command(*app, "inspect_image", R"({"path":")" + photo + R"(","maxEdge":1400})",
                               record("preview")));
  {
    std::unique_lock lock(m);
    // Without the estimates' own threads the thumbnail would wait behind estimates that wait for
    // it: the limit only keeps a broken build from hanging.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return open; }));
    open = true;
    cv.notify_all();
  }
  // All callbacks must be done before the answers are read without the lock and before the locals
  // they use are destroyed.
  app->previews.wait_idle();
  ASSERT_EQ(answers.size(), 14u);
  // Compared as a set because the thumbnail and the preview may finish in either order. No
  // estimate can precede them, since the gate opens with the second of the two.
  EXPECT_EQ(std::set<std::string>(answers.begin(), answers.begin() + 2),
            (std::set<std::string>{"preview", "thumbnail"}));
  // With 12 estimates, one thumbnail and one preview the total is 14, and the exact labels show
  // that the estimates and the thumbnail succeeded.
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "estimate"), 12);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "thumbnail"), 1);
}

}  // namespace
}  // namespace velmora::app
