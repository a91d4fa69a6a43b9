/*
 * Checks the worker from its sizing, naming and folder helpers up to whole jobs. A job test sends
 * one request line to a worker running in this process, then compares the event lines with the
 * calls that reached the test engine. The file's name chooses what that engine does: it can fail,
 * give no reason, throw, fail once, or hold the file until release(). Tests of control words
 * depend on an order: read the held file's start line, send the word, wait until it is read, then
 * release. Where the order of lines matters, the pipeline has one worker.
 */
#include "src/jobs/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "src/jobs/file_tokens.h"
#include "src/jobs/pool_size.h"
#include "src/jobs/preserved_folders.h"
#include "src/jobs/test_support.h"
#include "testing/temp_folder.h"

namespace velmora::jobs {
namespace {

using namespace velmora::jobs::testing;
using velmora::testing::TempFolder;
using Clock = std::chrono::steady_clock;

// With no worker count, 8 cores give 4 threads. A request for 100 is cut to the 8 cores, and to 16
// on a machine with 32. A `cpu_threads` of 2 lowers the count, while 256 does not raise it above
// the 6 workers asked for. Even zero cores leave one thread.
TEST(PoolSize, ThreadCountFromCoresWorkersAndCpuThreads) {
  struct Case {
    std::uint64_t cores, workers, cpu_threads, expected;
  };
  for (const Case& c : std::vector<Case>{{8, 0, 0, 4},
                                         {8, 6, 0, 6},
                                         {8, 100, 0, 8},
                                         {32, 100, 0, 16},
                                         {8, 0, 2, 2},
                                         {1, 0, 0, 1},
                                         {0, 0, 0, 1},
                                         {2, 6, 0, 2},
                                         {8, 6, 256, 6}}) {
    EXPECT_EQ(worker_thread_count(c.cores, c.workers, c.cpu_threads), c.expected)
        << c.cores << " cores, workers " << c.workers << ", cpuThreads " << c.cpu_threads;
  }
}

TEST(PoolSize, MemoryCapFromTheLargestReadableImage) {
  // Such an image takes 6000 × 4000 × 16 = 384,000,000 bytes, so a limit of 2048 megabytes holds
  // five of them and not the six threads asked for. In the next line an image takes 768,000,000
  // bytes, and 1024 megabytes hold one.
  EXPECT_EQ(memory_capped_thread_count(6, 2048, 6000ull * 4000 * 16), 5u);
  EXPECT_EQ(memory_capped_thread_count(6, 1024, 8000ull * 6000 * 16), 1u);
  EXPECT_EQ(memory_capped_thread_count(6, 2048, std::nullopt), 6u) << "no readable image limits nothing";
  // A limit of 0 means no cap, not room for nothing.
  EXPECT_EQ(memory_capped_thread_count(6, 0, 1), 6u);

  // Headers only: a PNG that claims 20000 × 20000 pixels, and files that are skipped.
  TempFolder dir;
  const std::string png = png_header_bytes(20000, 20000);
  std::string big = dir.write("big.png", png);
  std::string no_ext = dir.write("big", png);
  std::string text = dir.write("notes.png", "not an image");
  // The file without an extension holds the same valid header as the big one, yet the next check
  // shows that it does not count. The unreadable and missing files do not spoil the estimate
  // either. The product, 6,400,000,000, does not fit in 32 bits, hence the `ull`.
  EXPECT_EQ(estimate_peak_image_bytes({big, no_ext, text, dir.path("missing.png")}), 20000ull * 20000 * 16);
  EXPECT_EQ(estimate_peak_image_bytes({no_ext, text}), std::nullopt);
  // One image is far larger than the limit here, and still one thread remains, so the job can go
  // on.
  EXPECT_EQ(memory_capped_thread_count(4, 1, estimate_peak_image_bytes({big})), 1u);
}

TEST(FileTokens, CounterThenDate) {
  struct Case {
    std::string name;
    std::uint64_t counter;
    std::string expected;
  };
  // Each occurrence is replaced, and what is not a token stays as written. In `{{counter}}` the
  // inner token alone is replaced, which leaves `{7}`. `{name}` is left in place and reaches the
  // engine unexpanded.
  for (const Case& c : std::vector<Case>{{"{counter}", 1, "1"},
                                         {"scan-{counter}-{counter}", 5, "scan-5-5"},
                                         {"{date}_{counter}_{name}", 44, "2026-03-05_44_{name}"},
                                         {"{{counter}}", 7, "{7}"},
                                         {"{count}{dat}", 3, "{count}{dat}"},
                                         {"", 9, ""}}) {
    EXPECT_EQ(expand_file_tokens(c.name, c.counter, "2026-03-05"), c.expected) << c.name;
  }
}

TEST(PreservedFolders, RelativeFolderBelowTheOutput) {
  struct Case {
    std::string root, path, expected;
  };
  // The file's name is dropped and its folders below the root are put under `/out`. The comparison
  // goes by whole folder names: `/input` begins with the text `/in` but is not inside it, so that
  // file goes straight into `/out`, as does any other path here from outside the root. With an
  // empty root, a relative path keeps its own folders.
  for (const Case& c : std::vector<Case>{{"/in", "/in/a/b/x.jpg", "/out/a/b"},
                                         {"/in/", "/in/./a//x.jpg", "/out/a"},
                                         {"/in", "/in/x.jpg", "/out"},
                                         {"/in", "/elsewhere/a/x.jpg", "/out"},
                                         {"/in", "/input/a/x.jpg", "/out"},
                                         {"/in", "x.jpg", "/out"},
                                         {"", "a/x.jpg", "/out/a"}}) {
    auto got = preserved_output_folder("/out", c.root, c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.root << " " << c.path;
  }
  // These are refused instead of falling back to `/out`: two climb out of the root through `..`,
  // and the last is absolute although there is no root to take it from.
  for (auto [root, path] : std::vector<std::pair<std::string, std::string>>{
           {"/in", "/in/a/../../x.jpg"}, {"/in", "/in/../x.jpg"}, {"", "/abs/x.jpg"}}) {
    auto got = preserved_output_folder("/out", root, path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error(), kUnsafeRelativePath);
  }
}

// Runs a whole job in-process and returns its lines.
std::vector<std::string> run_job(TestEngine& engine, const std::vector<std::string>& paths, const Pipeline& p,
                                 std::uint64_t cores = 4) {
  InProcessWorker worker(engine.function(), cores);
  worker.send(request_line(paths, p));
  // The input is left open while the lines are read, because its end would cancel the files not
  // yet begun.
  auto lines = worker.rest();
  auto result = worker.result();
  EXPECT_TRUE(result) << result.error();
  return lines;
}

TEST(Worker, RequestFailuresAreTheEntrysToWrite) {
  struct Case {
    std::string input, error;
  };
  // The columns show where reading stopped. A missing field is known at the closing brace, the
  // 12th character; a duplicate one is known at the end of its second name, the 19th.
  for (const Case& c : std::vector<Case>{
           {"", "Brak żądania"},
           {"\xff\xfe{}\n", "stream did not contain valid UTF-8"},
           {"cancel\n", "expected value at line 1 column 1"},
           {"{\"paths\":[]}\n", "missing field `pipeline` at line 1 column 12"},
           {"{\"paths\":[],\"paths\":[]}\n", "duplicate field `paths` at line 1 column 19"},
       }) {
    TestEngine engine;
    InProcessWorker worker(engine.function());
    worker.send(c.input);
    // For the empty input this is what fails the request: until the input ends, a request could
    // still come.
    worker.close_input();
    auto result = worker.result();
    ASSERT_FALSE(result) << c.input;
    EXPECT_EQ(result.error(), c.error) << c.input;
    EXPECT_TRUE(worker.rest().empty()) << "the entry writes the only line";
  }
}

// Here the request can be read but its settings are refused. Unlike the failures in the test
// before, the run itself succeeds and the reason travels in the finished event, with `cancelled`
// false.
TEST(Worker, RefusedJobsEndWithTheirReason) {
  TempFolder dir;
  std::string file = dir.write("plain-file", "x");
  auto base = test_pipeline(dir.path("out"));
  struct Case {
    std::string what;
    Pipeline pipeline;
    std::string error_json;
  };
  std::vector<Case> cases;
  // Each case starts from a fresh copy of the accepted base pipeline, so its one change is what
  // gets it refused.
  auto with = [&](std::string what, auto change, std::string error_json) {
    Pipeline p = base;
    change(p);
    cases.push_back({std::move(what), std::move(p), std::move(error_json)});
  };
  with(
      "quality 0", [](Pipeline& p) { p.quality = 0; }, R"("Nieprawidłowe parametry eksportu")");
  with(
      "quality 101", [](Pipeline& p) { p.quality = 101; }, R"("Nieprawidłowe parametry eksportu")");
  with(
      "maxWidth 0", [](Pipeline& p) { p.maxWidth = 0; }, R"("Nieprawidłowe parametry eksportu")");
  with(
      "maxHeight 0", [](Pipeline& p) { p.maxHeight = 0; }, R"("Nieprawidłowe parametry eksportu")");
  with(
      "empty output", [](Pipeline& p) { p.output = ""; }, R"("Nieprawidłowe parametry eksportu")");
  with(
      "output names a file",
      [&](Pipeline& p) {
        // The path exists but is a plain file, which gets the same answer as a folder that is
        // missing.
        p.output = file;
        p.runtime = RuntimeOptions{};
        p.runtime->createDirectories = false;
      },
      R"("Output directory does not exist")");
  with(
      "missing output, no creation",
      [&](Pipeline& p) {
        p.runtime = RuntimeOptions{};
        p.runtime->createDirectories = false;
      },
      R"("Output directory does not exist")");
  // Creating folders is not turned off in this case, so the system's own error for a path below a
  // plain file comes through.
  with(
      "output below a file", [&](Pipeline& p) { p.output = file + "/sub"; },
      R"x("Not a directory (os error 20)")x");
  // The assignment returns the optional itself, so the arrow reaches the options just stored and a
  // single expression sets one field.
  with(
      "cpuLimit 10", [](Pipeline& p) { (p.runtime = RuntimeOptions{})->cpuLimit = 10; },
      R"("Invalid runtime settings")");
  with(
      "retries 4", [](Pipeline& p) { (p.runtime = RuntimeOptions{})->retries = 4; },
      R"("Invalid runtime settings")");
  with(
      "collision", [](Pipeline& p) { (p.runtime = RuntimeOptions{})->collision = "rename"; },
      R"("Invalid runtime settings")");
  for (const Case& c : cases) {
    TestEngine engine;
    auto lines = run_job(engine, {dir.path("a.jpg")}, c.pipeline);
    // The finished event stands alone, without a start line: the settings are checked before the
    // first file begins. The input file does not exist, and that plays no part in the answer.
    EXPECT_EQ(lines, std::vector<std::string>{finished_line(c.error_json.c_str(), false)}) << c.what;
    EXPECT_TRUE(engine.calls().empty()) << c.what;
  }
}

TEST(Worker, EmptyJobAndCreatedOutputFolder) {
  TempFolder dir;
  TestEngine engine;
  // Neither `new` nor `deeper` exists yet. The folder is made even though the job has no file to
  // put in it.
  const std::string out = dir.path("new/deeper/out");
  EXPECT_EQ(run_job(engine, {}, test_pipeline(out)), std::vector<std::string>{finished_line("null", false)});
  EXPECT_TRUE(std::filesystem::is_directory(out)) << "created with its parents";
}

TEST(Worker, StartAndFinalEntriesPerFile) {
  TempFolder dir;
  TestEngine engine;
  const std::string out = dir.path();
  auto p = test_pipeline(out);
  p.workers = 1;  // one at a time, so the order is fixed
  auto lines = run_job(engine, {"/src/a.jpg", "/src/fail-b.jpg", "/src/silent-c.jpg", "/src/throw-d.jpg"}, p);
  EXPECT_EQ(lines.back(), finished_line("null", false));
  // Both sides are grouped by file. An export that gives no reason gets a general message, and one
  // that throws becomes a failed entry for its own file; in both cases the job goes on and ends
  // uncancelled.
  EXPECT_EQ(lines_per_file(lines), lines_per_file({
                                       start_line("/src/a.jpg"),
                                       done_line("/src/a.jpg", out),
                                       start_line("/src/fail-b.jpg"),
                                       failed_line("/src/fail-b.jpg", "boom: fail-b.jpg"),
                                       start_line("/src/silent-c.jpg"),
                                       failed_line("/src/silent-c.jpg", "Image processing failed"),
                                       start_line("/src/throw-d.jpg"),
                                       failed_line("/src/throw-d.jpg", "thrown: throw-d.jpg"),
                                       finished_line("null", false),
                                   }));
  // Four files with a start line and a final line each, and the finished line: 4 × 2 + 1.
  EXPECT_EQ(lines.size(), 9u);
}

TEST(Worker, StopOnErrorSkipsTheFilesNotBegun) {
  TestEngine engine;
  auto p = test_pipeline("/tmp");
  // With a single thread, c cannot have begun by the time b fails. With more threads it might
  // have, and its lines would then belong in the output.
  p.workers = 1;
  (p.runtime = RuntimeOptions{})->stopOnError = true;
  auto lines = run_job(engine, {"/src/a.jpg", "/src/fail-b.jpg", "/src/c.jpg", "/src/d.jpg"}, p);
  // The stop counts as a cancel with no error of its own; the reason is in the failed file's
  // entry. The files c and d get no line of any kind.
  EXPECT_EQ(lines.back(), finished_line("null", true));
  EXPECT_EQ(lines_per_file(lines),
            lines_per_file({start_line("/src/a.jpg"), done_line("/src/a.jpg", "/tmp"),
                            start_line("/src/fail-b.jpg"), failed_line("/src/fail-b.jpg", "boom: fail-b.jpg"),
                            finished_line("null", true)}));
}

TEST(Worker, SilentFailureAlsoStopsOnError) {
  TestEngine engine;
  auto p = test_pipeline("/tmp");
  p.workers = 1;
  (p.runtime = RuntimeOptions{})->stopOnError = true;
  auto lines = run_job(engine, {"/src/silent-a.jpg", "/src/b.jpg"}, p);
  EXPECT_EQ(lines.back(), finished_line("null", true));
  // One call means that b did not reach the engine: a failure without a reason stops the job just
  // like one with a message.
  EXPECT_EQ(engine.calls().size(), 1u);
}

TEST(Worker, RetriesOnlyForASingleFormatThatKeepsItsSource) {
  struct Case {
    std::string what;
    std::uint8_t retries;
    bool delete_original;
    std::vector<std::string> formats;
    std::size_t calls;
    bool succeeds;
  };
  // The flaky file fails on its first call and succeeds on its second, so two retries allowed lead
  // to two calls, not three. With several formats, or with the source to be deleted, the setting
  // of 3 is ignored and the first failure is final.
  for (const Case& c : std::vector<Case>{{"retries 2", 2, false, {}, 2, true},
                                         {"retries 0", 0, false, {}, 1, false},
                                         {"several formats", 3, false, {"png", "webp"}, 1, false},
                                         {"deleteOriginal", 3, true, {}, 1, false}}) {
    TestEngine engine;
    auto p = test_pipeline("/tmp");
    p.deleteOriginal = c.delete_original;
    p.outputFormats = c.formats;
    (p.runtime = RuntimeOptions{})->retries = c.retries;
    auto lines = run_job(engine, {"/src/flaky.jpg"}, p);
    // Start, final entry and finished event, however many calls were made: an attempt that is
    // retried leaves no line of its own.
    ASSERT_EQ(lines.size(), 3u) << c.what;
    EXPECT_EQ(engine.calls().size(), c.calls) << c.what;
    EXPECT_EQ(lines[1], c.succeeds ? done_line("/src/flaky.jpg", "/tmp")
                                   : failed_line("/src/flaky.jpg", "flaky: flaky.jpg"))
        << c.what;
  }
}

TEST(Worker, EachFileGetsItsOwnPipelineCopy) {
  TempFolder dir;
  TestEngine engine;
  auto p = test_pipeline(dir.path("out"));
  p.workers = 1;
  p.filename = "{name}-{counter}-{date}";
  auto& r = p.runtime.emplace();
  r.counterOffset = 41;
  r.preserveFolders = true;
  r.inputRoot = "/in";
  auto lines = run_job(engine, {"/in/a.jpg", "/in/../up.jpg", "/in/x/y/b.jpg", "/other/c.jpg"}, p, 8);
  auto calls = engine.calls();
  ASSERT_EQ(calls.size(), 3u) << "the unsafe path never reaches the engine";
  const std::string today = engine::today_date();
  // The counter is the offset plus the file's place in the request, counted from 1: 41 + 1 = 42.
  // The refused second path still uses up 43, so the next calls have 44 and 45.
  EXPECT_EQ(calls[0].pipeline.filename, "{name}-42-" + today);
  EXPECT_EQ(calls[1].pipeline.filename, "{name}-44-" + today);
  EXPECT_EQ(calls[2].pipeline.filename, "{name}-45-" + today);
  EXPECT_EQ(calls[0].pipeline.output, dir.path("out"));
  // The folder `x/y` below the input root is repeated below the output. The file from `/other`
  // lies outside that root and goes into the output folder itself.
  EXPECT_EQ(calls[1].pipeline.output, dir.path("out/x/y"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path("out/x/y"))) << "created before the export";
  EXPECT_EQ(calls[2].pipeline.output, dir.path("out"));
  for (const auto& call : calls) EXPECT_EQ(call.pipeline.workers, 1u);
  EXPECT_EQ(lines_per_file(lines)["/in/../up.jpg"].back(),
            failed_line("/in/../up.jpg", "Unsafe relative output path"));
  // The copy only: the request's own template is what the next file starts from.
  Pipeline expected_rest = calls[1].pipeline;
  // The three fields that may differ for a file are put back, and the rest must equal the request.
  // A change to any other field in the engine's copy fails here.
  expected_rest.filename = p.filename;
  expected_rest.output = p.output;
  expected_rest.workers = p.workers;
  EXPECT_EQ(expected_rest, p);
}

TEST(Worker, ConcurrencyIsBoundedByThePool) {
  struct Case {
    std::uint64_t workers, cpu_threads;
    int expected;
  };
  for (const Case& c : std::vector<Case>{{3, 0, 3}, {0, 0, 4}, {6, 2, 2}}) {
    TestEngine engine;
    auto p = test_pipeline("/tmp");
    p.workers = c.workers;
    (p.runtime = RuntimeOptions{})->cpuThreads = c.cpu_threads;
    std::vector<std::string> paths;
    for (int i = 0; i < 8; ++i) paths.push_back("/src/hold-" + std::to_string(i) + ".jpg");
    // The number of cores is given, so the expected counts do not depend on the machine that runs
    // the test.
    InProcessWorker worker(engine.function(), 8);
    worker.send(request_line(paths, p));
    // Every thread of the pool takes a held file; then nothing else begins.
    std::string line;
    for (int i = 0; i < c.expected; ++i) ASSERT_TRUE(worker.next_line(line));
    // A thread too many would show only by starting another file, so it gets time to do that
    // before the count is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(engine.max_in_flight(), c.expected);
    engine.release();
    auto rest = worker.rest();
    // Each of the 8 files has two lines and the job one more, 17 together. The start lines read
    // above are part of that sum: with 3 threads, 14 are left.
    EXPECT_EQ(rest.size() + c.expected, 2 * paths.size() + 1);
    EXPECT_EQ(engine.max_in_flight(), c.expected) << "workers " << c.workers;
    ASSERT_TRUE(worker.result());
  }
}

TEST(Worker, PauseHoldsFilesUntilResume) {
  TestEngine engine;
  auto p = test_pipeline("/tmp");
  p.workers = 1;
  InProcessWorker worker(engine.function());
  worker.send(request_line({"/src/hold-a.jpg", "/src/b.jpg"}, p));
  std::string line;
  ASSERT_TRUE(worker.next_line(line));
  EXPECT_EQ(line, start_line("/src/hold-a.jpg"));
  worker.send("pause\n");
  // The pause has to be read before the held file is released. Otherwise the thread could finish a
  // and take b before it knows of the pause.
  worker.wait_until_input_read();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  engine.release();  // the file in progress goes on
  ASSERT_TRUE(worker.next_line(line));
  EXPECT_EQ(line, done_line("/src/hold-a.jpg", "/tmp"));
  // That a file does not start can be seen only by waiting, here well beyond the time b would need
  // to begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(engine.calls().size(), 1u) << "b waits while paused";
  worker.send("resume\n");
  // A pause leaves no trace in the events: b runs as usual and the job ends uncancelled.
  EXPECT_EQ(worker.rest(),
            (std::vector<std::string>{start_line("/src/b.jpg"), done_line("/src/b.jpg", "/tmp"),
                                      finished_line("null", false)}));
  EXPECT_TRUE(worker.result());
}

TEST(Worker, ControlWordsAreComparedExactly) {
  struct Case {
    std::string lines;
    bool cancels;
  };
  // A space before or after the word, a capital letter, an empty line, JSON and a byte that is not
  // UTF-8 are all passed over without ending the job. A carriage return before the line end is
  // accepted. A cancel also works during a pause, so the waiting files are skipped.
  for (const Case& c : std::vector<Case>{{" cancel\nCancel\ncancel \n\n{\"paths\":[]}\n\xff\n", false},
                                         {"cancel\r\n", true},
                                         {"pause\ncancel\n", true}}) {
    TestEngine engine;
    auto p = test_pipeline("/tmp");
    p.workers = 1;
    InProcessWorker worker(engine.function());
    worker.send(request_line({"/src/hold-a.jpg", "/src/b.jpg", "/src/c.jpg"}, p));
    std::string line;
    ASSERT_TRUE(worker.next_line(line));
    worker.send(c.lines);
    worker.wait_until_input_read();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    engine.release();
    auto rest = worker.rest();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), finished_line("null", c.cancels)) << c.lines;
    EXPECT_EQ(engine.calls().size(), c.cancels ? 1u : 3u) << c.lines;
    // The start line of a is already read. Without a cancel, its final entry, two lines each for b
    // and c, and the finished event make 6; with one, the final entry and the finished event
    // remain.
    EXPECT_EQ(rest.size(), c.cancels ? 2u : 6u) << "a's final entry, the others' lines, finished";
  }
}

TEST(Worker, EndOfInputCancels) {
  // Right after the request, and while paused: waiting files are skipped.
  for (std::string after : {"", "pause\n"}) {
    TestEngine engine;
    auto p = test_pipeline("/tmp");
    p.workers = 1;
    InProcessWorker worker(engine.function());
    worker.send(request_line({"/src/hold-a.jpg", "/src/b.jpg"}, p));
    std::string line;
    ASSERT_TRUE(worker.next_line(line));
    worker.send(after);
    // The pause must be taken in before the input closes, so that the second round really ends the
    // input of a paused worker.
    worker.wait_until_input_read();
    worker.close_input();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    engine.release();
    // The held file is still completed and reported; b gets no line. Once a request has been read,
    // the end of the input is a cancel and not an error, so the result below is a success.
    EXPECT_EQ(worker.rest(),
              (std::vector<std::string>{done_line("/src/hold-a.jpg", "/tmp"), finished_line("null", true)}));
    EXPECT_TRUE(worker.result());
  }
}

TEST(Worker, CpuLimitIdlesAndCancelCutsItShort) {
  TempFolder dir;
  TestEngine engine;
  auto p = test_pipeline("/tmp");
  p.workers = 1;
  (p.runtime = RuntimeOptions{})->cpuLimit = 25;
  InProcessWorker worker(engine.function());
  worker.send(request_line({"/src/hold-a.jpg", "/src/b.jpg"}, p));
  std::string line;
  ASSERT_TRUE(worker.next_line(line));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // At a limit of 25 percent, work is a quarter of the total time, so 300 ms of it call for 300 ×
  // 75 / 25 = 900 ms of idling.
  engine.release();  // a took ≥ 300 ms, so its thread idles ≥ 900 ms
  auto released = Clock::now();
  ASSERT_TRUE(worker.next_line(line));
  // The result is written before the idling begins, so the limit does not delay the news of a
  // finished file.
  EXPECT_EQ(line, done_line("/src/hold-a.jpg", "/tmp"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(engine.calls().size(), 1u) << "b waits for the idle time";
  worker.send("cancel\n");
  EXPECT_EQ(worker.rest(), std::vector<std::string>{finished_line("null", true)});
  // The time includes the 200 ms slept above. Staying below 800 ms proves the point because the
  // full idle time alone is at least 900 ms.
  EXPECT_LT(Clock::now() - released, std::chrono::milliseconds(800)) << "the cancel ended the idling";
}

TEST(Worker, BrokenOutputCancelsAndFailsTheFinishedLine) {
  TestEngine engine;
  auto p = test_pipeline("/tmp");
  p.workers = 1;
  // The worker is run directly on pipes made here, because the test needs an output whose reading
  // end is closed.
  auto in = platform::make_pipe();
  auto out = platform::make_pipe();
  ASSERT_TRUE(in && out);
  out->read.reset();  // nobody reads the events
  // The request is short enough to wait in the pipe, so it can be written before anything reads
  // it.
  ASSERT_TRUE(
      platform::write_all(in->write.get(), request_line({"/src/a.jpg", "/src/b.jpg", "/src/c.jpg"}, p)));
  WorkerIo io;
  io.input = std::move(in->read);
  // This descriptor still belongs to `out`, which therefore has to outlive the run; the input's
  // reading end is handed over.
  io.output = out->write.get();
  io.process = engine.function();
  io.cores = 4;
  // The writing end of the input stays open during the run, so the cancel cannot come from the end
  // of the input. It has to come from the failed write.
  auto result = run_worker(std::move(io));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Broken pipe (os error 32)");
  EXPECT_EQ(engine.calls().size(), 1u) << "the first failed line cancelled the rest";
}

}  // namespace
}  // namespace velmora::jobs
