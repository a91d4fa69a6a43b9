// Jobs run by the job runner and the command-line runner against a real history database, with
// the test build's worker and a misbehaving fake worker.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/test_images.h"
#include "core/json/parse.h"
#include "src/jobs/cli_runner.h"
#include "src/jobs/job_runner.h"
#include "src/jobs/output_folder.h"
#include "src/jobs/quit_jobs.h"
#include "src/jobs/test_support.h"
#include "src/storage/history.h"
#include "src/storage/settings.h"
#include "testing/temp_folder.h"

namespace velmora::jobs {
namespace {

using namespace velmora::jobs::testing;
using velmora::testing::TempFolder;

// Everything a job tells the outside world.
struct Recorder {
  // Guards the three lists below, because events arrive on the thread running the job while a test
  // may be reading them from another. Tests read the lists directly only where no job is adding to
  // them.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<DesktopNotification> notifications;
  std::vector<std::string> opened;
  // Optional hook, run on the thread that delivers the event, so a hook that blocks also holds up
  // the job. Set it before the job starts.
  std::function<void(std::string_view, std::string_view)> on_event;

  // Returns a copy made under the lock, so it can be called in the middle of a job, as the quit
  // gate test does from record_end.
  std::vector<std::string> event_names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> names;
    for (auto& [name, payload] : events) names.push_back(name);
    return names;
  }
};

// Gives each test a new history database in its own temporary folder. Job ids therefore start at 1
// and count up by one per created job, which is why the tests can name rows by number.
class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ignore_write_signals();
    auto opened = storage::open_storage(dir.path("history.sqlite3"), false);
    // A fatal failure here also skips the test body, so no test runs with a null db.
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
    host.storage = db;
    host.state = &state;
    host.worker_program = VELMORA_WORKER_TEST;
    host.events = [this](std::string_view name, std::string_view payload) {
      {
        // The inner block releases the mutex before the hook runs. The mutex is not recursive, so
        // a hook calling event_names() with the lock still held would deadlock.
        std::lock_guard lock(rec.mutex);
        rec.events.emplace_back(name, payload);
      }
      if (rec.on_event) rec.on_event(name, payload);
    };
    host.desktop.notify = [this](DesktopNotification n) {
      std::lock_guard lock(rec.mutex);
      rec.notifications.push_back(std::move(n));
    };
    // Reports success without opening anything; tests check the recorded path instead.
    host.desktop.open_path = [this](std::string_view path) -> std::expected<void, std::string> {
      std::lock_guard lock(rec.mutex);
      rec.opened.emplace_back(path);
      return {};
    };
    // The environment belongs to the whole test process, so a fake worker mode set by an earlier
    // test would otherwise still apply here.
    unsetenv("VELMORA_FAKE_WORKER");
  }

  void set_preferences(const std::string& json_text) {
    // The text is dereferenced without a check, so it must be valid JSON. A failed ASSERT returns
    // from this helper only, and the calling test goes on.
    ASSERT_TRUE(storage::put_setting(*db, "preferences", *json::parse_value(json_text)));
  }

  json::Value report(std::int64_t id = 1) {
    auto r = storage::load_job_report(*db, id);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json::Value();
  }
  static std::string text(const json::Value* v) {
    return v != nullptr && v->is_string() ? v->as_string() : "<none>";
  }
  // Keeps the report's order, which need not be the order of the input: in the cancel test the
  // skipped b comes before slow-a.
  std::vector<std::string> file_statuses(const json::Value& r) {
    std::vector<std::string> out;
    for (const auto& f : r.find("files")->as_array()) out.push_back(text(f.find("status")));
    return out;
  }

  // One worker by default makes the order of the entries predictable. The runtime block is filled
  // in so that a "parallel" preference cannot replace the worker count given here.
  Pipeline pipeline(int workers = 1) {
    auto p = test_pipeline(dir.path("out"));
    p.workers = workers;
    p.runtime.emplace();
    return p;
  }

  // Declared first and so destroyed last: host and db let go of the database before the folder
  // object goes.
  TempFolder dir;
  std::shared_ptr<storage::Storage> db;
  AppState state;
  Recorder rec;
  JobHost host;
};

