// The end of the program while a job runs, with real processes and real signals: the driver
// (which sets up and quits as the window does) and the command-line mode are sent SIGTERM,
// SIGINT or two signals in the middle of a job of many files. What the job finished is in the
// history with its outputs, nothing else of it is left on disk, the job is cancelled, and after a
// restart no file runs twice.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "core/json/parse.h"
#include "src/app/test_support.h"
#include "src/storage/sqlite.h"
#include "testing/temp_folder.h"
#include "testing/write_file.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::CommandsDriver;
using velmora::testing::TempFolder;
using velmora::testing::write_file;

const std::string kProgram = VELMORA_PROGRAM;
const std::string kCommands = VELMORA_COMMANDS;

json::Value parse(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value());
}

// A pipeline whose files take a while each: small pictures made `edge` pixels wide and high.
json::Value slow_pipeline(const std::string& output, std::uint32_t edge, const std::string& format,
                          std::vector<std::string> formats = {}) {
  json::Value p = testing::pipeline_value(output, format);
  json::Object& o = p.as_object();
  o.insert("resize", true);
  o.insert("allowUpscale", true);
  o.insert("maxWidth", edge);
  o.insert("maxHeight", edge);
  o.insert("workers", 2);
  if (!formats.empty()) {
    json::Array listed;
    for (auto& f : formats) listed.emplace_back(std::move(f));
    o.insert("outputFormats", std::move(listed));
  }
  return p;
}

// The files of a folder, by name: the outputs, and apart the hidden ones (temporary files).
std::set<std::string> files_in(const std::string& folder, bool hidden) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with('.') == hidden) names.insert(entry.path().string());
  }
  return names;
}

bool wait_until(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct FileRow {
  std::string status;
  std::vector<std::string> outputs;
};

struct JobRows {
  std::string status;
  std::map<std::string, FileRow> files;  // by source path
};

// Job `id` as the history holds it, read past the program.
JobRows read_job(const std::string& database, std::int64_t id) {
  JobRows job;
  auto db = storage::open_connection(database, SQLITE_OPEN_READONLY);
  if (!db) {
    ADD_FAILURE() << db.error();
    return job;
  }
  sqlite3_busy_timeout(db->get(), 5000);
  auto status = storage::prepare_bound(*db, "SELECT status FROM jobs WHERE id=?1", id);
  if (status && status->step().value_or(false)) job.status = std::string(status->column_text(0).value_or(""));
  auto files = storage::prepare_bound(
      *db, "SELECT path,status,coalesce(result,'null') FROM files WHERE job_id=?1", id);
  while (files && files->step().value_or(false)) {
    FileRow row{std::string(files->column_text(1).value_or("")), {}};
    json::Value result = parse(files->column_text(2).value_or("null"));
    if (const json::Value* outputs = result.find("outputs"); outputs != nullptr && outputs->is_array()) {
      for (const auto& o : outputs->as_array()) row.outputs.push_back(o.as_string());
    }
    job.files[std::string(files->column_text(0).value_or(""))] = std::move(row);
  }
  return job;
}

// The outputs that the job's done rows name; every other row is cancelled (none failed, none is
// left queued or processing).
std::set<std::string> recorded_outputs(const JobRows& job) {
  std::set<std::string> outputs;
  for (const auto& [path, row] : job.files) {
    if (row.status == "done") {
      EXPECT_FALSE(row.outputs.empty()) << path;
      outputs.insert(row.outputs.begin(), row.outputs.end());
    } else {
      EXPECT_EQ(row.status, "cancelled") << path;
    }
  }
  return outputs;
}

// The names of one output of each of `paths` in `output`, as the slow pipeline names them.
std::set<std::string> one_output_each(const std::vector<std::string>& paths, const std::string& output) {
  std::set<std::string> names;
  for (const std::string& p : paths)
    names.insert(output + "/" + fs::path(p).stem().string() + "-velmora.png");
  return names;
}

// Gone, or a zombie that no one has reaped yet.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string number, name, state;
  return !(stat >> number >> name >> state) || state == "Z";
}

// Whether the history has a job still running (none when it cannot be read yet).
bool running_jobs(const std::string& database) {
  auto db = storage::open_connection(database, SQLITE_OPEN_READONLY);
  if (!db) return false;
  sqlite3_busy_timeout(db->get(), 5000);
  auto running = storage::prepare_bound(*db, "SELECT count(*) FROM jobs WHERE status='running'");
  return running && running->step().value_or(false) && running->column_int64(0).value_or(0) > 0;
}

