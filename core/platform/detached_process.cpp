#include "core/platform/detached_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core/platform/os_error.h"

extern char** environ;

namespace velmora::platform {

namespace {

constexpr int kProgramFd = 3;

// `program_fd` >= 0 becomes the child's descriptor kProgramFd.
std::expected<int, std::string> spawn_detached(const std::string& path, const std::vector<std::string>& args,
                                               int program_fd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // dup2 onto another number clears close-on-exec there.
  if (program_fd >= 0) posix_spawn_file_actions_adddup2(&actions, program_fd, kProgramFd);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // ignored here, but the child gets the usual behaviour
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = 0;
  // A file written just before may still be open for writing in a child that another thread is
  // forking at this moment; that clears within milliseconds.
  for (int attempt = 0; attempt < 50; ++attempt) {
    rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    if (rc != ETXTBSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(os_error_text(rc));
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return pid;
}

}  // namespace

std::expected<int, std::string> start_detached(const std::string& path,
                                               const std::vector<std::string>& args) {
  return spawn_detached(path, args, -1);
}

std::expected<int, std::string> start_detached_file(int fd, const std::vector<std::string>& args) {
  // Held at another number than kProgramFd, so that the dup2 in the child really happens.
  int held = ::fcntl(fd, F_DUPFD_CLOEXEC, kProgramFd + 1);
  if (held < 0) return std::unexpected(os_error_text(errno));
  auto started = spawn_detached("/proc/self/fd/" + std::to_string(kProgramFd), args, held);
  ::close(held);
  return started;
}

}  // namespace velmora::platform
