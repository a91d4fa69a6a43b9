#include "src/jobs/source_removals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "core/model/event.h"
#include "src/jobs/test_support.h"
#include "testing/temp_folder.h"

namespace velmora::jobs {
namespace {

using velmora::testing::TempFolder;

// More files than the removals have threads, so that each group spreads over all of them.
constexpr int kFiles = 40;

// A job that removes its sources, from the hand-over on: the files' lines go to a file, and the
// host's words are the test's own calls on `recorded`.
struct RemovalJob {
  TempFolder dir;
  Pipeline pipeline = testing::test_pipeline(dir.mkdir("out"));
  std::string lines_path = dir.path("lines");
  int fd = ::open(lines_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::shared_ptr<WorkerFlags> flags = std::make_shared<WorkerFlags>();
  EventWriter events{fd, flags};
  WorkerStop stop{flags, events, 1};
  RecordedLines recorded;
  engine::JobOutputs outputs;

  RemovalJob() { pipeline.deleteOriginal = true; }
  ~RemovalJob() { ::close(fd); }

  std::string source(int i) const { return dir.path("in/f" + std::to_string(i) + ".jpg"); }
  std::string output(int i) const { return dir.path("out/f" + std::to_string(i) + ".out"); }

  // Every file handed over (those in `missing` without their output) until all are done.
  void run(const std::set<int>& missing) {
    for (int i = 0; i < kFiles; ++i) {
      dir.write("in/f" + std::to_string(i) + ".jpg", "source");
      if (!missing.contains(i)) dir.write("out/f" + std::to_string(i) + ".out", "output");
    }
    SourceRemovals removals(pipeline, stop, recorded, *flags, &outputs, false);
    for (int i = 0; i < kFiles; ++i) {
      removals.add(static_cast<std::uint64_t>(i), source(i), engine::ExportOutcome{output(i), 6, {}},
                   pipeline.output);
    }
    removals.finish();
  }

  // The result lines in the order written.
  std::vector<ResultEntry> results() const {
    std::vector<ResultEntry> entries;
    std::ifstream in(lines_path);
    for (std::string line; std::getline(in, line);) {
      auto event = read_worker_event(line);
      EXPECT_TRUE(event) << line;
      if (event) entries.push_back(std::get<Event::Result>(event->value).entry);
    }
    return entries;
  }
};

TEST(SourceRemovals, EachSourceGoesOnceItsLineIsOnRecordAndAFailureFollowsItsOwnLine) {
  RemovalJob job;
  for (int i = 0; i < 2 * kFiles; ++i) job.recorded.add();  // every line on record at once
  const std::set<int> missing = {0, 7, 19, 20, 33, 39};
  job.run(missing);

  const auto results = job.results();
  ASSERT_EQ(results.size(), kFiles + missing.size());
  std::map<std::string, std::size_t> done_at;
  for (std::size_t n = 0; n < results.size(); ++n) {
    if (results[n].output) {
      EXPECT_TRUE(done_at.emplace(results[n].path, n).second) << "a second done line: " << results[n].path;
      continue;
    }
    ASSERT_TRUE(results[n].error) << results[n].path;
    auto done = done_at.find(results[n].path);
    ASSERT_NE(done, done_at.end()) << "a failure before its file's line: " << results[n].path;
  }
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(job.source(i));
    EXPECT_TRUE(done_at.contains(job.source(i)));
    const bool failed = std::any_of(results.begin(), results.end(), [&](const ResultEntry& entry) {
      return entry.error && entry.path == job.source(i);
    });
    EXPECT_EQ(failed, missing.contains(i));
    EXPECT_EQ(std::filesystem::exists(job.source(i)), missing.contains(i))
        << "a source without its output goes";
  }
}

TEST(SourceRemovals, AHostThatEndsKeepsTheSourcesOfTheLinesItDidNotRecord) {
  for (int recorded : {0, 13, kFiles}) {
    SCOPED_TRACE(recorded);
    RemovalJob job;
    for (int i = 0; i < recorded; ++i) job.recorded.add();
    job.recorded.end();
    job.run({});

    const auto results = job.results();
    ASSERT_EQ(results.size(), static_cast<std::size_t>(kFiles)) << "a kept source is no failure";
    for (std::size_t n = 0; n < results.size(); ++n) {
      // One file at a time in the order handed over: line n + 1 is file n's.
      EXPECT_EQ(results[n].path, job.source(static_cast<int>(n)));
      EXPECT_EQ(std::filesystem::exists(results[n].path), static_cast<int>(n) >= recorded) << results[n].path;
    }
  }
}

}  // namespace
}  // namespace velmora::jobs