TEST_F(JobTest, CompletedJobRecordsEveryFileAndAnnouncesIt) {
  set_preferences(R"({"openOutput":true})");
  auto done = run_processing_job(host, {"/src/a.jpg", "/src/b.jpg"}, pipeline());
  ASSERT_TRUE(done) << done.error();
  // Each file yields two entries, one when it starts and one when it ends, so two files give four
  // image-result events between the opening and closing ones.
  EXPECT_EQ(rec.event_names(), (std::vector<std::string>{"job-started", "image-result", "image-result",
                                                         "image-result", "image-result", "history-changed"}));
  // Compares 42 characters, up to the middle of the key after the paths, so the test does not
  // depend on how the pipeline is written out.
  EXPECT_EQ(rec.events[0].second.substr(0, 42), R"({"paths":["/src/a.jpg","/src/b.jpg"],"pipe)");
  // A start entry has neither output nor error; that is how it differs from the entry of a
  // finished file.
  EXPECT_EQ(rec.events[1].second,
            R"({"path":"/src/a.jpg","output":null,"size":0,"error":null,"outputs":[]})");
  // The payload of history-changed is the job's id as text.
  EXPECT_EQ(rec.events.back().second, "1");
  auto r = report();
  EXPECT_EQ(text(r.find("status")), "completed");
  EXPECT_EQ(text(r.find("error")), "") << "a completed job keeps the empty error";
  EXPECT_EQ(file_statuses(r), (std::vector<std::string>{"done", "done"}));
  EXPECT_GT(r.find("workerPid")->as_u64(), 0u);
  ASSERT_EQ(rec.notifications.size(), 1u);
  EXPECT_EQ(rec.notifications[0].title, "Velmora");
  EXPECT_EQ(rec.notifications[0].body, "Image processing finished.");
  EXPECT_EQ(rec.opened, std::vector<std::string>{dir.path("out")});
  EXPECT_FALSE(job_slot_occupied(state));
}

// The closing of the job's row and what its starter records with it pass the quit gate as one:
// they come before "history-changed", and a quit that comes meanwhile waits for both.
TEST_F(JobTest, AQuitWaitsForTheEndOfAJobBeingRecorded) {
  struct Case {
    std::string file;
    std::int64_t job_id;
    std::string status;
  };
  // One case takes the successful end and the other the failing one. Both use the same database in
  // turn, hence ids 1 and 2.
  for (const Case& c : {Case{"/src/a.jpg", 1, "completed"}, Case{"/src/fail-a.jpg", 2, "error"}}) {
    SCOPED_TRACE(c.file);
    // The case closes this state's quit gate, so the next case needs a fresh state to be able to
    // start its job.
    AppState quitting;
    host.state = &quitting;
    std::promise<void> ending;
    std::atomic<bool> recorded{false};
    std::string status_then;
    std::vector<std::string> events_then;
    host.record_end = [&](const JobEnd&) {
      // Reads the row from inside record_end, which proves that the row was closed before the
      // callback ran and not after it.
      status_then = text(report(c.job_id).find("status"));
      events_then = rec.event_names();
      // Set only after both snapshots are taken; from here the main thread goes on to close the
      // gate.
      ending.set_value();
      // Holds the end of the job open for 300 ms while the main thread calls close(). If close()
      // returned without waiting, recorded would still be false when it is checked.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      recorded = true;
    };
    // The recorder is shared by both cases, so the count starts at 0 for the first and at 1 for
    // the second. Comparing with it shows whether this job had already been announced.
    const auto ended_before = std::ranges::count(rec.event_names(), "history-changed");
    // The job needs its own thread, since the main thread has to close the gate while the job is
    // ending.
    auto job = std::async(std::launch::async, [&] { return run_processing_job(host, {c.file}, pipeline()); });
    ending.get_future().wait();
    quitting.quit_gate.close();
    EXPECT_TRUE(recorded.load()) << "the quit did not wait";
    EXPECT_EQ(job.get().has_value(), c.status == "completed");
    EXPECT_EQ(status_then, c.status);
    EXPECT_EQ(std::ranges::count(events_then, "history-changed"), ended_before) << "announced before";
    EXPECT_EQ(rec.event_names().back(), "history-changed");
  }
}

