/*
 * Makes one process the owner of a Unix socket path and passes the working directory and arguments
 * of later starts to it. try_listen claims the path under a file lock and gives a Listener, or
 * nothing when a live instance answers. A later start calls send_handover, which writes one
 * encoded message, closes its sending side to mark the end and waits for an acknowledgement byte.
 * The owner receives either through accept_one, one connection per call, or through
 * HandoverServer, whose thread polls many at once. Both sides check that the peer runs as the same
 * user.
 */
#include "core/platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/status_macros.h"
#include "core/platform/folders.h"
#include "core/platform/messages.h"
#include "core/platform/os_error.h"

namespace velmora::single_instance {
namespace {

// The length is spelled out so that the closing zero byte belongs to the magic: 18 characters and
// the zero make 19. Built from the literal alone, the view would stop before it.
constexpr std::string_view kMagic{"VELMORA-HANDOVER-1\0", 19};
// 1 MiB. Both readers compare after appending, so a message of exactly 1048576 bytes still passes
// and one byte more is refused.
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr char kAck = '\x06';

std::string os_error(std::string_view what, int err) {
  return std::string(what) + ": " + platform::os_error_text(err);
}

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::expected<sockaddr_un, std::string> address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as the array is refused too, which leaves room for the closing zero that the
  // zeroed struct supplies. On Linux the array has 108 bytes, so the longest path has 107.
  if (path.empty() || path.size() >= sizeof(addr.sun_path))
    return std::unexpected(platform::socket_path_too_long(path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// The user id comes from the kernel, not from anything the peer sends. A failed query counts as a
// foreign user.
bool peer_is_own_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A deadline in the past gives 0, because poll takes a negative time-out as "wait without
  // limit".
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on fd until the deadline; false on time-out or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out anew in each round, so a signal that interrupts the wait does
    // not lengthen it.
    int n = ::poll(&p, 1, remaining_ms(deadline));
    // Errors and hang-ups also count as ready; the send or recv that follows then reports what
    // happened.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error instead of a SIGPIPE that could
    // end the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, deadline)) return std::unexpected(std::string(platform::kHandoverTimedOut));
      continue;
    }
    return std::unexpected(os_error(platform::kHandoverWriteFailed, errno));
  }
  return {};
}

// Reads until the peer closes its side, at most kMaxMessage bytes.
std::expected<std::string, std::string> read_to_end(int fd, Clock::time_point deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > kMaxMessage) return std::unexpected(std::string(platform::kHandoverTooLarge));
      continue;
    }
    // The peer closing its sending side is the only end mark; the message carries no length.
    if (n == 0) return out;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_for(fd, POLLIN, deadline)) return std::unexpected(std::string(platform::kHandoverTimedOut));
      continue;
    }
    return std::unexpected(os_error(platform::kHandoverReadFailed, errno));
  }
}

// Serialises claims on one path, so that replacing a stale socket never removes a live one.
class ClaimLock {
 public:
  static std::expected<ClaimLock, std::string> take(const std::string& path) {
    // The lock has a file of its own because the socket file is removed and replaced during a
    // claim. This file is left in place, so that all claimants lock the same one. O_NOFOLLOW
    // refuses a symbolic link under its name.
    Fd fd(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return std::unexpected(os_error(platform::cannot_open_claim_lock(path), errno));
    // Blocks while another start holds the lock; only an interrupting signal leads to another try.
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(os_error(platform::cannot_take_claim_lock(path), errno));
    }
    return ClaimLock(std::move(fd));
  }

 private:
  explicit ClaimLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;  // closing it releases the lock
};

}  // namespace

// "/run/user/1000" and "app" give "/run/user/1000/app.instance"; a slash already at the end is not
// doubled.
std::string socket_path(std::string_view runtime_dir, std::string_view identifier) {
  std::string path(runtime_dir);
  if (path.empty() || path.back() != '/') path += '/';
  path += identifier;
  path += ".instance";
  return path;
}