std::size_t count_status(const JobRows& job, const std::string& status) {
  std::size_t n = 0;
  for (const auto& [path, row] : job.files) n += row.status == status;
  return n;
}

// A job of `count` files cut short after its third output: cancelled with what finished, every
// output on disk recorded and only they, no temporary file left.
void expect_cut_short(const JobRows& job, std::size_t count, const std::string& output) {
  EXPECT_EQ(job.status, "cancelled");
  EXPECT_EQ(job.files.size(), count);
  EXPECT_GE(count_status(job, "done"), 3u);
  EXPECT_GE(count_status(job, "cancelled"), 1u) << "the job ended before it was cut short";
  EXPECT_EQ(recorded_outputs(job), files_in(output, false))
      << "every output on disk is recorded, and only they";
  EXPECT_TRUE(files_in(output, true).empty()) << "temporary files were left";
}

class QuitTest : public ::testing::Test {
 protected:
  QuitTest() { fs::create_directories(data()); }

  std::string data() const { return root_.path("appdata/pl.halvertin.velmora"); }
  std::string database() const { return data() + "/vantaloop.sqlite3"; }
  std::string out() const { return root_.path("out"); }

  // `count` pictures in `folder`, a-00.png, a-01.png, …
  std::vector<std::string> pictures(const std::string& folder, int count) {
    fs::create_directories(folder);
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
      std::string path = folder + "/a-" + (i < 10 ? "0" : "") + std::to_string(i) + ".png";
      testing::write_png(path, 120, 80);
      paths.push_back(path);
    }
    return paths;
  }

  // Starts `paths` through process_images; its call id.
  std::int64_t start_job(CommandsDriver& driver, const std::vector<std::string>& paths,
                         const json::Value& pipeline) {
    json::Array listed;
    for (const auto& p : paths) listed.emplace_back(p);
    json::Object args;
    args.insert("paths", std::move(listed));
    args.insert("pipeline", pipeline);
    return driver.send("process_images", json::Value(std::move(args)));
  }

  // Sends `signal` to the driver and waits for its end: its exit code, and how long it took.
  std::pair<int, double> signal_and_wait(CommandsDriver& driver, int signal) {
    const auto sent = Clock::now();
    EXPECT_EQ(::kill(driver.pid(), signal), 0);
    const int code = driver.wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
    std::cout << "[ figure ] from the signal to the end of the process: " << seconds << " s\n";
    return {code, seconds};
  }

  // Twelve pictures in a watched folder of their own, under a data folder of their own.
  struct WatchedFolder {
    std::string in, output, database;
    std::vector<std::string> paths;
    std::vector<std::pair<std::string, std::string>> env;
  };
  WatchedFolder watched_folder(const std::string& name) {
    const std::string base = root_.path(name);
    fs::create_directories(base + "/appdata/pl.halvertin.velmora");
    WatchedFolder w{base + "/watched",
                    base + "/out",
                    base + "/appdata/pl.halvertin.velmora/vantaloop.sqlite3",
                    {},
                    testing::test_environment(base)};
    w.paths = pictures(w.in, 12);
    return w;
  }

  // A watch folder "w" over `in` with the slow pipeline into `output`, automation on: the files
  // already there run at once.
  void start_watching(CommandsDriver& driver, const std::string& in, const std::string& output) {
    json::Object record;
    record.insert("id", "w");
    record.insert("folder", in);
    record.insert("enabled", true);
    record.insert("pipeline", slow_pipeline(output, 2000, "png"));
    record.insert("stabilityDelay", 1);
    record.insert("processExisting", true);
    json::Array folders;
    folders.emplace_back(std::move(record));
    json::Object args;
    args.insert("folders", std::move(folders));
    ASSERT_EQ(driver.ok_text(driver.call("set_watch_folders", args)), "null");
    ASSERT_EQ(
        driver.ok_text(driver.call(
            "save_value",
            parse(R"({"key":"preferences","value":{"automationEnabled":true,"automationOnStartup":true}})"))),
        "null");
    ASSERT_EQ(driver.ok_text(driver.call("set_automation_running", parse(R"({"enabled":true})"))), "null");
  }

  TempFolder root_;
};

