#pragma once
// The single-instance rendezvous of window mode where no session bus is available: a local
// socket in the user's runtime folder. The first window process listens on it; a later one hands
// its working folder and arguments over and ends. Both ends check that the peer runs as the
// same user.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::single_instance {

// What a second launch passes to the running process.
struct Handover {
  std::string cwd;
  std::vector<std::string> args;
  friend bool operator==(const Handover&, const Handover&) = default;
};

// "<runtime_dir>/<identifier>.instance".
std::string socket_path(std::string_view runtime_dir, std::string_view identifier);

// The per-user folder for the socket: $XDG_RUNTIME_DIR when set and absolute, else nothing.
std::optional<std::string> runtime_dir();

// Wire form of a hand-over, and its strict reading (the error text names the fault).
std::string encode(const Handover& handover);
std::expected<Handover, std::string> decode(std::string_view bytes);

// The listening end; removes its socket file when dropped.
class Listener {
 public:
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The non-blocking listening descriptor, for the caller's event loop.
  int fd() const { return fd_; }

  // Takes one waiting connection and reads its hand-over within `timeout_ms`. Answers nothing
  // when no connection waits, or when the peer is another user (it is dropped unanswered).
  std::expected<std::optional<Handover>, std::string> accept_one(int timeout_ms);

 private:
  friend std::expected<std::optional<Listener>, std::string> try_listen(const std::string& path);
  Listener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Claims `path` for this process: the listener when no other process of this user listens there
// (a stale socket file is replaced), or nothing when one does; then the caller hands over.
std::expected<std::optional<Listener>, std::string> try_listen(const std::string& path);

// Passes the hand-over to the process listening at `path` and waits for its acknowledgement,
// at most `timeout_ms` in all. Refuses a listener that runs as another user.
std::expected<void, std::string> send_handover(const std::string& path, const Handover& handover,
                                               int timeout_ms);

}  // namespace velmora::single_instance
