#pragma once
// Child processes with piped standard streams: spawning, waiting, terminating; and the running
// program's own path, signals and immediate exit.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform/process_id.h"
#include "core/platform/process_io.h"

namespace velmora::platform {

enum class ChildStderr { kNull, kInherit };

struct SpawnOptions {
  std::string program;
  std::vector<std::string> args;  // after the program name
  // Set on top of the current environment, replacing a variable of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  ChildStderr stderr_mode = ChildStderr::kNull;
};

// A spawned child. Dropping it closes the pipes it still holds and reaps the child (in the
// background when it is still running); it never kills it.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  ProcessId pid() const { return pid_; }

  // The parent's ends of the child's standard input and output; empty once taken.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }

  // Blocks until the child ends: its exit code, or 128 + the signal that ended it. A second
  // call answers the same code.
  std::expected<int, std::string> wait();

  // Kills the child (SIGKILL) unless it has already been reaped; the child is not waited for.
  std::expected<void, std::string> terminate();

 private:
  friend std::expected<ChildProcess, std::string> spawn_process(const SpawnOptions& options);
  ChildProcess(ProcessId pid, UniqueFd in, UniqueFd out)
      : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)) {}
  void reap_in_background();

  ProcessId pid_ = -1;
  bool reaped_ = false;
  int exit_code_ = 0;
  UniqueFd stdin_;
  UniqueFd stdout_;
};

// A second hold on a child, usable from any thread while another waits for it: it asks the child
// to stop, kills it, and sees its end, and never reaches a process that took the child's number
// after the child was reaped (a process file descriptor).
class ChildWatch {
 public:
  // Opened before the child can have been reaped (right after its spawn); the system's text
  // otherwise.
  static std::expected<ChildWatch, std::string> open(ProcessId pid);

  // SIGTERM and SIGKILL; nothing happens once the child has ended.
  void ask_to_stop() const;
  void kill() const;

  // Whether the child has ended (reaped or not) within `timeout`.
  bool wait_end(std::chrono::milliseconds timeout) const;

 private:
  explicit ChildWatch(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Starts `options.program` with standard input and output as pipes to us and standard error on
// the null device or inherited. The child starts with default signal handling and no blocked
// signals. Fails with the system's error text.
std::expected<ChildProcess, std::string> spawn_process(const SpawnOptions& options);

// The running program's own image, to start it again. The link itself, never the name it
// reads: after an upgrade replaced or deleted the file that name is gone or another program.
inline constexpr std::string_view kRunningExecutable = "/proc/self/exe";

// Writes to a closed pipe fail with EPIPE, and writes past the file-size limit (ulimit -f) with
// EFBIG, instead of ending the process (SIGPIPE and SIGXFSZ are ignored).
void ignore_write_signals();

// Ends the running process with `code` at once: no exit handlers or static destructors run and
// C stdio buffers are not flushed.
[[noreturn]] void exit_now(int code);

}  // namespace velmora::platform