TEST_F(JobTest, FailedFilesFailTheJob) {
  set_preferences(R"({"openOutput":true,"notificationSound":true})");
  auto done = run_processing_job(host, {"/src/a.jpg", "/src/fail-b.jpg", "/src/fail-c.jpg"}, pipeline());
  ASSERT_FALSE(done);
  // The number counts failed files: two of the three names start with "fail". The good file is
  // still recorded as done.
  EXPECT_EQ(done.error(), "2 image operations failed; details are in processing history");
  auto r = report();
  EXPECT_EQ(text(r.find("status")), "error");
  EXPECT_EQ(text(r.find("error")), done.error());
  EXPECT_EQ(file_statuses(r), (std::vector<std::string>{"done", "error", "error"}));
  // One notice for the whole job, however many files failed.
  ASSERT_EQ(rec.notifications.size(), 1u);
  EXPECT_EQ(rec.notifications[0].body, "Processing finished with errors. Open Velmora for details.");
  // The sound is there because of the notificationSound preference; without it the notice carries
  // none, as the policy test checks.
  EXPECT_EQ(rec.notifications[0].sound, "message-new-instant");
  EXPECT_TRUE(rec.opened.empty()) << "a failed job never opens its folder";
}

TEST_F(JobTest, MisbehavingWorkersEndTheJobWithTheirText) {
  host.worker_program = VELMORA_FAKE_WORKER;
  // In each mode the job ends as an error, but files that have no result yet are closed as
  // cancelled, not failed. In "crash" the first file was reported before the worker died and so
  // stays done.
  struct Case {
    std::string mode, error;
    std::vector<std::string> files;
  };
  std::int64_t id = 0;
  for (const Case& c : std::vector<Case>{
           {"crash", "Proces przetwarzania zakończył się awarią", {"done", "cancelled"}},
           {"no-report", "Proces zakończył się bez raportu", {"cancelled", "cancelled"}},
           {"bad-line", "Błąd IPC: expected ident at line 1 column 2", {"cancelled", "cancelled"}},
           {"refuse", "Cannot set worker priority", {"cancelled", "cancelled"}},
       }) {
    // The worker learns its mode from the inherited environment; the last argument replaces the
    // mode of the previous case.
    setenv("VELMORA_FAKE_WORKER", c.mode.c_str(), 1);
    auto done = run_processing_job(host, {"/src/a.jpg", "/src/b.jpg"}, pipeline());
    // A failed run still leaves its row, so the id goes up with each case.
    ++id;
    ASSERT_FALSE(done) << c.mode;
    EXPECT_EQ(done.error(), c.error) << c.mode;
    auto r = report(id);
    EXPECT_EQ(text(r.find("status")), "error") << c.mode;
    EXPECT_EQ(text(r.find("error")), c.error) << c.mode;
    EXPECT_EQ(file_statuses(r), c.files) << c.mode;
    EXPECT_FALSE(job_slot_occupied(state)) << c.mode;
  }
}

