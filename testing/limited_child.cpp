#include "testing/limited_child.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

namespace velmora::testing {

namespace {

// Bytes of address space this process has mapped now.
std::uint64_t mapped_bytes() {
  unsigned long long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

void write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void run_child(int fd, std::uint64_t headroom, unsigned seconds,
                            const std::function<std::string()>& body) {
  const rlimit limit{mapped_bytes() + headroom, mapped_bytes() + headroom};
  if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
  alarm(seconds);
  std::string text;
  try {
    text = body();
  } catch (const std::exception& e) {
    write_all(fd, std::string("exception: ") + e.what());
    _exit(2);
  } catch (...) {
    _exit(2);
  }
  write_all(fd, text);
  _exit(0);
}

}  // namespace

std::expected<std::string, std::string> run_in_limited_child(std::uint64_t headroom, unsigned seconds,
                                                             const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return std::unexpected("pipe failed");
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return std::unexpected("fork failed");
  }
  if (pid == 0) {
    close(fds[0]);
    run_child(fds[1], headroom, seconds, body);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    if (WTERMSIG(status) == SIGALRM) return std::unexpected("the child timed out");
    return std::unexpected("the child was killed by signal " + std::to_string(WTERMSIG(status)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected("the child failed (" + std::to_string(WEXITSTATUS(status)) + "): " + text);
  return text;
}

}  // namespace velmora::testing
