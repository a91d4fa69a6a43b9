// The worker protocol through the worker executable of the test build.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <thread>

#include "core/engine/export_fixtures.h"
#include "core/model/event.h"
#include "core/model/pipeline.h"
#include "core/platform/process.h"
#include "src/jobs/left_work.h"
#include "src/jobs/test_support.h"
#include "src/jobs/worker.h"
#include "src/jobs/worker_input.h"
#include "src/storage/jobs.h"
#include "src/storage/sqlite.h"
#include "src/storage/storage.h"
#include "testing/temp_folder.h"
#include "testing/write_file.h"

namespace velmora::jobs {
namespace {

using namespace velmora::jobs::testing;
using velmora::testing::TempFolder;

struct Worker {
  platform::ChildProcess child;
  platform::UniqueFd input;
  std::unique_ptr<platform::LineReader> output;

  void send(const std::string& bytes) { ASSERT_TRUE(platform::write_all(input.get(), bytes)); }
  std::string next() {
    std::string line;
    auto more = output->read_line(line);
    EXPECT_TRUE(more && *more) << "the worker's output ended early";
    return line;
  }
  std::vector<std::string> rest() {
    std::vector<std::string> lines;
    std::string line;
    while (*output->read_line(line)) lines.push_back(line);
    return lines;
  }
  int exit_code() { return *child.wait(); }
};

Worker start_worker(std::vector<std::pair<std::string, std::string>> env = {}) {
  platform::ignore_write_signals();
  auto child = platform::spawn_process({VELMORA_WORKER_TEST, {"--velmora-worker"}, std::move(env)});
  EXPECT_TRUE(child) << child.error();
  Worker w{std::move(*child), {}, {}};
  w.input = w.child.take_stdin();
  w.output = std::make_unique<platform::LineReader>(w.child.take_stdout());
  return w;
}

// The whole run for `input`, sent at once; the input is closed first when `close_input`.
std::pair<std::vector<std::string>, int> run_worker_process(const std::string& input,
                                                            bool close_input = true) {
  Worker w = start_worker();
  w.send(input);
  if (close_input) w.input.reset();
  auto lines = w.rest();
  return {lines, w.exit_code()};
}

std::string stem_out(const std::string& folder, const std::string& name) {
  return folder + "/" + name + ".out";
}

TEST(WorkerProcess, EarlyFailuresEndWithCodeOne) {
  struct Case {
    std::string input, line;
  };
  for (const Case& c : std::vector<Case>{
           {"", R"({"type":"finished","error":"Brak żądania","cancelled":false})"},
           {"cancel\n",
            R"({"type":"finished","error":"expected value at line 1 column 1","cancelled":false})"},
           {"\xc3\x28\n",
            R"({"type":"finished","error":"stream did not contain valid UTF-8","cancelled":false})"},
           {"{\"paths\":[],\"pipeline\":{}}\n",
            R"({"type":"finished","error":"missing field `format` at line 1 column 25","cancelled":false})"},
       }) {
    auto [lines, code] = run_worker_process(c.input);
    EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.input;
    EXPECT_EQ(code, 1) << c.input;
  }
}

TEST(WorkerProcess, RefusalsAndTheEmptyJobEndWithCodeZero) {
  TempFolder dir;
  auto refused = test_pipeline(dir.path());
  refused.quality = 0;
  auto [lines, code] = run_worker_process(request_line({dir.path("a.jpg")}, refused), false);
  EXPECT_EQ(lines, std::vector<std::string>{finished_line(R"("Nieprawidłowe parametry eksportu")", false)});
  EXPECT_EQ(code, 0);

  auto [empty_lines, empty_code] = run_worker_process(request_line({}, test_pipeline(dir.path())), false);
  EXPECT_EQ(empty_lines, std::vector<std::string>{finished_line("null", false)});
  EXPECT_EQ(empty_code, 0);
}

TEST(WorkerProcess, EntriesPerFileWithCountersAndStopOnError) {
  TempFolder dir;
  const std::string out = dir.path("out");
  auto p = test_pipeline(out);
  p.workers = 1;
  p.filename = "img-{counter}";
  auto& r = p.runtime.emplace();
  r.counterOffset = 10;
  r.stopOnError = true;
  Worker w = start_worker();
  w.send(request_line({"/src/a.jpg", "/src/b.jpg", "/src/fail-c.jpg", "/src/d.jpg"}, p));
  auto lines = w.rest();
  const std::string a = stem_out(out, "img-11"), b = stem_out(out, "img-12");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), finished_line("null", true));
  EXPECT_EQ(lines_per_file(lines), lines_per_file({
                                       start_line("/src/a.jpg"),
                                       R"({"type":"result","entry":{"path":"/src/a.jpg","output":")" + a +
                                           R"(","size":16,"error":null,"outputs":[")" + a + R"("]}})",
                                       start_line("/src/b.jpg"),
                                       R"({"type":"result","entry":{"path":"/src/b.jpg","output":")" + b +
                                           R"(","size":16,"error":null,"outputs":[")" + b + R"("]}})",
                                       start_line("/src/fail-c.jpg"),
                                       failed_line("/src/fail-c.jpg", "boom: fail-c.jpg"),
                                       finished_line("null", true),
                                   }));
  EXPECT_EQ(w.exit_code(), 0);
  EXPECT_TRUE(std::filesystem::exists(a) && std::filesystem::exists(b));
  EXPECT_FALSE(std::filesystem::exists(stem_out(out, "img-14"))) << "d was never begun";
}