TEST_F(JobTest, RealImagesKilledMidJobLeaveNoPartialOutputs) {
  std::vector<std::string> paths;
  const auto image = engine::testing::pattern_image(1600, 1200, engine::PixelLayout::Rgb8);
  auto png = engine::encode_image(image, engine::OutputCodec::Png, 90);
  ASSERT_TRUE(png);
  // With four workers and 24 files, most of the work is still to be done when the first output is
  // reported, so the kill lands in the middle of the job.
  for (int i = 0; i < 24; ++i) {
    paths.push_back(
        dir.write("in/photo-" + std::to_string(i) + ".png", std::string(png->begin(), png->end())));
  }
  rec.on_event = [this](std::string_view name, std::string_view payload) {
    // Start entries have a null output and are passed over. The kill waits for the first finished
    // file, so at least one output is sure to have been recorded.
    if (name != "image-result" || payload.find(R"("output":null)") != std::string_view::npos) return;
    auto r = storage::load_job_report(*db, 1);
    // Takes the pid from the history row, which means the row must hold it before the first result
    // is forwarded.
    if (r) ::kill(static_cast<pid_t>(r->find("workerPid")->as_u64()), SIGKILL);
  };
  auto p = pipeline(4);
  // The 1600x1200 source has to fit 800x800: the width needs halving, so the height becomes 1200 /
  // 2 = 600. The decoded leftovers are checked against 800x600.
  p.maxWidth = p.maxHeight = 800;
  p.resize = true;
  auto done = run_processing_job(host, paths, p);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Proces przetwarzania zakończył się awarią");
  auto r = report();
  EXPECT_EQ(text(r.find("status")), "error");
  EXPECT_EQ(text(r.find("error")), done.error());
  std::vector<std::string> outputs;
  for (const auto& f : r.find("files")->as_array()) {
    const json::Value* result = f.find("result");
    if (result != nullptr && result->find("output") != nullptr && result->find("output")->is_string()) {
      outputs.push_back(result->find("output")->as_string());
    }
  }
  ASSERT_FALSE(outputs.empty());
  // Other workers may place a whole output between the first result and the kill, before they
  // report it; what must never be left is a temporary file or a cut one.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path("out"))) {
    ++files;
    const std::string name = entry.path().filename().string();
    EXPECT_NE(name.front(), '.') << name << " is a temporary file left behind";
    // Outputs named in the history are passed over here. The others are decoded in full, since a
    // cut file could still have a readable header.
    if (std::find(outputs.begin(), outputs.end(), entry.path().string()) != outputs.end()) continue;
    auto decoded = engine::decode_file(entry.path().string(), engine::default_decode_limits());
    ASSERT_TRUE(decoded) << name << " is a partial output: " << decoded.error();
    EXPECT_EQ(decoded->width, 800u) << name;
    EXPECT_EQ(decoded->height, 600u) << name;
  }
  EXPECT_LT(files, paths.size()) << "the kill came before the end";
}

TEST_F(JobTest, RealImagesThroughTheEngine) {
  const auto image = engine::testing::pattern_image(640, 480, engine::PixelLayout::Rgb8);
  auto png = engine::encode_image(image, engine::OutputCodec::Png, 90);
  ASSERT_TRUE(png);
  const std::string a = dir.write("in/a.png", std::string(png->begin(), png->end()));
  // The name says PNG but the bytes do not, so the decoder has to refuse it. Only the presence of
  // an error text is checked, not its wording.
  const std::string broken = dir.write("in/broken.png", "not a png");
  auto p = pipeline(2);
  p.maxWidth = p.maxHeight = 320;
  p.resize = true;
  auto done = run_processing_job(host, {a, broken}, p);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "1 image operations failed; details are in processing history");
  auto r = report();
  EXPECT_EQ(file_statuses(r), (std::vector<std::string>{"done", "error"}));
  const json::Value* ok = r.find("files")->as_array()[0].find("result");
  ASSERT_TRUE(ok && ok->find("output")->is_string());
  // The recorded size must be that of the file on disk, not an estimate or the size of the source.
  EXPECT_EQ(std::filesystem::file_size(ok->find("output")->as_string()), ok->find("size")->as_u64());
  const json::Value* bad = r.find("files")->as_array()[1].find("result");
  ASSERT_TRUE(bad && bad->find("error")->is_string());
  EXPECT_FALSE(bad->find("error")->as_string().empty());
}