// Before: the driver died at once, the job stayed 'running' and became 'interrupted' at the next
// start, with no word of the files it had finished.
TEST_F(QuitTest, ASignalToTheDriverCancelsItsJobAndRecordsWhatFinished) {
  const auto paths = pictures(root_.path("in"), 16);
  std::int64_t call = 0;
  {
    CommandsDriver driver(kCommands, testing::test_environment(root_.path()));
    call = start_job(driver, paths, slow_pipeline(out(), 2000, "png"));
    ASSERT_TRUE(wait_until([&] { return files_in(out(), false).size() >= 3; }));
    auto [code, seconds] = signal_and_wait(driver, SIGTERM);
    EXPECT_EQ(code, 0) << "a signal ends the driver as the end of its input does";
    EXPECT_LT(seconds, 10.0);
    EXPECT_EQ(driver.ok_text(driver.answer(call)), "null") << "the cancelled job's answer was written";
  }
  ASSERT_NO_FATAL_FAILURE(expect_cut_short(read_job(database(), 1), paths.size(), out()));

  // The next start finds the job as it was left, not interrupted.
  CommandsDriver again(kCommands, testing::test_environment(root_.path()));
  json::Value report = parse(again.ok_text(again.call("load_report", parse(R"({"id":1})"))));
  EXPECT_EQ(json::to_text(*report.find("status")), R"("cancelled")");
  EXPECT_EQ(again.finish(), 0);
}

// Before: the files of a watch folder that an automatic job had finished had no seen markers, and
// after the restart all of them ran again (b00-velmora-1.png, …). A logout signals the worker too,
// here before the driver, so that the worker may stop before the driver knows of any quit.
TEST_F(QuitTest, AfterASignalDuringAnAutomaticJobNoFileRunsTwice) {
  for (const bool logout : {false, true}) {
    SCOPED_TRACE(logout ? "every process of the session" : "the driver");
    const WatchedFolder w = watched_folder(logout ? "logout" : "driver");
    const std::string &in = w.in, &output = w.output, &database = w.database;
    const std::vector<std::string>& paths = w.paths;
    const auto& env = w.env;
    {
      CommandsDriver driver(kCommands, env);
      ASSERT_NO_FATAL_FAILURE(start_watching(driver, in, output));
      ASSERT_TRUE(wait_until([&] { return files_in(output, false).size() >= 3; }));
      if (logout) {
        for (pid_t worker : testing::child_processes(driver.pid())) EXPECT_EQ(::kill(worker, SIGTERM), 0);
      }
      auto [code, seconds] = signal_and_wait(driver, SIGTERM);
      EXPECT_EQ(code, 0);
      EXPECT_LT(seconds, 10.0);
    }
    JobRows first = read_job(database, 1);
    EXPECT_EQ(first.status, "cancelled");
    const std::size_t done = count_status(first, "done");
    EXPECT_GE(done, 3u);
    ASSERT_LT(done, paths.size()) << "the signal came too late to cut the job";
    EXPECT_EQ(recorded_outputs(first), files_in(output, false));
    EXPECT_TRUE(files_in(output, true).empty()) << "temporary files were left";

    // The restart runs the rest, once each.
    {
      CommandsDriver driver(kCommands, env);
      ASSERT_TRUE(wait_until([&] { return files_in(output, false).size() >= paths.size(); }));
      ASSERT_TRUE(wait_until([&] { return read_job(database, 2).status == "completed"; }));
      EXPECT_EQ(driver.finish(), 0);
    }
    EXPECT_EQ(read_job(database, 1).status, "cancelled") << "the first job is not interrupted";
    JobRows second = read_job(database, 2);
    EXPECT_EQ(second.files.size(), paths.size() - done);
    for (const auto& [path, row] : second.files) {
      EXPECT_EQ(first.files[path].status, "cancelled") << path << " ran twice";
    }
    EXPECT_EQ(files_in(output, false), one_output_each(paths, output))
        << "one output a file, none numbered as a second";
  }
}