TEST(WorkerProcess, ControlWords) {
  TempFolder dir;
  struct Case {
    std::string what, words;
    bool close_input, cancelled;
  };
  for (const Case& c :
       std::vector<Case>{{"near misses are ignored", " cancel\nCancel\ncancel \n", false, false},
                         {"CRLF cancels", "cancel\r\n", false, true},
                         {"end of input cancels", "", true, true},
                         {"pause, then end of input", "pause\n", true, true}}) {
    auto p = test_pipeline(dir.path());
    p.workers = 1;
    Worker w = start_worker();
    w.send(request_line({"/src/slow-a.jpg", "/src/b.jpg"}, p));
    EXPECT_EQ(w.next(), start_line("/src/slow-a.jpg")) << c.what;
    w.send(c.words);
    if (c.close_input) w.input.reset();
    auto lines = w.rest();
    ASSERT_FALSE(lines.empty()) << c.what;
    EXPECT_EQ(lines.back(), finished_line("null", c.cancelled)) << c.what;
    EXPECT_EQ(lines.size(), c.cancelled ? 2u : 4u) << c.what << ": slow-a's end, b's lines, finished";
    EXPECT_EQ(w.exit_code(), 0);
  }
}

TEST(WorkerProcess, PauseHoldsFilesUntilResume) {
  TempFolder dir;
  auto p = test_pipeline(dir.path());
  p.workers = 1;
  Worker w = start_worker();
  w.send(request_line({"/src/slow-a.jpg", "/src/b.jpg"}, p));
  EXPECT_EQ(w.next(), start_line("/src/slow-a.jpg"));
  w.send("pause\n");
  EXPECT_EQ(w.next(), done_line("/src/slow-a.jpg", dir.path(), 38));  // with its "most under way" line
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(std::filesystem::exists(stem_out(dir.path(), "b"))) << "b waits while paused";
  w.send("resume\n");
  auto lines = w.rest();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], start_line("/src/b.jpg"));
  EXPECT_EQ(lines[2], finished_line("null", false));
}

// The most "slow*" files the scripted engine had under way at once, from their outputs.
std::size_t most_in_flight(const std::string& out) {
  std::size_t most = 0;
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("most under way "))
        most = std::max<std::size_t>(most, std::stoul(line.substr(15)));
    }
  }
  return most;
}