TEST_F(JobTest, SecondStartIsRefusedAndCancelEndsTheFirst) {
  // Once slow-a has begun, a cancel lets it finish and skips b.
  std::promise<void> started;
  bool seen = false;
  rec.on_event = [&](std::string_view name, std::string_view) {
    // The hook runs for every entry, but a promise can be set only once and throws the second
    // time; exchange lets just the first entry through.
    if (name == "image-result" && !std::exchange(seen, true)) started.set_value();
  };
  std::expected<void, std::string> first;
  std::thread runner([&] {
    first = run_processing_job(host, {"/src/slow-a.jpg", "/src/b.jpg"}, pipeline());
  });
  started.get_future().wait();

  // A different output folder makes it visible whether the refused start touched the stored
  // setting.
  auto other = pipeline();
  other.output = dir.path("elsewhere");
  auto second = run_processing_job(host, {"/src/c.jpg"}, other);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Zadanie już działa");
  // The folder is saved before the slot is found taken, so a refused start changes this setting
  // too. The check pins that order.
  auto last = storage::get_setting(*db, "lastOutputDirectory");
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->as_string(), dir.path("elsewhere")) << "overwritten by the refused start";

  ASSERT_TRUE(send_control_word(state, "cancel"));
  // The thread writes first, so it can be read only after the join.
  runner.join();
  ASSERT_TRUE(first) << "a cancelled job is a success: " << first.error();
  auto r = report();
  EXPECT_EQ(text(r.find("status")), "cancelled");
  EXPECT_EQ(file_statuses(r), (std::vector<std::string>{"cancelled", "done"})) << "b, then slow-a";
  EXPECT_TRUE(run_processing_job(host, {"/src/c.jpg"}, pipeline())) << "the slot is free again";
}

// The end of the process while a job runs: the job is cancelled, the file under way finishes
// within the worker's grace and is recorded, its starter learns what finished, nothing is
// announced to the desktop, and no later job starts. A worker that neither stops nor ends is
// killed, and its job is still cancelled rather than failed.
TEST_F(JobTest, AQuitCancelsTheRunningJobAndRecordsWhatFinished) {
  set_preferences(R"({"openOutput":true})");
  struct Case {
    const char* fake;  // the fake worker's mode; none: the test build's worker
    std::vector<std::string> files;
    std::vector<std::string> finished;
  };
  std::int64_t id = 0;
  // With the real worker slow-a is done and slow-b under way when the quit comes, so both end as
  // done and the last two never begin. The "deaf" fake finishes nothing, so its list of finished
  // files is empty.
  for (const Case& c : std::vector<Case>{
           {nullptr, {"done", "done", "cancelled", "cancelled"}, {"/src/slow-a.jpg", "/src/slow-b.jpg"}},
           {"deaf", {"cancelled", "cancelled", "cancelled", "cancelled"}, {}},
       }) {
    SCOPED_TRACE(c.fake != nullptr ? c.fake : "worker");
    ++id;
    // A quit is final for its state, as the refused start at the end of the case shows, so each
    // case has its own.
    AppState quitting;
    host.state = &quitting;
    host.worker_program = c.fake != nullptr ? VELMORA_FAKE_WORKER : VELMORA_WORKER_TEST;
    if (c.fake != nullptr) setenv("VELMORA_FAKE_WORKER", c.fake, 1);
    std::optional<JobEnd> end;
    host.record_end = [&](const JobEnd& e) { end = e; };
    std::promise<void> started;
    // With one worker the entries come as start a, end a, start b, so the third one means that
    // slow-b has begun. The fake is stopped after its first entry.
    std::atomic<int> results{0};
    rec.on_event = [&](std::string_view name, std::string_view) {
      // The first file done (or, for the fake, begun): the second is under way.
      if (name == "image-result" && ++results == (c.fake != nullptr ? 1 : 3)) started.set_value();
    };
    // The recorder outlives the case, so later checks compare with this count instead of zero.
    const auto notified = rec.notifications.size();
    std::expected<void, std::string> result;
    std::thread runner([&] {
      result = run_processing_job(
          host, {"/src/slow-a.jpg", "/src/slow-b.jpg", "/src/slow-c.jpg", "/src/slow-d.jpg"}, pipeline());
    });
    started.get_future().wait();
    quit_jobs(quitting, QuitTimes{std::chrono::milliseconds(1000), std::chrono::milliseconds(200),
                                  std::chrono::milliseconds(5000)});
    // Checked before the join; afterwards the slot would be free in any event and a quit that
    // returned too early would go unnoticed.
    EXPECT_FALSE(job_slot_occupied(quitting)) << "the quit returned before the job's end was recorded";
    runner.join();
    // The hook refers to the promise and counter of this round. It must be gone before the later
    // start below and before they go out of scope.
    rec.on_event = nullptr;
    unsetenv("VELMORA_FAKE_WORKER");
    EXPECT_TRUE(result) << result.error();
    auto r = report(id);
    EXPECT_EQ(text(r.find("status")), "cancelled");
    auto statuses = file_statuses(r);
    // Puts "done" first and treats all other statuses as equal, so the comparison does not depend
    // on the order of the report's rows.
    std::sort(statuses.begin(), statuses.end(),
              [](const std::string& a, const std::string& b) { return (a == "done") > (b == "done"); });
    EXPECT_EQ(statuses, c.files);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->quit);
    auto finished = end->finished;
    std::sort(finished.begin(), finished.end());
    EXPECT_EQ(finished, c.finished);
    EXPECT_EQ(rec.notifications.size(), notified) << "a notice at the end of the process";
    EXPECT_TRUE(rec.opened.empty()) << "a folder opened at the end of the process";
    // Uses the state that has just quit: a later start must be refused, not queued.
    auto later = run_processing_job(host, {"/src/b.jpg"}, pipeline());
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), "Program is ending");
  }
}

