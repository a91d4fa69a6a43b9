#include "core/platform/quit_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/platform/os_error.h"

namespace velmora::platform {
namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGHUP, SIGINT};

std::atomic<int> received{0};
std::atomic<bool> watching{false};
int wake_fd = -1;  // the write end of the pipe that the watching thread reads

void on_signal(int signal) {
  int none = 0;
  if (!received.compare_exchange_strong(none, signal)) end_by_signal(signal);
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  (void)!::write(wake_fd, &byte, 1);
  errno = saved;
}

}  // namespace

std::expected<void, std::string> watch_quit_signals(std::function<void(int signal)> on_quit) {
  if (watching.exchange(true)) return std::unexpected(std::string("quit signals are already watched"));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    watching = false;
    return std::unexpected(os_error_text(errno));
  }
  wake_fd = fds[1];
  try {
    std::thread([read_fd = fds[0], on_quit = std::move(on_quit)] {
      unsigned char byte = 0;
      ssize_t n;
      do {
        n = ::read(read_fd, &byte, 1);
      } while (n < 0 && errno == EINTR);
      if (n == 1) on_quit(received.load());
    }).detach();
  } catch (const std::exception& e) {
    ::close(fds[0]);
    ::close(fds[1]);
    watching = false;
    return std::unexpected(std::string(e.what()));
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  // A second signal of another kind waits until the first one's handler has run.
  for (int s : kQuitSignals) sigaddset(&action.sa_mask, s);
  for (int s : kQuitSignals) {
    // One ignored by whoever started us (nohup, a background job of a shell) stays ignored.
    struct sigaction before {};
    if (::sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &action, nullptr);
  }
  return {};
}

int received_quit_signal() {
  return received.load();
}

void end_by_signal(int signal) {
  // Async-signal-safe throughout: it also runs inside the handler.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

}  // namespace velmora::platform