std::expected<void, std::string> check_private_folder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(platform::not_a_private_folder(path, platform::os_error_text(errno)));
  }
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(platform::not_a_private_folder(path, platform::kNotAFolder));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(platform::not_a_private_folder(path, platform::owned_by_another_user(st.st_uid)));
  }
  // The mask takes in the set-id and sticky bits, so the mode must be 0700 exactly: 0750 is
  // refused, and so is 01700.
  if ((st.st_mode & 07777) != 0700) {
    return std::unexpected(
        platform::not_a_private_folder(path, platform::mode_not_private(st.st_mode & 07777)));
  }
  return {};
}

// Prefers XDG_RUNTIME_DIR and falls back to a folder under the application's cache. In the
// fallback, passed_over keeps the reason why the first choice was not taken, even though the call
// succeeds.
std::expected<RuntimeFolder, std::string> runtime_dir() {
  RuntimeFolder folder;
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || dir[0] != '/') {
    folder.passed_over = platform::kRuntimeDirUnset;
  } else if (auto checked = check_private_folder(dir); !checked) {
    folder.passed_over = checked.error();
  } else {
    folder.path = dir;
    return folder;
  }
  auto cache = platform::application_cache_folder(platform::process_folder_environment());
  if (!cache) return std::unexpected(std::string(platform::kNoPrivateRuntimeFolder));
  folder.path = *cache + "/runtime";
  VELMORA_RETURN_IF_ERROR(platform::create_folders(folder.path));
  // Checked after the creation as well, since a folder that was already there may have another
  // owner or mode.
  VELMORA_RETURN_IF_ERROR(check_private_folder(folder.path));
  return folder;
}

// After the magic each field ends with a zero byte: the folder "/tmp" with arguments "a" and "b"
// becomes "/tmp", zero, "a", zero, "b", zero. An empty argument survives as a lone zero.
std::string encode(const Handover& handover) {
  std::string out(kMagic);
  out += handover.cwd;
  out += '\0';
  for (const auto& arg : handover.args) {
    out += arg;
    out += '\0';
  }
  return out;
}