TEST_F(JobTest, NotificationPolicyAndPreferences) {
  struct Case {
    std::string policy, preferences;
    bool fail;
    std::vector<std::string> bodies;
  };
  const std::string ok = "Image processing finished.";
  const std::string bad = "Processing finished with errors. Open Velmora for details.";
  // Policy "errors" drops the success notice and "off" drops both. Turning off
  // completionNotifications silences success only. A preference that is not a boolean, such as
  // "no" or null, counts as unset, and the notice is still sent.
  for (const Case& c : std::vector<Case>{{"errors", "{}", false, {}},
                                         {"errors", "{}", true, {bad}},
                                         {"all", "{}", true, {bad}},
                                         {"off", "{}", true, {}},
                                         {"all", R"({"completionNotifications":false})", false, {}},
                                         {"all", R"({"completionNotifications":false})", true, {bad}},
                                         {"all", R"({"errorNotifications":"no"})", true, {bad}},
                                         {"all", R"({"completionNotifications":null})", false, {ok}}}) {
    set_preferences(c.preferences);
    rec.notifications.clear();
    auto p = pipeline();
    p.runtime->notificationPolicy = c.policy;
    auto done = run_processing_job(host, {c.fail ? "/src/fail-a.jpg" : "/src/a.jpg"}, p);
    EXPECT_EQ(done.has_value(), !c.fail);
    std::vector<std::string> bodies;
    for (auto& n : rec.notifications) bodies.push_back(n.body);
    EXPECT_EQ(bodies, c.bodies) << c.policy << " " << c.preferences << (c.fail ? " failed" : " ok");
    for (auto& n : rec.notifications) EXPECT_FALSE(n.sound);
  }
}

TEST_F(JobTest, PipelineCompletedFromPreferences) {
  struct Case {
    bool has_runtime;
    std::uint64_t workers;
    std::string prefs;
    std::uint64_t expected;
  };
  // Without a runtime block a usable "parallel" replaces the worker count, even a nonzero one: 2
  // becomes 4. With the block only 0 is replaced, so 2 stays 2. Values that are not whole,
  // non-negative numbers (-1, 2.5, "4") are ignored and the old count stays.
  for (const Case& c : std::vector<Case>{{false, 2, R"({"parallel":4})", 4},
                                         {true, 2, R"({"parallel":4})", 2},
                                         {true, 0, R"({"parallel":4})", 4},
                                         {false, 0, R"({"parallel":-1})", 0},
                                         {false, 0, R"({"parallel":2.5})", 0},
                                         {false, 3, R"({"parallel":"4"})", 3}}) {
    Pipeline p = test_pipeline("/out");
    p.workers = c.workers;
    if (c.has_runtime) p.runtime.emplace();
    complete_pipeline_from_preferences(p, *json::parse_value(c.prefs));
    EXPECT_EQ(p.workers, c.expected) << c.prefs;
    ASSERT_TRUE(p.runtime);
    // A block the caller supplied is kept, so the default limits are checked only where the block
    // had to be created.
    if (!c.has_runtime) {
      EXPECT_EQ(p.runtime->cpuLimit, 75) << "built from the preferences";
      EXPECT_EQ(p.runtime->memoryMb, 2048u);
    }
  }
}

