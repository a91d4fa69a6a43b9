// The host records a worker's lines in groups, one commit each: a host killed at any moment leaves
// the history as a prefix of the worker's lines, holding at least every line it had acted on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/platform/process_io.h"
#include "src/jobs/cli_runner.h"
#include "src/jobs/line_batches.h"
#include "src/jobs/test_support.h"
#include "src/storage/history.h"
#include "src/storage/jobs.h"
#include "testing/temp_folder.h"

namespace velmora::jobs {
namespace {

using velmora::testing::TempFolder;

std::string source(std::size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "/src/%05zu.jpg", i);
  return name;
}

// The fake worker's "stream": file i starts, then file i-1 ends; each event a file and whether it
// is the file's end.
std::vector<std::pair<std::size_t, bool>> streamed_events(std::size_t files) {
  std::vector<std::pair<std::size_t, bool>> events;
  for (std::size_t i = 0; i < files; ++i) {
    events.emplace_back(i, false);
    if (i > 0) events.emplace_back(i - 1, true);
  }
  if (files > 0) events.emplace_back(files - 1, true);
  return events;
}

// In a child process: the command-line host's job over `paths`, echoing each line it has acted
// on to `echo_fd`. Never returns.
[[noreturn]] void run_host(const std::string& history, const std::vector<std::string>& paths, int echo_fd) {
  setenv("VELMORA_FAKE_WORKER", "stream", 1);
  auto db = storage::open_storage(history, false);
  if (!db) _exit(10);
  CliWorkerOptions options{VELMORA_FAKE_WORKER, [echo_fd](std::string_view line) {
                             (void)platform::write_all(echo_fd, std::string(line) + "\n");
                           }};
  CliWorker worker(options);
  const Pipeline pipeline = testing::test_pipeline("/out");
  auto id = storage::create_job(**db, paths, pipeline_to_value(pipeline), nullptr);
  if (!id) _exit(11);
  (void)run_worker_for_cli(worker, paths, pipeline, **db, *id, options);
  _exit(0);
}

TEST(GroupCommit, AKilledHostLeavesAPrefixOfTheLinesHoldingAllItActedOn) {
  platform::ignore_write_signals();
  constexpr std::size_t kFiles = 1500;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < kFiles; ++i) paths.push_back(source(i));
  const auto events = streamed_events(kFiles);

  for (std::size_t kill_after : {1u, 700u, 2300u}) {
    SCOPED_TRACE(kill_after);
    TempFolder dir;
    const std::string history = dir.path("history.sqlite3");
    auto echo = platform::make_pipe();
    ASSERT_TRUE(echo) << echo.error();
    const pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
      echo->read.reset();
      run_host(history, paths, echo->write.get());
    }
    echo->write.reset();
    platform::LineReader reader(std::move(echo->read));
    std::size_t acted = 0;
    std::string line;
    while (reader.read_line(line).value_or(false)) {
      if (line.find(R"("type":"result")") != std::string::npos && ++acted == kill_after)
        ::kill(host, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(host, &status, 0), host);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the host ended before the kill, with " << status;

    auto db = storage::open_storage(history, false);
    ASSERT_TRUE(db) << db.error();
    auto report = storage::load_job_report(**db, 1);
    ASSERT_TRUE(report) << report.error();
    const auto& files = report->find("files")->as_array();
    ASSERT_EQ(files.size(), kFiles);
    std::size_t started = 0, done = 0;
    for (const auto& f : files) {
      const std::string& state = f.find("status")->as_string();
      started += state != "queued";
      done += state == "done";
    }
    // The prefix whose events give these counts, applied: it must be the history's state exactly.
    const std::size_t prefix = started + done;
    ASSERT_GE(prefix, acted) << "a line the host acted on is not on record";
    std::vector<std::string> expected(kFiles, "queued");
    for (std::size_t e = 0; e < prefix && e < events.size(); ++e)
      expected[events[e].first] = events[e].second ? "done" : "processing";
    for (std::size_t i = 0; i < kFiles; ++i) {
      ASSERT_EQ(files[i].find("status")->as_string(), expected[i])
          << source(i) << " of a prefix of " << prefix;
      if (expected[i] == "done") {
        EXPECT_EQ(files[i].find("result")->find("output")->as_string(), "/out/" + std::to_string(i) + ".out");
      }
    }
  }
}

TEST(GroupCommit, LinesWrittenTogetherComeTogetherInOrder) {
  auto pipe = platform::make_pipe();
  ASSERT_TRUE(pipe) << pipe.error();
  ASSERT_TRUE(platform::write_all(pipe->write.get(), "a\nb\nc\npart"));
  platform::LineReader reader(std::move(pipe->read));
  LineBatches batches(reader, 2);
  EXPECT_EQ(batches.next().value(), (std::vector<std::string>{"a", "b"})) << "at most the batch's lines";
  // A line only partly written does not hold up those before it.
  EXPECT_EQ(batches.next().value(), (std::vector<std::string>{"c"}));
  ASSERT_TRUE(platform::write_all(pipe->write.get(), "ial\n\xff\n"));
  pipe->write.reset();
  EXPECT_EQ(batches.next().value(), (std::vector<std::string>{"partial"}));
  // A line that is not text ends the lines, after those before it.
  EXPECT_FALSE(batches.next().has_value());
  EXPECT_EQ(batches.next().value(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velmora::jobs