std::expected<Handover, std::string> decode(std::string_view bytes) {
  if (!bytes.starts_with(kMagic)) return std::unexpected(std::string(platform::kNotHandoverMessage));
  bytes.remove_prefix(kMagic.size());
  // A message cut inside a field lacks the closing zero and is refused here. The check also means
  // that each find below succeeds and that there is at least one field, the folder, for front().
  if (bytes.empty() || bytes.back() != '\0')
    return std::unexpected(std::string(platform::kTruncatedHandover));
  std::vector<std::string> fields;
  while (!bytes.empty()) {
    auto end = bytes.find('\0');
    fields.emplace_back(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
  }
  Handover h;
  h.cwd = std::move(fields.front());
  h.args.assign(std::make_move_iterator(fields.begin() + 1), std::make_move_iterator(fields.end()));
  return h;
}

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {
  other.path_.clear();
}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    this->~Listener();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

Listener::~Listener() {
  // A moved-from listener holds -1 and so leaves the socket file to its new owner.
  if (fd_ >= 0) {
    ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  fd_ = -1;
}

std::expected<std::optional<Handover>, std::string> Listener::accept_one(int timeout_ms) {
  // A listener from try_listen does not block, so with no connection waiting this returns an empty
  // result at once. The time-out covers the exchange with a connected peer, not the wait for one.
  Fd conn(::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (conn.get() < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
      return std::optional<Handover>();
    }
    return std::unexpected(os_error(platform::kAcceptFailed, errno));
  }
  if (!peer_is_own_user(conn.get())) return std::optional<Handover>();
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  VELMORA_TRY(auto bytes, read_to_end(conn.get(), deadline));
  if (bytes.empty()) return std::optional<Handover>();  // a starting peer probing for us
  VELMORA_TRY(auto handover, decode(bytes));
  // The acknowledgement is a courtesy; the hand-over already counts.
  (void)write_all(conn.get(), std::string_view(&kAck, 1), deadline);
  return std::optional<Handover>(std::move(handover));
}

// One connection being read by the server.
struct Pending {
  Fd fd;
  Clock::time_point deadline;
  std::string bytes;
};

// The server's state, kept at a fixed address on the heap. Once the thread runs, it alone uses the
// listener, the callback and the pending list, so they need no lock; the server's destructor
// touches only stop_write and the thread handle.
struct HandoverServer::Loop {
  std::optional<Listener> listener;
  std::function<void(Handover)> on_handover;
  std::chrono::milliseconds read_timeout;
  Fd stop_read, stop_write;
  std::vector<Pending> pending;
  std::thread thread;

  // Takes connections until none is waiting, which relies on the listener not blocking. New ones
  // go to the back of `pending`, so its front is the oldest.
  void accept_waiting() {
    for (;;) {
      Fd conn(::accept4(listener->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (conn.get() < 0) {
        if (errno != EMFILE && errno != ENFILE) return;  // none waiting, or poll tells again
        // Out of descriptors: the oldest waiting peer makes room, or the loop would spin.
        if (pending.empty()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return;
        }
        // Dropping the entry closes its descriptor, which frees a number for the next accept.
        pending.erase(pending.begin());
        continue;
      }
      if (!peer_is_own_user(conn.get())) continue;
      if (pending.size() >= kMaxPendingHandovers) pending.erase(pending.begin());
      // The deadline is set once, at the accept, and later bytes do not move it.
      pending.push_back({std::move(conn), Clock::now() + read_timeout, {}});
    }
  }

  // Reads what arrived; false when the connection is done with.
  bool read_some(Pending& p) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(p.fd.get(), buf, sizeof buf, 0);
      if (n > 0) {
        p.bytes.append(buf, static_cast<std::size_t>(n));
        if (p.bytes.size() > kMaxMessage) return false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0) return false;
      // The peer's end: a complete message, or an empty probe of a starting peer.
      if (p.bytes.empty()) return false;
      auto handover = decode(p.bytes);
      if (!handover) return false;
      // The acknowledgement is a courtesy; the hand-over already counts.
      (void)::send(p.fd.get(), &kAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      // Runs on the loop's thread: until the callback returns, no other connection is served and
      // the server's destructor waits.
      on_handover(std::move(*handover));
      return false;
    }
  }

  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      // The layout is fixed: 0 is the stop pipe, 1 the listener and i + 2 the connection
      // pending[i]. It is rebuilt in each round because the list changes.
      fds.assign({{stop_read.get(), POLLIN, 0}, {listener->fd(), POLLIN, 0}});
      auto next = Clock::time_point::max();
      for (const auto& p : pending) {
        fds.push_back({p.fd.get(), POLLIN, 0});
        next = std::min(next, p.deadline);
      }
      // With nothing pending there is no deadline and poll waits without limit. remaining_ms
      // rounds down, so the extra millisecond keeps a wait with 0.4 ms left from becoming a run of
      // polls that return at once.
      int n = ::poll(fds.data(), fds.size(), next == Clock::time_point::max() ? -1 : remaining_ms(next) + 1);
      if (n < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      // The connections first: accepting may drop the oldest and shift them.
      const auto now = Clock::now();
      std::vector<Pending> kept;
      for (std::size_t i = 0; i < pending.size(); ++i) {
        bool keep = fds[i + 2].revents != 0 ? read_some(pending[i]) : true;
        // Applies even when bytes have just arrived, so a peer that sends a little at a time
        // cannot hold its place past the deadline.
        if (keep && pending[i].deadline <= now) keep = false;
        if (keep) kept.push_back(std::move(pending[i]));
      }
      pending = std::move(kept);
      if (fds[1].revents != 0) accept_waiting();
    }
  }
};

HandoverServer::HandoverServer(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}

// The byte wakes the poll, and run returns when it sees the stop pipe ready. The join must come
// before loop_ is freed, as the thread works on that object. Connections still pending are closed
// without being handed over.
HandoverServer::~HandoverServer() {
  const char stop = 1;
  (void)!::write(loop_->stop_write.get(), &stop, 1);
  if (loop_->thread.joinable()) loop_->thread.join();
}

std::expected<std::unique_ptr<HandoverServer>, std::string> HandoverServer::start(
    Listener listener, std::function<void(Handover)> on_handover, int read_timeout_ms) {
  auto loop = std::make_unique<Loop>();
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC | O_NONBLOCK) != 0)
    return std::unexpected(os_error(platform::kSocketFailed, errno));
  loop->stop_read = Fd(stop[0]);
  loop->stop_write = Fd(stop[1]);
  loop->listener = std::move(listener);
  loop->on_handover = std::move(on_handover);
  loop->read_timeout = std::chrono::milliseconds(read_timeout_ms);
  // Moving the unique_ptr later does not move the Loop itself, so the thread's pointer stays
  // valid.
  Loop* raw = loop.get();
  loop->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<HandoverServer>(new HandoverServer(std::move(loop)));
}

