/*
 * Runs the wire form, the claim on the socket path, the peer check, the serving thread and the
 * choice of runtime folder against real sockets and folders. The fixture supplies a temporary
 * folder and a socket path inside it. A test claims that path with try_listen and then plays the
 * later process through send_handover. Where the test itself accepts, the sender runs in another
 * thread or a forked child, because the two ends wait for each other. Checks that need a second
 * user run only as root.
 */
#include "core/platform/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <vector>

#include "testing/temp_folder.h"
#include "testing/write_file.h"

namespace velmora::single_instance {
namespace {

namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
 protected:
  // Waits until the listener has a connection, then takes it.
  static std::expected<std::optional<Handover>, std::string> accept_when_ready(Listener& l) {
    // The descriptor is non-blocking, so accept_one called too early would answer nothing, which
    // looks the same as a dropped peer. Polling first rules that out.
    pollfd p{l.fd(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return std::unexpected("no connection");
    return l.accept_one(2000);
  }

  // Members are initialised in this order: dir_ refers into folder_, and path_ is built from dir_.
  velmora::testing::TempFolder folder_;
  const std::string& dir_ = folder_.path();
  std::string path_ = socket_path(dir_, "pl.halvertin.velmora");
};

TEST(HandoverWireTest, RoundTripsAndRejectsBrokenMessages) {
  // The empty argument, the embedded space and the multi-byte letters would expose a wire form
  // that skips empty fields, splits on spaces or counts characters instead of bytes.
  Handover h{"/home/ana/zdjęcia", {"/usr/bin/velmora", "", "--flag=a b", "ąę"}};
  auto back = decode(encode(h));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, h);

  Handover no_args{"/", {}};
  EXPECT_EQ(decode(encode(no_args)).value(), no_args);

  std::string whole = encode(h);
  EXPECT_FALSE(decode("hello").has_value());
  // One missing byte is enough to refuse the message, so a peer that stops early cannot deliver a
  // shortened argument.
  EXPECT_FALSE(decode(whole.substr(0, whole.size() - 1)).has_value());
  EXPECT_FALSE(decode(whole.substr(0, 19)).has_value());
}

TEST(HandoverWireTest, SocketPathJoinsRuntimeFolderAndIdentifier) {
  EXPECT_EQ(socket_path("/run/user/1000", "pl.halvertin.velmora"),
            "/run/user/1000/pl.halvertin.velmora.instance");
  EXPECT_EQ(socket_path("/run/user/1000/", "x"), "/run/user/1000/x.instance");
}

TEST_F(SingleInstanceTest, SecondClaimHandsOverToTheFirst) {
  auto first = try_listen(path_);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(first->has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask keeps the group and other bits: mode 0600 gives 0, while 0660 would give 060.
  EXPECT_EQ(st.st_mode & 077, 0u) << "group and others must not reach the socket";

  auto second = try_listen(path_);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_FALSE(second->has_value());
  // The probe of the second claim leaves an empty connection behind; it counts as nothing.
  auto probe = accept_when_ready(**first);
  ASSERT_TRUE(probe.has_value()) << probe.error();
  EXPECT_FALSE(probe->has_value());

  Handover h{"/tmp", {"velmora", "--whatever"}};
  // send_handover returns only after the acknowledgement that comes from the accepting end, so on
  // a single thread it would time out. If an assertion below returns early, the future's
  // destructor still waits for the task, which uses h by reference.
  auto sent = std::async(std::launch::async, [&] { return send_handover(path_, h, 5000); });
  auto got = accept_when_ready(**first);
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, h);
  auto result = sent.get();
  EXPECT_TRUE(result.has_value()) << result.error();

  // Dropping the listener frees the path for the next process.
  first->reset();
  EXPECT_FALSE(fs::exists(path_));
  auto again = try_listen(path_);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->has_value());
}

TEST_F(SingleInstanceTest, StaleSocketIsReplacedAndOtherFilesAreNot) {
  {  // a socket file left behind by a process that died
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    // bind creates the socket file and close does not remove it, so the path stays behind with
    // nobody listening.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::exists(path_));
  auto claimed = try_listen(path_);
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  EXPECT_TRUE(claimed->has_value());
  // Dropping the listener removes its socket file; a regular file could not be written at the path
  // while the socket is there.
  claimed->reset();

  // Only a stale socket may be replaced. A regular file under the name makes the claim fail and
  // must survive it.
  velmora::testing::write_file(path_, "not a socket");
  auto refused = try_listen(path_);
  EXPECT_FALSE(refused.has_value());
  EXPECT_TRUE(fs::is_regular_file(path_));
}

TEST_F(SingleInstanceTest, NobodyListeningFailsTheHandOver) {
  auto r = send_handover(path_, Handover{"/", {}}, 500);
  EXPECT_FALSE(r.has_value());
}

TEST_F(SingleInstanceTest, PeerOfAnotherUserIsRefusedBothWays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto first = try_listen(path_);
  ASSERT_TRUE(first.has_value() && first->has_value());
  // Open the way so that only the credential check stands between the two users.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0777), 0);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports by exit status: 0 for the expected refusal, 1 for any other result, 3 when
  // the ids could not be changed. Leaving through _exit keeps it from returning into the test,
  // where its copy of the listener would remove the parent's socket file.
  if (child == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto r = send_handover(path_, Handover{"/", {"evil"}}, 3000);
    bool refused = !r.has_value() && r.error() == "the running instance belongs to another user";
    ::_exit(refused ? 0 : 1);
  }
  auto got = accept_when_ready(**first);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_FALSE(got->has_value());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A connected socket to `path` that sends `bytes` and then stays silent, holding the connection.
int held_connection(const std::string& path, std::string_view bytes = {}) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (!bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) return -1;
  // The caller owns the descriptor and has to keep it open; closing it would show the server an
  // end of stream instead of silence.
  return fd;
}

// Silent connections, more of them than are kept and one that stops half-way, hold nothing up:
// a hand-over goes through beside them, and only complete ones are passed on.
TEST_F(SingleInstanceTest, ServerReadsHandOversBesideSilentConnections) {
  auto listener = try_listen(path_);
  ASSERT_TRUE(listener && listener->has_value());
  // Declared before the server, so they are destroyed after it: the callback uses all three from
  // the serving thread until the server stops.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Handover> got;
  auto server = HandoverServer::start(
      std::move(**listener),
      [&](Handover h) {
        std::lock_guard lock(mutex);
        got.push_back(std::move(h));
        arrived.notify_all();
      },
      500);
  ASSERT_TRUE(server) << server.error();

  std::vector<int> silent;
  // With 16 kept, these 20, the half message and the real hand-over make 22 connections, so the
  // oldest are pushed out while the last two stay.
  for (std::size_t i = 0; i < kMaxPendingHandovers + 4; ++i) {
    silent.push_back(held_connection(path_));
    ASSERT_GE(silent.back(), 0);
  }
  const std::string whole = encode(Handover{"/half", {"velmora"}});
  const int half = held_connection(path_, std::string_view(whole).substr(0, whole.size() / 2));
  ASSERT_GE(half, 0);
  const Handover h{"/tmp", {"velmora", "a.png"}};
  auto sent = send_handover(path_, h, 1000);
  EXPECT_TRUE(sent) << sent.error();
  {
    std::unique_lock lock(mutex);
    // The predicate is checked before waiting, so a callback that ran before this point is not
    // missed.
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(5), [&] { return !got.empty(); }));
    EXPECT_EQ(got, std::vector<Handover>{h});
  }
  // The half message is dropped at its deadline unanswered: its peer reads the end.
  pollfd p{half, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char c;
  // 0 means end of stream; an acknowledgement byte would give 1.
  EXPECT_EQ(::recv(half, &c, 1, 0), 0);
  {
    std::lock_guard lock(mutex);
    // Counted again now that the half message's connection has ended, to show that it was not
    // passed on.
    EXPECT_EQ(got.size(), 1u);
  }
  ::close(half);
  for (int fd : silent) ::close(fd);
}

// The runtime folder is used only when it is this user's alone; otherwise a private folder in the
// cache is, and the reason is kept.
TEST_F(SingleInstanceTest, RuntimeFolderMustBePrivate) {
  const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* saved_cache = std::getenv("XDG_CACHE_HOME");
  // Copied because setenv and unsetenv may invalidate what getenv returned; afterwards the
  // pointers only tell whether the variable was set.
  const std::string runtime_saved = saved_runtime ? saved_runtime : "",
                    cache_saved = saved_cache ? saved_cache : "";
  // Keeps the fallback folder inside the temporary folder, away from the user's real cache.
  setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
  const std::string fallback = dir_ + "/cache/pl.halvertin.velmora/runtime";
  velmora::testing::write_file(dir_ + "/file", "x");

  struct Case {
    const char* what;
    std::string runtime;  // empty: unset
    // 0 means that nothing is created or changed on disk for the case.
    unsigned mode;
    std::string used, passed_over;
  } cases[] = {
      {"private", dir_ + "/private", 0700, dir_ + "/private", ""},
      {"shared", dir_ + "/shared", 01777, fallback,
       dir_ + "/shared is not a private folder: mode 1777, not 0700"},
      {"readable by the group", dir_ + "/group", 0750, fallback,
       dir_ + "/group is not a private folder: mode 0750, not 0700"},
      {"a file", dir_ + "/file", 0600, fallback, dir_ + "/file is not a private folder: not a folder"},
      {"unset", "", 0, fallback, "XDG_RUNTIME_DIR is not set to an absolute path"},
      {"relative", "run", 0, fallback, "XDG_RUNTIME_DIR is not set to an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.mode != 0) {
      if (!fs::exists(c.runtime)) fs::create_directory(c.runtime);
      // Set explicitly because create_directory's mode depends on the umask.
      ASSERT_EQ(::chmod(c.runtime.c_str(), c.mode), 0);
    }
    if (c.runtime.empty()) {
      unsetenv("XDG_RUNTIME_DIR");
    } else {
      setenv("XDG_RUNTIME_DIR", c.runtime.c_str(), 1);
    }
    auto folder = runtime_dir();
    ASSERT_TRUE(folder) << folder.error();
    // The "shared" case is the first to need the fallback; the later ones find it already there
    // and must accept it again.
    EXPECT_EQ(folder->path, c.used);
    EXPECT_EQ(folder->passed_over, c.passed_over);
    EXPECT_TRUE(check_private_folder(folder->path));
  }
  if (::geteuid() == 0) {
    fs::create_directory(dir_ + "/foreign");
    ASSERT_EQ(::chown((dir_ + "/foreign").c_str(), 65534, 65534), 0);
    // With mode 0700 only the owner is left as a reason to refuse.
    ASSERT_EQ(::chmod((dir_ + "/foreign").c_str(), 0700), 0);
    EXPECT_EQ(check_private_folder(dir_ + "/foreign").error(),
              dir_ + "/foreign is not a private folder: owned by user 65534");
  }
  // A variable that was unset is unset again, not left as an empty string.
  saved_runtime ? setenv("XDG_RUNTIME_DIR", runtime_saved.c_str(), 1) : unsetenv("XDG_RUNTIME_DIR");
  saved_cache ? setenv("XDG_CACHE_HOME", cache_saved.c_str(), 1) : unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace velmora::single_instance