TEST(WorkerProcess, ConcurrencyIsBounded) {
  TempFolder dir;
  // A PNG header claiming 8000 × 8000 pixels: 1 GB at 16 bytes a pixel.
  const std::string png = png_header_bytes(8000, 8000);
  const std::string big = dir.write("slow-big.png", png);
  struct Case {
    std::uint64_t workers, cpu_threads, memory_mb;
    std::size_t expected;
  };
  for (const Case& c : std::vector<Case>{{2, 0, 0, 2}, {8, 3, 0, 3}, {6, 0, 1024, 1}}) {
    const std::string out = dir.path("out-" + std::to_string(c.workers));
    auto p = test_pipeline(out);
    p.workers = c.workers;
    auto& r = p.runtime.emplace();
    r.cpuThreads = c.cpu_threads;
    r.memoryMb = c.memory_mb;
    std::vector<std::string> paths{big};
    for (int i = 0; i < 6; ++i) paths.push_back("/src/slow-" + std::to_string(i) + ".jpg");
    Worker w = start_worker();
    w.send(request_line(paths, p));
    auto lines = w.rest();
    EXPECT_EQ(lines.size(), 2 * paths.size() + 1);
    EXPECT_EQ(most_in_flight(out), c.expected)
        << "workers " << c.workers << ", cpuThreads " << c.cpu_threads << ", memoryMb " << c.memory_mb;
  }
}

TEST(WorkerProcess, PriorityFromTheEnvironment) {
  TempFolder dir;
  const int ours = nice_of(getpid());
  for (auto [value, expected] :
       std::vector<std::pair<std::string, int>>{{"low", 19}, {"HIGH", ours}, {"idle", ours}}) {
    Worker w = start_worker({{"VELMORA_PRIORITY", value}});
    w.send(request_line({"/src/slow-a.jpg"}, test_pipeline(dir.path())));
    EXPECT_EQ(w.next(), start_line("/src/slow-a.jpg"));
    EXPECT_EQ(nice_of(w.child.pid()), expected) << value;
    w.rest();
    EXPECT_EQ(w.exit_code(), 0);
  }
}

// A host that records every line and then goes (killed: its end of the pipes closes) after the
// worker reported a and b but before it confirmed b. Only what is on record keeps its output;
// every source whose line is not on record stays.
TEST(WorkerProcess, AWorkerWhoseHostGoesKeepsOnlyTheOutputsOnRecord) {
  struct Case {
    std::string what;
    bool delete_original;
    bool b_committed;  // b's row reached the history, but its word never came
  };
  for (const Case& c : std::vector<Case>{{"keeping sources", false, false},
                                         {"deleteOriginal", true, false},
                                         {"b's row committed unconfirmed", true, true}}) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    std::vector<std::string> paths;
    for (const char* name : {"a", "b", "c", "d"})
      paths.push_back(dir.write(std::string("in/") + name + ".jpg", engine::testing::jpeg_bytes(64, 48)));
    Pipeline p = test_pipeline(dir.mkdir("out"));
    p.convert = true;
    p.workers = 1;
    p.deleteOriginal = c.delete_original;
    const std::string history = dir.path("v.sqlite3");
    auto db = storage::open_storage(history, false);
    ASSERT_TRUE(db) << db.error();

    Worker w = start_worker({{std::string(kHistoryVariable), history}});
    auto job = storage::create_job(**db, paths, json::Value(json::Object()), nullptr);
    ASSERT_TRUE(job) << job.error();
    ASSERT_TRUE(storage::set_job_worker_pid(**db, *job, static_cast<std::uint32_t>(w.child.pid())));
    w.send(request_line(paths, p));
    auto left = LeftWork::read(**db, *job, p);
    ASSERT_TRUE(left) << left.error();
    w.send(left->line() + "\n");
    std::map<std::string, std::string> outputs;  // source -> output, from the done lines
    bool confirming = true;                      // every line up to a's done line
    while (outputs.size() < 2) {
      auto event = read_worker_event(w.next());
      ASSERT_TRUE(event) << event.error();
      const auto* result = std::get_if<Event::Result>(&event->value);
      ASSERT_NE(result, nullptr) << "the job ended early";
      if (result->entry.error) FAIL() << *result->entry.error;
      if (result->entry.output) outputs[result->entry.path] = *result->entry.output;
      const bool b_done = result->entry.path == paths[1] && result->entry.output;
      if (b_done && c.b_committed) {
        const ResultEntry& entry = result->entry;
        ASSERT_EQ(storage::record_file_results(**db, *job, std::span(&entry, 1)).stored, 1u);
      }
      if (confirming) w.send(std::string(kRecordedWord) + "\n");
      if (result->entry.path == paths[0] && result->entry.output) confirming = false;
    }
    // a's source goes once its word has come; then the host is killed.
    for (int i = 0; i < 1000 && c.delete_original && std::filesystem::exists(paths[0]); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    w.input.reset();
    w.rest();
    EXPECT_EQ(w.exit_code(), 0);

    EXPECT_TRUE(std::filesystem::exists(outputs[paths[0]])) << "a's row was confirmed";
    EXPECT_EQ(std::filesystem::exists(outputs[paths[1]]), c.b_committed);
    EXPECT_EQ(std::filesystem::exists(paths[0]), !c.delete_original);
    EXPECT_TRUE(std::filesystem::exists(paths[1])) << "b's source went without its word";
    EXPECT_TRUE(std::filesystem::exists(paths[2]) && std::filesystem::exists(paths[3]));
    // Nothing else stands in the output folder: c was under way or never started.
    std::size_t standing = 0;
    for (const auto& entry : std::filesystem::directory_iterator(p.output)) {
      standing += entry.path().filename().string().front() != '.';
    }
    EXPECT_EQ(standing, c.b_committed ? 2u : 1u);
  }
}