// Has three outcomes: a Listener when the path is now ours, an empty optional when a live instance
// holds it, and an error otherwise.
std::expected<std::optional<Listener>, std::string> try_listen(const std::string& path) {
  VELMORA_TRY(auto addr, address_of(path));
  VELMORA_TRY(const ClaimLock lock, ClaimLock::take(path));  // held while the socket is bound

  // The first round may find a stale socket and remove it, and the second then binds. If the name
  // is taken yet again, the claim is given up.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(os_error(platform::kSocketFailed, errno));
    // bind creates the socket file, and this mask takes all access from group and others from the
    // start, so there is no moment with a wider mode.
    mode_t old_mask = ::umask(0077);
    int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    int bind_errno = errno;
    ::umask(old_mask);
    if (rc == 0) {
      if (::listen(fd.get(), 8) != 0) {
        // Kept before the unlink, which may overwrite errno.
        int err = errno;
        ::unlink(path.c_str());
        return std::unexpected(os_error(platform::kListenFailed, err));
      }
      return std::optional<Listener>(Listener(fd.release(), path));
    }
    if (bind_errno != EADDRINUSE) return std::unexpected(os_error(platform::cannot_bind(path), bind_errno));

    // Something is there: a live instance answers a connection; a stale file refuses it.
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.get() < 0) return std::unexpected(os_error(platform::kSocketFailed, errno));
    // The probe closes without sending a byte, which the receiving side takes as an empty message
    // and ignores.
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
      return std::optional<Listener>();
    }
    int err = errno;
    // Refused means that nobody listens behind the file; ENOENT means that it vanished after the
    // bind failed. Both lead to another try.
    if (err != ECONNREFUSED && err != ENOENT)
      return std::unexpected(os_error(platform::cannot_reach(path), err));
    struct stat st {};
    // lstat looks at the name itself, so an ordinary file or a symbolic link under it is reported,
    // not deleted.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
      return std::unexpected(platform::not_a_socket(path));
    }
    ::unlink(path.c_str());
  }
  return std::unexpected(platform::cannot_claim(path));
}

std::expected<void, std::string> send_handover(const std::string& path, const Handover& handover,
                                               int timeout_ms) {
  VELMORA_TRY(auto addr, address_of(path));
  // One deadline covers connecting, writing and waiting for the reply, not a fresh time-out for
  // each.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(os_error(platform::kSocketFailed, errno));
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // A full backlog: the instance has not taken the connections before ours yet. The socket
    // stays unconnected, so the connect is tried again rather than waited on.
    if (errno == EAGAIN) {
      if (Clock::now() >= deadline) return std::unexpected(std::string(platform::kHandoverTimedOut));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (errno != EINPROGRESS) return std::unexpected(os_error(platform::cannot_reach(path), errno));
    if (!wait_for(fd.get(), POLLOUT, deadline))
      return std::unexpected(std::string(platform::kHandoverTimedOut));
    break;
  }
  // Checked before anything is written, so that the folder and arguments do not reach another
  // user's process.
  if (!peer_is_own_user(fd.get())) return std::unexpected(std::string(platform::kOtherUsersInstance));
  VELMORA_RETURN_IF_ERROR(write_all(fd.get(), encode(handover), deadline));
  ::shutdown(fd.get(), SHUT_WR);
  // The shutdown above gives the instance the end of input it waits for, while this side can still
  // receive. The reply must be the one acknowledgement byte and then the close; an instance that
  // drops the connection leaves it empty, which is an error.
  VELMORA_TRY(auto reply, read_to_end(fd.get(), deadline));
  if (reply != std::string_view(&kAck, 1)) return std::unexpected(std::string(platform::kNoAcknowledgement));
  return {};
}

}  // namespace velmora::single_instance
