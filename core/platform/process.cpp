/*
 * Starts a child with its standard input and output on pipes and follows it to its end.
 * spawn_process prepares descriptors, signals and environment, then hands the pid and the parent's
 * pipe ends to a ChildProcess, which has the duty to reap. ChildWatch observes and signals a
 * process through a pidfd and does not reap it, so the exit code is still collected by
 * ChildProcess::wait().
 */
#include "core/platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "core/base/status_macros.h"
#include "core/platform/os_error.h"

extern char** environ;

namespace velmora::platform {
namespace {

// The current environment with `overrides` set on top.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // An entry without '=' counts as a name in full, because find gives npos and substr then takes
    // everything.
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : overrides) replaced = replaced || name == key;
    if (!replaced) env.emplace_back(entry);
  }
  // Inherited entries of the same name were left out above, so the child does not see both an old
  // and a new value.
  for (const auto& [key, value] : overrides) env.push_back(key + "=" + value);
  return env;
}

// The result points into `texts`, which must outlive it and stay unchanged; the closing null is
// how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// posix_spawn attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Follows the shell's convention: exit code 3 stays 3, and death by SIGKILL (9) gives 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

// Setting the source's pid to -1 leaves it nothing to reap, so its destructor does not wait for a
// child it no longer owns.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      exit_code_(other.exit_code_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is let go as in the destructor, pipes before reaping, and before its
    // pid is overwritten.
    stdin_.reset();
    stdout_.reset();
    reap_in_background();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_;
    exit_code_ = other.exit_code_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  // Pipes first: a worker reads the end of its input as "cancel" and ends by itself.
  stdin_.reset();
  stdout_.reset();
  reap_in_background();
}

// Keeps an ended child from staying a zombie without making the caller wait for one that still
// runs. The pid is taken out first, so a second call does nothing.
void ChildProcess::reap_in_background() {
  if (pid_ <= 0 || reaped_) return;
  pid_t pid = std::exchange(pid_, -1);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // With WNOHANG, 0 means the child is still running; only then is a thread needed.
  if (r != 0) return;  // reaped now, or not ours to reap
  try {
    std::thread([pid] {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread could be started, so this waits in place; the child's pipes are already closed by
    // then.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Blocks until the child ends and leaves the pipes open, so a child that reads to the end of its
// input will not end through this call. The code is remembered, because a child can be reaped only
// once.
std::expected<int, std::string> ChildProcess::wait() {
  if (reaped_) return exit_code_;
  if (pid_ <= 0) return std::unexpected(os_error_text(ECHILD));
  int status = 0;
  for (;;) {
    if (::waitpid(pid_, &status, 0) >= 0) break;
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
  reaped_ = true;
  exit_code_ = decode_status(status);
  return exit_code_;
}

std::expected<void, std::string> ChildProcess::terminate() {
  // Until it is reaped the child's id cannot be reused, so the signal reaches our child only.
  if (reaped_ || pid_ <= 0) return std::unexpected(os_error_text(ESRCH));
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

namespace {

// Direct system calls: the C library's declarations of these lack C linkage for C++ (glibc 2.36).
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

void send_pidfd_signal(int fd, int signal) {
  (void)::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0);
}

}  // namespace

// `pid` must belong to a child not yet reaped, or the number could already name another process.
// Once open, the descriptor stays tied to that one process.
std::expected<ChildWatch, std::string> ChildWatch::open(ProcessId pid) {
  const int fd = open_pidfd(pid);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  return ChildWatch(UniqueFd(fd));
}

void ChildWatch::ask_to_stop() const {
  send_pidfd_signal(fd_.get(), SIGTERM);
}

void ChildWatch::kill() const {
  send_pidfd_signal(fd_.get(), SIGKILL);
}

// Returns true once the process has ended, even if nobody has reaped it; false on timeout or a
// poll error.
bool ChildWatch::wait_end(std::chrono::milliseconds timeout) const {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + timeout;
  for (;;) {
    // Rounded up so that 0.4 ms left polls for 1 ms; rounding down would poll for 0 and give up
    // before the deadline. After an interrupted poll only the remaining time is used.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd_.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<decltype(left)>(left, 0)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::expected<ChildProcess, std::string> spawn_process(const SpawnOptions& options) {
  VELMORA_TRY(auto in, make_pipe());
  VELMORA_TRY(auto out, make_pipe());

  SpawnSetup setup;
  // dup2 clears close-on-exec on the child's copies; every other end closes at exec.
  posix_spawn_file_actions_adddup2(&setup.actions, in.read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), STDOUT_FILENO);
  if (options.stderr_mode == ChildStderr::kNull) {
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // An ignored signal and the signal mask both survive exec. Without this reset the child would
  // inherit the SIGPIPE and SIGXFSZ settings made by ignore_write_signals.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text;
  argv_text.push_back(options.program);
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_text = child_environment(options.env);
  // Pointers are taken only after both lists are complete, since adding a string could move the
  // texts they point to.
  std::vector<char*> argv = pointers(argv_text);
  std::vector<char*> envp = pointers(env_text);

  pid_t pid = 0;
  int rc =
      ::posix_spawn(&pid, options.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return std::unexpected(os_error_text(rc));
  // Only the parent's ends are moved out. The child's ends must not stay open here, or reading its
  // output would never reach the end.
  return ChildProcess(pid, std::move(in.write), std::move(out.read));
}

// Writing to a closed pipe or past the file size limit now fails with EPIPE or EFBIG instead of
// killing the process.
void ignore_write_signals() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

// Skips atexit handlers, static destructors and the flushing of stdio buffers, so anything still
// buffered is lost.
void exit_now(int code) {
  ::_exit(code);
}

}  // namespace velmora::platform