// Runs a job as a host that records every line does, handing its worker what earlier jobs left,
// and closes it as completed; each file's output, by source. With `dies`, the host is killed
// before the rows of `unrecorded` commit (its worker has their outputs placed all the same), and
// the job is left running.
std::map<std::string, std::string> run_recording(storage::Storage& db, const std::string& history,
                                                 const std::vector<std::string>& paths, const Pipeline& p,
                                                 bool dies = false,
                                                 const std::set<std::string>& unrecorded = {}) {
  Worker w = start_worker({{std::string(kHistoryVariable), history}});
  auto job = storage::create_job(db, paths, pipeline_to_value(p), nullptr);
  EXPECT_TRUE(job) << job.error();
  w.send(request_line(paths, p));
  auto left = LeftWork::read(db, *job, p);
  EXPECT_TRUE(left) << left.error();
  w.send((left ? left->line() : LeftWork().line()) + "\n");
  std::map<std::string, std::string> outputs;
  for (;;) {
    auto event = read_worker_event(w.next());
    if (!event) {
      ADD_FAILURE() << event.error();
      break;
    }
    if (std::holds_alternative<Event::Finished>(event->value)) break;
    const ResultEntry& entry = std::get<Event::Result>(event->value).entry;
    if (entry.output || entry.error) {
      EXPECT_FALSE(entry.error) << *entry.error;
      if (!unrecorded.contains(entry.path)) {
        EXPECT_EQ(storage::record_file_results(db, *job, std::span(&entry, 1)).stored, 1u);
      }
      if (entry.output) outputs[entry.path] = *entry.output;
    }
    w.send(std::string(kRecordedWord) + "\n");
  }
  w.input.reset();
  EXPECT_EQ(w.exit_code(), 0);
  if (!dies) {
    EXPECT_TRUE(storage::finish_job(db, *job, "completed"));
  }
  return outputs;
}

// How many done rows of the history name each output, and how many done rows there are.
std::pair<std::map<std::string, int>, int> done_rows(storage::Storage& db) {
  auto statement = storage::Statement::prepare(
      db.connection, "SELECT json_extract(result,'$.output') FROM files WHERE status='done'");
  EXPECT_TRUE(statement) << statement.error();
  std::map<std::string, int> named;
  int rows = 0;
  while (*statement->step()) {
    ++rows;
    ++named[std::string(*statement->column_text(0))];
  }
  return {named, rows};
}