// Before: the driver killed after 3 of 12 outputs (as at a power cut) left no seen markers, and
// the next start ran all 12 again; its worker killed, the files never started were marked seen
// and never ran. Either way every picture ends with one output, recorded in the history.
TEST_F(QuitTest, AfterACrashDuringAnAutomaticJobEveryFileHasOneOutput) {
  for (const bool host : {true, false}) {
    SCOPED_TRACE(host ? "the driver killed" : "its worker killed");
    const WatchedFolder w = watched_folder(host ? "host" : "worker");
    const std::string &in = w.in, &output = w.output, &database = w.database;
    const std::vector<std::string>& paths = w.paths;
    const auto& env = w.env;
    auto all_done = [&] { return files_in(output, false).size() >= paths.size() && !running_jobs(database); };
    {
      CommandsDriver driver(kCommands, env);
      ASSERT_NO_FATAL_FAILURE(start_watching(driver, in, output));
      ASSERT_TRUE(wait_until([&] { return files_in(output, false).size() >= 3; }));
      const std::vector<pid_t> workers = testing::child_processes(driver.pid());
      ASSERT_EQ(workers.size(), 1u);
      if (host) {
        // The worker held while the driver reads what it wrote: a line still in the pipe when the
        // driver dies is lost with it (its file runs again beside its output), a window this
        // test leaves out.
        ASSERT_EQ(::kill(workers[0], SIGSTOP), 0);
        (void)wait_until(
            [&] { return count_status(read_job(database, 1), "done") >= files_in(output, false).size(); },
            std::chrono::seconds(2));
        ASSERT_EQ(::kill(driver.pid(), SIGKILL), 0);
        EXPECT_EQ(driver.wait(), 128 + SIGKILL);
        ASSERT_EQ(::kill(workers[0], SIGCONT), 0);
        // Its host gone, the worker ends by itself once its files under way are through.
        EXPECT_TRUE(wait_until([&] { return process_ended(workers[0]); }));
      } else {
        ASSERT_EQ(::kill(workers[0], SIGKILL), 0);
        ASSERT_TRUE(wait_until(all_done)) << "the files never started did not run";
        EXPECT_EQ(driver.finish(), 0);
      }
    }
    ASSERT_LT(count_status(read_job(database, 1), "done"), paths.size()) << "the kill came too late";
    if (host) {
      CommandsDriver driver(kCommands, env);
      ASSERT_TRUE(wait_until(all_done));
      EXPECT_EQ(driver.finish(), 0);
    }
    EXPECT_EQ(files_in(output, false), one_output_each(paths, output))
        << "one output a file, none numbered as a second";
    EXPECT_TRUE(files_in(output, true).empty()) << "temporary files were left";
    std::set<std::string> recorded;
    for (std::int64_t id = 1; !read_job(database, id).status.empty(); ++id) {
      for (const auto& [path, row] : read_job(database, id).files) {
        if (row.status == "done") recorded.insert(row.outputs.begin(), row.outputs.end());
      }
    }
    EXPECT_EQ(recorded, files_in(output, false)) << "an output without its history row";
  }
}

// Before: installing an update at once ended the process in the middle of the job, which stayed
// 'running' with outputs that had no rows. The job now ends first as a quit ends it, recorded,
// and only then does the installer start.
TEST_F(QuitTest, InstallingAnUpdateDuringAJobEndsTheJobBeforeTheInstallerStarts) {
  const auto paths = pictures(root_.path("in"), 16);
  auto env = testing::test_environment(root_.path());
  env.emplace_back("VELMORA_COMMANDS_FAKE_UPDATE", "1");
  CommandsDriver driver(kCommands, env);
  const std::int64_t call = start_job(driver, paths, slow_pipeline(out(), 2000, "png"));
  ASSERT_TRUE(wait_until([&] { return files_in(out(), false).size() >= 3; }));
  EXPECT_EQ(driver.ok_text(driver.call("install_app_update", parse(R"({"onRestart":false})"))), "null");
  EXPECT_EQ(driver.ok_text(driver.answer(call)), "null") << "the cancelled job's answer was written";

  std::vector<std::string> names;
  for (const json::Value& e : driver.events()) names.push_back(e.find("event")->as_string());
  const auto installer = std::ranges::find(names, "installer-started");
  ASSERT_NE(installer, names.end());
  EXPECT_NE(std::find(names.begin(), installer, "history-changed"), installer)
      << "the installer started before the job's end was recorded";
  EXPECT_EQ(std::ranges::count(installer, names.end(), "image-result"), 0)
      << "a file went on past the installer";

  ASSERT_NO_FATAL_FAILURE(expect_cut_short(read_job(database(), 1), paths.size(), out()));
  EXPECT_EQ(driver.finish(), 0);
}