TEST_F(JobTest, OutputFolderResolution) {
  struct Case {
    std::string output;
    std::vector<std::string> paths;
    std::string prefs;
    std::string expected;  // "!" + text for a refusal
  };
  ASSERT_TRUE(storage::put_setting(*db, "lastOutputDirectory", json::Value("/last")));
  // A blank output, even one holding only a tab or the wide space U+3000, means the folder is
  // worked out from the preferences. It is then the first file's folder plus the subfolder;
  // "/f/a.jpg" and "/g/b.jpg" give "/f/Velmora". An output with any other character is kept as it
  // is, spaces included. A custom directory is refused only when missing or empty, so two spaces
  // pass. Modes are case-sensitive: "Last" acts like no mode.
  for (const Case& c : std::vector<Case>{
           {"", {"/f/a.jpg", "/g/b.jpg"}, "{}", "/f/Velmora"},
           {" \t", {"/f/a.jpg"}, R"({"outputSubfolder":""})", "/f/"},
           {"", {"/f/a.jpg"}, R"({"outputSubfolder":"small"})", "/f/small"},
           {"", {"/f/a.jpg"}, R"({"outputSubfolder":7})", "/f/Velmora"},
           {"", {"a.jpg"}, "{}", "Velmora"},
           {"", {"/"}, "{}", "!Brak folderu źródłowego"},
           {"", {}, "{}", "!Dodaj zdjęcia przed przetwarzaniem"},
           {"",
            {"/f/a.jpg"},
            R"({"outputMode":"custom","outputDirectory":""})",
            "!Choose a default output folder"},
           {"", {"/f/a.jpg"}, R"({"outputMode":"custom"})", "!Choose a default output folder"},
           {"", {"/f/a.jpg"}, R"({"outputMode":"custom","outputDirectory":"  "})", "  "},
           {"", {"/f/a.jpg"}, R"({"outputMode":"last"})", "/last"},
           {"", {"/f/a.jpg"}, R"({"outputMode":"Last"})", "/f/Velmora"},
           {"\u3000", {"/f/a.jpg"}, "{}", "/f/Velmora"},
           {" /kept ", {}, "{}", " /kept "},
       }) {
    auto got = resolve_output_folder(c.output, c.paths, *json::parse_value(c.prefs), *db);
    if (c.expected.starts_with('!')) {
      ASSERT_FALSE(got) << c.prefs;
      EXPECT_EQ(got.error(), c.expected.substr(1));
    } else {
      ASSERT_TRUE(got) << c.prefs << ": " << got.error();
      EXPECT_EQ(*got, c.expected) << c.prefs;
    }
  }
  // A stored folder that is not a string is treated as absent, and the choice falls back to the
  // source folder.
  ASSERT_TRUE(storage::put_setting(*db, "lastOutputDirectory", json::Value(5)));
  EXPECT_EQ(*resolve_output_folder("", {"/f/a.jpg"}, *json::parse_value(R"({"outputMode":"last"})"), *db),
            "/f/Velmora");
}

