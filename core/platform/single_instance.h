#pragma once
// The single-instance rendezvous of window mode where no session bus is available: a local
// socket in the user's runtime folder. The first window process listens on it; a later one hands
// its working folder and arguments over and ends. Both ends check that the peer runs as the
// same user.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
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

// Succeeds when `path` is a folder owned by this user that nobody else may enter (mode 0700);
// otherwise says why not.
std::expected<void, std::string> check_private_folder(const std::string& path);

// The per-user folder for the socket.
struct RuntimeFolder {
  std::string path;
  std::string passed_over;  // why $XDG_RUNTIME_DIR was not used; empty when it was
};

// $XDG_RUNTIME_DIR when it is set, absolute and private (as the XDG base-directory rules ask);
// else "runtime" in the application's cache folder, made private. Fails when neither can be had.
std::expected<RuntimeFolder, std::string> runtime_dir();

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

// Serves a listener from a thread of its own, so that no connection can hold up the caller's event
// loop: connections are read side by side, each for at most `read_timeout_ms`, and the oldest of
// more than kMaxPendingHandovers is dropped. Only a complete hand-over from this user reaches
// `on_handover`, which runs on the serving thread. Dropping the server stops it.
inline constexpr std::size_t kMaxPendingHandovers = 16;
class HandoverServer {
 public:
  static std::expected<std::unique_ptr<HandoverServer>, std::string> start(
      Listener listener, std::function<void(Handover)> on_handover, int read_timeout_ms = 2000);
  ~HandoverServer();
  HandoverServer(const HandoverServer&) = delete;
  HandoverServer& operator=(const HandoverServer&) = delete;

 private:
  struct Loop;
  explicit HandoverServer(std::unique_ptr<Loop> loop);
  std::unique_ptr<Loop> loop_;
};

// Passes the hand-over to the process listening at `path` and waits for its acknowledgement,
// at most `timeout_ms` in all. Refuses a listener that runs as another user.
std::expected<void, std::string> send_handover(const std::string& path, const Handover& handover,
                                               int timeout_ms);

}  // namespace velmora::single_instance
