#pragma once
// Helpers of the command layer's tests: image fixtures, a data folder's environment, and a client of
// the velmora-commands driver and of the program's command-line mode.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json/value.h"
#include "core/platform/process.h"

namespace velmora::app::testing {

// A width × height RGB pattern as a PNG or JPEG file at `path`.
void write_png(const std::string& path, std::uint32_t width = 24, std::uint32_t height = 16);
void write_jpeg(const std::string& path, std::uint32_t width = 24, std::uint32_t height = 16);
std::string read_file(const std::string& path);

// A pipeline document that the worker accepts: png, quality 80, within 1920 × 1920, into `output`.
json::Value pipeline_value(const std::string& output, const std::string& format = "png");

// A history as the program wrote it before it kept any summaries: its three tables with every
// column, `jobs` completed jobs of `files` done files each, then `more` (SQL).
void write_older_history(const std::string& path, int jobs, int files, const std::string& more = "");

// The environment of a test process: APPDATA, XDG_CACHE_HOME and HOME inside `root`.
std::vector<std::pair<std::string, std::string>> test_environment(const std::string& root);

// velmora-commands over pipes, one reader thread gathering its lines.
class CommandsDriver {
 public:
  CommandsDriver(const std::string& program, std::vector<std::pair<std::string, std::string>> env);
  ~CommandsDriver();

  // Sends one call; its id.
  std::int64_t send(const std::string& cmd, const json::Value& args);
  // The answer line of `id` ({"id":…,"ok":…} or {"id":…,"error":…}); fails the test on a timeout.
  json::Value answer(std::int64_t id);
  // The answer line of `id` as the driver wrote it (members in its own order).
  std::string answer_line(std::int64_t id);
  // send + answer.
  json::Value call(const std::string& cmd, const json::Value& args = json::Object());
  // The answer's ok value, or the error text as a string value prefixed with "error: ".
  std::string ok_text(const json::Value& answer);

  // Every event line seen so far, in order.
  std::vector<json::Value> events();
  // Waits until an event named `name` has arrived `count` times.
  bool wait_for_event(const std::string& name, std::size_t count = 1);

  // Closes the input and waits for the exit code; the remaining lines are kept.
  int finish();
  // Waits for the exit code with the input left open, for an end that comes from elsewhere (a
  // signal); 128 + the signal when one ended it.
  int wait();
  platform::ProcessId pid() const { return child_.pid(); }

 private:
  void read_lines();

  platform::ChildProcess child_;
  platform::UniqueFd input_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json::Value> answers_;
  std::vector<std::string> answer_lines_;
  std::vector<json::Value> events_;
  bool ended_ = false;
  std::int64_t next_id_ = 1;
};

struct ProcessResult {
  int code = -1;
  std::string out;
  std::string err;
  bool timed_out = false;  // killed, with its process group, when the time was up
};

struct RunOptions {
  std::chrono::seconds timeout = std::chrono::seconds(60);
  // Standard output is read up to this many bytes and then closed, as `| head -c N` does.
  std::size_t stdout_bytes = static_cast<std::size_t>(-1);
  // Called on a thread of its own with the process id while the process runs.
  std::function<void(pid_t)> while_running;
  // The folder the process starts in; the test's own when empty.
  std::string cwd;
  // Variables taken out of the environment the process inherits.
  std::vector<std::string> unset;
  // RLIMIT_FSIZE of the process, as `ulimit -f` sets it; none when absent.
  std::optional<std::uint64_t> file_size_limit;
};

// Runs `program` with `args` and the environment, standard input empty, in a process group of
// its own, and gathers its output.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& env,
                          const RunOptions& options = {});

// The processes that `pid` (any of its threads) has started and that still run.
std::vector<pid_t> child_processes(pid_t pid);

}  // namespace velmora::app::testing