TEST_F(JobTest, WorkerGetsThePriorityPreference) {
  // The test process's own nice value is what a worker inherits, so it is the expected result when
  // the preference is a number and is ignored.
  const int ours = nice_of(getpid());
  std::int64_t id = 0;
  for (auto [prefs, expected] :
       std::vector<std::pair<std::string, int>>{{R"({"priority":"low"})", 19}, {R"({"priority":5})", ours}}) {
    set_preferences(prefs);
    ++id;
    // Nice values run from -20 to 19, so -100 can only mean that nothing has been read yet.
    int seen = -100;
    // The first start entry comes after the worker set its priority; the slow file keeps it alive.
    rec.on_event = [&](std::string_view name, std::string_view) {
      if (name == "image-result" && seen == -100)
        seen = nice_of(static_cast<pid_t>(report(id).find("workerPid")->as_u64()));
    };
    ASSERT_TRUE(run_processing_job(host, {"/src/slow-a.jpg"}, pipeline()));
    EXPECT_EQ(seen, expected) << prefs;
  }
}

// The command-line runner against jobs created as the command-line mode creates them.
class CliRunTest : public JobTest {
 protected:
  // The command-line runner works on a job that already exists, so the fixture has to create the
  // row and hand over its id.
  std::int64_t new_job(const std::vector<std::string>& paths, const Pipeline& p) {
    auto id = storage::create_job(*db, paths, pipeline_to_value(p), nullptr);
    EXPECT_TRUE(id) << id.error();
    return *id;
  }
  std::expected<void, std::string> run(const std::vector<std::string>& paths, const Pipeline& p,
                                       const std::string& program = VELMORA_WORKER_TEST) {
    // Started before its job is created, as the command-line mode starts it.
    CliWorkerOptions options{program, [this](std::string_view line) { echoed.emplace_back(line); }};
    CliWorker worker(options);
    // The row comes after the worker object, so anything that needs the id has to wait until
    // run_worker_for_cli.
    std::int64_t id = new_job(paths, p);
    return run_worker_for_cli(worker, paths, p, *db, id, options);
  }
  std::vector<std::string> echoed;
};

TEST_F(CliRunTest, EchoesEveryLineOfASuccessfulRun) {
  ASSERT_TRUE(run({"/src/a.jpg"}, pipeline()));
  // The lines are compared whole and in order: start, end, then the closing report with no error.
  // The runner must pass them on unchanged.
  EXPECT_EQ(echoed,
            (std::vector<std::string>{start_line("/src/a.jpg"), done_line("/src/a.jpg", dir.path("out"), 16),
                                      finished_line("null", false)}));
  EXPECT_EQ(file_statuses(report()), std::vector<std::string>{"done"});
  EXPECT_EQ(text(report().find("status")), "running") << "the caller closes the job";
}

TEST_F(CliRunTest, FailuresInEnglish) {
  auto failed = run({"/src/fail-a.jpg", "/src/fail-b.jpg"}, pipeline());
  EXPECT_EQ(failed.error(), "2 files failed; inspect history job 1");

  auto stopping = pipeline();
  // The first failure now stops the job, so b is never processed and the text is "Cancelled"
  // instead of a count of failed files.
  stopping.runtime->stopOnError = true;
  EXPECT_EQ(run({"/src/fail-a.jpg", "/src/b.jpg"}, stopping).error(), "Cancelled");

  // Here a crash and a missing report share one text, whereas the job runner tells them apart. The
  // parse error also comes without the prefix used there.
  for (auto [mode, error] :
       std::vector<std::pair<std::string, std::string>>{{"no-report", "Worker exited without completion"},
                                                        {"crash", "Worker exited without completion"},
                                                        {"bad-line", "expected ident at line 1 column 2"},
                                                        {"refuse", "Cannot set worker priority"}}) {
    setenv("VELMORA_FAKE_WORKER", mode.c_str(), 1);
    // Lines from the previous mode would otherwise be counted in the crash check.
    echoed.clear();
    EXPECT_EQ(run({"/src/a.jpg"}, pipeline(), VELMORA_FAKE_WORKER).error(), error) << mode;
    if (mode == "crash") {
      EXPECT_EQ(echoed.size(), 2u) << "handled lines are echoed";
    }
  }
}

}  // namespace
}  // namespace velmora::jobs