// A job killed with its host (the rows of a and b written, b's never committed, c never begun)
// and the same job again: a keeps its output (and with deleteOriginal loses its source now), b's
// output keeps its name, c is converted; no "-1" anywhere, and one done row for each photo. With
// deleteOriginal, a's source may have gone before the kill: a rerun that lists it all the same (the
// window's "Run again" lists the dead job's files) reports a done with its output, not failed for
// a missing source. A third run is a run of its own; and a source written anew after the kill is
// converted again.
TEST(WorkerProcess, TheSameJobAfterADeadOneFinishesWhatItLeft) {
  struct Case {
    const char* name;
    bool delete_original;
    bool a_removed;   // the dead job removed a's source before it died
    bool a_replaced;  // a's source was written anew between the kill and the rerun
  };
  for (const Case& c :
       {Case{"keeping sources", false, false, false}, Case{"deleteOriginal", true, false, false},
        Case{"deleteOriginal, a's source gone", true, true, false},
        Case{"a's source written anew", false, false, true}}) {
    SCOPED_TRACE(c.name);
    const bool delete_original = c.delete_original;
    TempFolder dir;
    std::vector<std::string> paths;
    for (const char* name : {"a", "b", "c"})
      paths.push_back(dir.write(std::string("in/") + name + ".jpg", engine::testing::jpeg_bytes(64, 48)));
    Pipeline p = test_pipeline(dir.mkdir("out"));
    p.convert = true;
    p.workers = 1;
    p.deleteOriginal = delete_original;
    const std::string history = dir.path("v.sqlite3");
    auto db = storage::open_storage(history, false);
    ASSERT_TRUE(db) << db.error();
    // The sources as they were, under names of their own: a removal that never came leaves the
    // very file (its inode and times), not a copy.
    for (const std::string& path : {paths[0], paths[1]})
      std::filesystem::create_hard_link(path, path + ".kept");
    auto first = run_recording(**db, history, {paths[0], paths[1]}, p, true, {paths[1]});
    ASSERT_EQ(first.size(), 2u);
    // What the dead job left: a's row without a's removal, b's output without its row.
    if (delete_original) {
      if (!c.a_removed) std::filesystem::create_hard_link(paths[0] + ".kept", paths[0]);
      std::filesystem::create_hard_link(paths[1] + ".kept", paths[1]);
    }
    for (const std::string& path : {paths[0], paths[1]}) std::filesystem::remove(path + ".kept");
    if (c.a_replaced) {
      std::filesystem::remove(paths[0]);
      const auto other = engine::testing::jpeg_bytes(48, 64);
      velmora::testing::write_file(paths[0], std::span(other));
    }
    // The next opening finds the job's host gone (this process counts as none).
    auto reopened = storage::open_storage(history, true);
    ASSERT_TRUE(reopened) << reopened.error();
    const auto a_output = std::filesystem::last_write_time(first[paths[0]]);

    auto again = run_recording(**reopened, history, paths, p);
    EXPECT_EQ(again[paths[1]], first[paths[1]]) << "b's output moved to another name";
    std::size_t standing = 0;
    for (const auto& entry : std::filesystem::directory_iterator(p.output)) {
      standing += entry.path().filename().string().front() != '.';
    }
    for (const std::string& path : paths) EXPECT_EQ(std::filesystem::exists(path), !delete_original) << path;
    const auto [named, rows] = done_rows(**reopened);
    for (const auto& [output, count] : named) EXPECT_EQ(count, 1) << output;
    if (c.a_replaced) {
      EXPECT_NE(again[paths[0]], first[paths[0]]) << "a's new picture was not converted";
      EXPECT_EQ(standing, 4u);
      EXPECT_EQ(rows, 4);  // the dead job's a, and this job's three
      continue;
    }
    EXPECT_EQ(again[paths[0]], first[paths[0]]);
    EXPECT_EQ(std::filesystem::last_write_time(first[paths[0]]), a_output) << "a was converted again";
    EXPECT_EQ(standing, 3u);
    EXPECT_EQ(rows, 3);
    if (delete_original) continue;
    // Finished by the rerun, the photos are its job's: one more run is a new run, beside them.
    auto third = run_recording(**reopened, history, paths, p);
    for (const std::string& path : paths) EXPECT_NE(third[path], again[path]) << path;
  }
}

}  // namespace
}  // namespace velmora::jobs