// A file that takes longer than the worker is given: the worker stops at once, and of a file with
// two formats the one already in place is removed with it, since its file is not recorded done.
TEST_F(QuitTest, AFileUnderWayPastTheGraceIsLeftWithNothingOnDisk) {
  const auto paths = pictures(root_.path("in"), 1);
  CommandsDriver driver(kCommands, testing::test_environment(root_.path()));
  // At quality 100 the WebP file is lossless, an encode far longer than the grace at this size.
  json::Value pipeline = slow_pipeline(out(), 4000, "png", {"png", "webp"});
  pipeline.as_object().insert("quality", 100);
  start_job(driver, paths, pipeline);
  ASSERT_TRUE(wait_until([&] { return files_in(out(), false).size() == 1; })) << "the PNG is never written";
  auto [code, seconds] = signal_and_wait(driver, SIGTERM);
  EXPECT_EQ(code, 0);
  EXPECT_LT(seconds, 10.0);
  JobRows job = read_job(database(), 1);
  EXPECT_EQ(job.status, "cancelled");
  ASSERT_EQ(job.files.size(), 1u);
  EXPECT_EQ(job.files.begin()->second.status, "cancelled");
  EXPECT_TRUE(files_in(out(), false).empty()) << "the output of a file that is not done stayed";
  EXPECT_TRUE(files_in(out(), true).empty()) << "temporary files were left";
}

// While the first signal's quit waits for a file under way, a second one ends the driver at once:
// it dies of the signal instead of exiting with 0 once the quit is done.
TEST_F(QuitTest, ASecondSignalEndsTheDriverAtOnce) {
  const auto paths = pictures(root_.path("in"), 1);
  CommandsDriver driver(kCommands, testing::test_environment(root_.path()));
  start_job(driver, paths, slow_pipeline(out(), 4000, "webp"));
  ASSERT_TRUE(driver.wait_for_event("image-result"));
  const std::vector<pid_t> workers = testing::child_processes(driver.pid());
  ASSERT_EQ(::kill(driver.pid(), SIGTERM), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto [code, seconds] = signal_and_wait(driver, SIGINT);
  EXPECT_EQ(code, 128 + SIGINT);
  // Left behind by the driver's sudden end, it would go on with its file.
  for (pid_t worker : workers) ::kill(worker, SIGKILL);
}

// The command-line mode under SIGTERM to itself (as `kill` sends it) and SIGINT to its whole
// process group with its worker (as Ctrl+C does): its job ends cancelled with what finished, and
// the mode ends by the signal, with "Cancelled".
TEST_F(QuitTest, ASignalToTheCommandLineModeCancelsItsJobAndEndsIt) {
  struct Case {
    int signal;
    bool group;
  };
  std::int64_t id = 0;
  for (const Case c : {Case{SIGTERM, false}, Case{SIGINT, true}}) {
    SCOPED_TRACE(c.signal);
    ++id;
    const std::string in = root_.path("in-" + std::to_string(id));
    const std::string output = root_.path("out-" + std::to_string(id));
    const auto paths = pictures(in, 16);
    const std::string pipeline = root_.path("p.json");
    write_file(pipeline, json::to_text(slow_pipeline(output, 2000, "png")));
    double seconds = 0;
    testing::RunOptions options;
    options.while_running = [&](pid_t pid) {
      if (!wait_until([&] { return files_in(output, false).size() >= 3; })) return;
      const auto sent = Clock::now();
      ::kill(c.group ? -pid : pid, c.signal);
      // It is reaped only after this returns: until then its end shows as a zombie.
      EXPECT_TRUE(wait_until([pid] { return process_ended(pid); }));
      seconds = std::chrono::duration<double>(Clock::now() - sent).count();
    };
    testing::ProcessResult r =
        testing::run_process(kProgram, {"--cli", "--pipeline", pipeline, "--input", in},
                             testing::test_environment(root_.path()), options);
    std::cout << "[ figure ] from the signal to the end of the process: " << seconds << " s\n";
    EXPECT_EQ(r.code, 128 + c.signal) << r.err;
    EXPECT_EQ(r.err, "Cancelled\n");
    EXPECT_LT(seconds, 10.0);
    JobRows job = read_job(database(), id);
    EXPECT_EQ(job.status, "cancelled");
    EXPECT_GE(count_status(job, "done"), 3u);
    EXPECT_GE(count_status(job, "cancelled"), 1u) << "the signal came too late to cut the job";
    EXPECT_EQ(recorded_outputs(job), files_in(output, false));
    EXPECT_TRUE(files_in(output, true).empty()) << "temporary files were left";
  }
}

}  // namespace
}  // namespace velmora::app
