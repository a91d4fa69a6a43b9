// The order in which a job makes its files durable, seen through the platform's calls: an
// output's data synced, its name linked, its folder synced (and the parent of every folder the job
// made for it) before its line; in a job that removes its sources only then its source removed,
// and the source's folder synced before the job ends.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/export_fixtures.h"
#include "core/model/defaults.h"
#include "core/model/event.h"
#include "core/platform/file_calls.h"
#include "core/platform/file_names.h"
#include "src/jobs/engine_export.h"
#include "src/jobs/test_support.h"
#include "src/jobs/worker_input.h"
#include "testing/temp_folder.h"

namespace velmora::jobs {
namespace {

using namespace velmora::jobs::testing;
using velmora::testing::TempFolder;

// One call as the job made it: "sync-begin", "sync" (once it returned), "link", "rename",
// "remove" or "mkdir", with the path it acted on (for a link or a rename, the new name).
struct Call {
  std::string kind;
  std::string path;
  std::string from;  // the temporary name of a link or a rename
};

std::string path_of_descriptor(int fd) {
  auto target = platform::read_link("/proc/self/fd/" + std::to_string(fd));
  return target ? *target : std::string("?");
}

// Wraps the system's calls and notes each in the order they happened.
class CallTrace {
 public:
  CallTrace()
      : system_(platform::system_file_calls()),
        scope_(platform::FileCalls{
            .sync =
                [this](int fd) {
                  const std::string path = path_of_descriptor(fd);
                  note({"sync-begin", path, ""});
                  auto done = system_.sync(fd);
                  note({"sync", path, ""});
                  return done;
                },
            .link =
                [this](const std::string& existing, const std::string& name) {
                  auto done = system_.link(existing, name);
                  if (done) note({"link", name, existing});
                  return done;
                },
            .rename =
                [this](const std::string& from, const std::string& to) {
                  auto done = system_.rename(from, to);
                  if (done) note({"rename", to, from});
                  return done;
                },
            .remove =
                [this](const std::string& path) {
                  auto done = system_.remove(path);
                  if (done) note({"remove", path, ""});
                  return done;
                },
            .make_folder =
                [this](const std::string& path, unsigned mode) {
                  auto done = system_.make_folder(path, mode);
                  if (done) note({"mkdir", path, ""});
                  return done;
                },
        }) {}

  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  void note(Call call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

 private:
  const platform::FileCalls system_;
  std::mutex mutex_;
  std::vector<Call> calls_;
  platform::ScopedFileCalls scope_;
};

std::string canonical(const std::string& path) {
  return std::filesystem::weakly_canonical(path).string();
}

std::string parent(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// The position of the first call of `kind` on `path` at or after `from`, if any.
std::optional<std::size_t> find_call(const std::vector<Call>& calls, std::string_view kind,
                                     const std::string& path, std::size_t from = 0) {
  for (std::size_t i = from; i < calls.size(); ++i) {
    if (calls[i].kind == kind && canonical(calls[i].path) == canonical(path)) return i;
  }
  return std::nullopt;
}

// Whether a sync of `folder` began after `after` and returned before `before`.
bool synced_between(const std::vector<Call>& calls, const std::string& folder, std::size_t after,
                    std::size_t before) {
  for (std::size_t i = after + 1; i < before; ++i) {
    if (calls[i].kind != "sync-begin" || canonical(calls[i].path) != canonical(folder)) continue;
    const auto end = find_call(calls, "sync", folder, i + 1);
    if (end && *end < before) return true;
  }
  return false;
}

// Runs the job with the real engine, telling the worker that each result line is on record as
// the host does; the lines with an output or an error. Each such line, once read, is noted in
// `trace` as a "line" call on its output.
std::vector<ResultEntry> run_recorded_job(const std::vector<std::string>& paths, const Pipeline& p,
                                          CallTrace* trace = nullptr) {
  InProcessWorker worker(engine_image_export());
  worker.send(request_line(paths, p));
  std::vector<ResultEntry> results;
  for (std::string line; worker.next_line(line);) {
    auto event = read_worker_event(line);
    if (!event) {
      ADD_FAILURE() << line;
      break;
    }
    const auto* result = std::get_if<Event::Result>(&event->value);
    if (result == nullptr) continue;
    worker.send(std::string(kRecordedWord) + "\n");
    if (trace != nullptr && result->entry.output) trace->note({"line", *result->entry.output, ""});
    if (result->entry.output || result->entry.error) results.push_back(result->entry);
  }
  auto done = worker.result();
  EXPECT_TRUE(done) << done.error();
  return results;
}

struct Source {
  std::string path;
  std::vector<std::string> outputs;
};

// Checks the order for every source and every output, and that every folder the job made had
// its entry synced in its parent before a source below it went.
void expect_durable_order(const std::vector<Call>& calls, const std::vector<Source>& sources) {
  std::vector<std::size_t> made;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].kind == "mkdir") made.push_back(i);
  }
  for (const Source& source : sources) {
    SCOPED_TRACE(source.path);
    const auto removed = find_call(calls, "remove", source.path);
    ASSERT_TRUE(removed) << "the source was not removed";
    for (const std::string& output : source.outputs) {
      SCOPED_TRACE(output);
      std::optional<std::size_t> named;
      for (std::size_t i = 0; i < calls.size() && !named; ++i) {
        if ((calls[i].kind == "link" || calls[i].kind == "rename") &&
            canonical(calls[i].path) == canonical(output))
          named = i;
      }
      ASSERT_TRUE(named) << "the output was never given its name";
      const std::string temporary = calls[*named].from;
      const auto data_synced = find_call(calls, "sync", temporary);
      ASSERT_TRUE(data_synced) << "the output's data was never synced";
      EXPECT_LT(*data_synced, *named) << "the name came before the data was on disk";
      EXPECT_TRUE(synced_between(calls, parent(output), *named, *removed))
          << "the source went before the output's folder was synced";
      for (const std::size_t mkdir : made) {
        const std::string& folder = calls[mkdir].path;
        if (!canonical(output).starts_with(canonical(folder) + "/")) continue;
        EXPECT_TRUE(synced_between(calls, parent(folder), mkdir, *removed))
            << "the source went before the entry of the new folder " << folder << " was synced";
      }
    }
    const auto end = calls.size();
    EXPECT_TRUE(synced_between(calls, parent(source.path), *removed, end))
        << "the source's folder was not synced after its removal";
  }
}

TEST(DurableOrder, OutputsAndTheirNewFoldersAreDurableBeforeTheirSourcesGo) {
  struct Case {
    const char* what;
    std::vector<std::string> formats;
    bool overwrite;
  };
  const std::vector<Case> cases = {
      {"one format, by link", {}, false},
      {"two formats", {"jpeg", "png"}, false},
      {"overwrite, by rename", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    // Sources on the "card" in two folders; the outputs below folders the job makes, keeping the
    // card's layout.
    const std::vector<std::string> paths = {
        dir.write("card/DCIM/100/a.jpg", engine::testing::jpeg_bytes(48, 32)),
        dir.write("card/DCIM/100/b.jpg", engine::testing::jpeg_bytes(40, 30)),
        dir.write("card/DCIM/101/c.jpg", engine::testing::jpeg_bytes(32, 48)),
        dir.write("card/DCIM/101/d.jpg", engine::testing::jpeg_bytes(30, 40)),
    };
    const std::string home = dir.mkdir("home");
    Pipeline p = test_pipeline(home + "/Pictures/new");
    p.convert = true;
    p.deleteOriginal = true;
    p.overwrite = c.overwrite;
    p.outputFormats = c.formats;
    p.workers = 2;
    p.runtime = default_runtime_options();
    p.runtime->preserveFolders = true;
    p.runtime->inputRoot = dir.path("card");

    std::vector<ResultEntry> results;
    std::vector<Call> calls;
    {
      CallTrace trace;
      results = run_recorded_job(paths, p);
      calls = trace.calls();
    }
    ASSERT_EQ(results.size(), paths.size());
    std::vector<Source> sources;
    for (const ResultEntry& entry : results) {
      ASSERT_FALSE(entry.error) << *entry.error;
      EXPECT_FALSE(std::filesystem::exists(entry.path));
      sources.push_back({entry.path, entry.outputs});
    }
    EXPECT_TRUE(find_call(calls, "mkdir", home + "/Pictures/new/DCIM/101")) << "the nested folders were made";
    expect_durable_order(calls, sources);
  }
}

TEST(DurableOrder, AJobThatKeepsItsSourcesReportsEachOutputOnlyOnceItsFolderIsSynced) {
  TempFolder dir;
  std::vector<std::string> paths;
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
    paths.push_back(dir.write(std::string("in/") + name + ".jpg", engine::testing::jpeg_bytes(24, 16)));
  }
  // Half of them into a folder of their own (another disk, as far as the job can tell).
  const std::string other = dir.mkdir("other");
  Pipeline p = test_pipeline(dir.path("out"));
  p.convert = true;
  p.workers = 3;
  std::vector<Call> calls;
  std::vector<ResultEntry> results;
  {
    CallTrace trace;
    results = run_recorded_job({paths[0], paths[1], paths[2]}, p, &trace);
    p.output = other;
    auto more = run_recorded_job({paths[3], paths[4], paths[5]}, p, &trace);
    results.insert(results.end(), more.begin(), more.end());
    calls = trace.calls();
  }
  ASSERT_EQ(results.size(), paths.size());
  for (const ResultEntry& entry : results) {
    SCOPED_TRACE(entry.path);
    ASSERT_FALSE(entry.error) << *entry.error;
    const auto named = find_call(calls, "link", *entry.output);
    const auto line = find_call(calls, "line", *entry.output);
    ASSERT_TRUE(named && line);
    EXPECT_TRUE(synced_between(calls, parent(*entry.output), *named, *line))
        << "the line came before the output's folder was synced";
  }
}

TEST(DurableOrder, AJobClearsTheTemporaryOutputsOfEndedProcessesFromItsFolders) {
  TempFolder dir;
  const std::string out = dir.mkdir("out");
  // A process number that no process has any more: a child that has ended and been reaped.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string leftover = dir.write("out/.a-velmora-" + std::to_string(gone) + "-0.tmp", "pixels");
  const std::string running =
      dir.write("out/.b-velmora-" + std::to_string(::getppid()) + "-3.tmp", "under way");
  const std::string unlike = dir.write("out/.c-velmora-x-0.tmp", "not ours");

  Pipeline p = test_pipeline(out);
  p.convert = true;
  const auto results = run_recorded_job({dir.write("in/a.jpg", engine::testing::jpeg_bytes(16, 16))}, p);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE(std::filesystem::exists(running)) << "a running process's file is under way";
  EXPECT_TRUE(std::filesystem::exists(unlike));
}

}  // namespace
}  // namespace velmora::jobs
