/*
 * Runs two callbacks in a forked child and carries the result back over a pipe, with the exit
 * status telling what the text means. The child writes a refusal, an exception's message or the
 * body's text, then leaves with a matching code. The parent reads to the end of the pipe, reaps
 * the child and turns signal and status into a value or an error.
 */
#include "testing/forked_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

namespace velmora::testing {
namespace {

constexpr int kNotPrepared = 3;
constexpr int kEscaped = 2;

// Repeats after short writes and interrupted calls; any other failure drops the rest of the text.
void write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void run_child(int fd, unsigned seconds, const std::function<std::string()>& prepare,
                            const std::function<std::string()>& body) {
  std::string text;
  try {
    if (std::string refused = prepare(); !refused.empty()) {
      write_all(fd, refused);
      _exit(kNotPrepared);
    }
    // Armed after prepare, so the time limit covers the body alone. SIGALRM's default action kills
    // the child, which the parent reports as a timeout.
    alarm(seconds);
    text = body();
  } catch (const std::exception& e) {
    write_all(fd, std::string("exception: ") + e.what());
    _exit(kEscaped);
  } catch (...) {
    _exit(kEscaped);
  }
  write_all(fd, text);
  _exit(0);
}

}  // namespace

std::expected<std::string, std::string> run_in_forked_child(unsigned seconds,
                                                            const std::function<std::string()>& prepare,
                                                            const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
  // Flushes the stdio buffers first; otherwise the child would inherit unwritten output and could
  // print it a second time.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected("fork failed");
  }
  if (pid == 0) {
    ::close(fds[0]);
    run_child(fds[1], seconds, prepare, body);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  // Reading comes before waitpid: a child with more text than the pipe holds would block in write
  // and never exit. The end of file arrives once every copy of the write end is closed.
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    if (WTERMSIG(status) == SIGALRM) return std::unexpected("the child timed out");
    return std::unexpected("the child was killed by signal " + std::to_string(WTERMSIG(status)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNotPrepared) {
    return std::unexpected("the child could not be prepared: " + text);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected("the child failed (" + std::to_string(WEXITSTATUS(status)) + "): " + text);
  return text;
}

}  // namespace velmora::testing
