// The single instance without a session bus, on a GLib main loop as the window runs it.

#include "src/shell/instance_guard.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "testing/temp_folder.h"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* kIdentifier = "pl.halvertin.velmora";

class InstanceGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No bus to be found: the local socket keeps the one instance.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_ + "/no-bus").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
    fs::create_directory(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }

  int connect_to(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  velmora::testing::TempFolder folder_;
  const std::string dir_ = folder_.path();
  const std::string runtime_ = dir_ + "/run";
};

// Eight connections that never say anything are held open while a second launch hands over: the
// hand-over reaches the main loop at once, and the loop never stalls on them.
TEST_F(InstanceGuardTest, SilentConnectionsDoNotHoldUpTheMainLoop) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::vector<std::string> got_args;
  Clock::time_point arrived{};
  std::unique_ptr<InstanceGuard> guard;
  ASSERT_EQ(InstanceGuard::claim(
                kIdentifier, {"velmora"},
                [&](std::vector<std::string> args, std::string, std::string) {
                  got_args = std::move(args);
                  arrived = Clock::now();
                  g_main_loop_quit(loop);
                },
                guard),
            InstanceGuard::Outcome::kPrimary);
  ASSERT_EQ(guard->bus(), nullptr);

  std::vector<int> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(connect_to(runtime_ + "/" + kIdentifier + ".instance"));
    ASSERT_GE(held.back(), 0);
  }

  // The longest the loop went without running its 5 ms tick.
  struct Tick {
    Clock::time_point last = Clock::now();
    Clock::duration longest{};
  } tick;
  guint ticker = g_timeout_add(
      5,
      +[](gpointer data) -> gboolean {
        auto* t = static_cast<Tick*>(data);
        const auto now = Clock::now();
        t->longest = std::max(t->longest, now - t->last);
        t->last = now;
        return G_SOURCE_CONTINUE;
      },
      &tick);
  guint give_up = g_timeout_add_seconds(
      20,
      +[](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);

  Clock::time_point started{};
  InstanceGuard::Outcome second_outcome = InstanceGuard::Outcome::kPrimary;
  std::thread second([&] {
    // Give the loop some ticks with the silent connections already waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    started = Clock::now();
    std::unique_ptr<InstanceGuard> unused;
    second_outcome = InstanceGuard::claim(
        kIdentifier, {"velmora", "b.png"}, [](auto, auto, auto) {}, unused);
  });
  g_main_loop_run(loop);
  second.join();
  g_source_remove(ticker);
  g_source_remove(give_up);

  EXPECT_EQ(second_outcome, InstanceGuard::Outcome::kHandedOver);
  EXPECT_EQ(got_args, (std::vector<std::string>{"velmora", "b.png"}));
  ASSERT_NE(arrived, Clock::time_point{});
  EXPECT_LT(arrived - started, std::chrono::milliseconds(100));
  EXPECT_LT(tick.longest, std::chrono::milliseconds(100));
  for (int fd : held) ::close(fd);
  guard.reset();
  g_main_loop_unref(loop);
}

// Another user's instance listening in a shared runtime folder (mode 1777) neither takes the start
// away nor leaves it without a word: the folder is passed over, saying why, for a private one.
TEST_F(InstanceGuardTest, AForeignSocketInASharedRuntimeFolderIsPassedOverWithAText) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string shared = dir_ + "/shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  setenv("XDG_RUNTIME_DIR", shared.c_str(), 1);
  const std::string foreign_path = shared + "/" + kIdentifier + ".instance";

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, foreign_path.c_str());
    ::umask(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) ::_exit(4);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  ::testing::internal::CaptureStderr();
  std::unique_ptr<InstanceGuard> guard;
  auto outcome = InstanceGuard::claim(
      kIdentifier, {"velmora"}, [](auto, auto, auto) {}, guard);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);

  EXPECT_EQ(outcome, InstanceGuard::Outcome::kPrimary);
  EXPECT_NE(
      said.find("XDG_RUNTIME_DIR not used (" + shared + " is not a private folder: mode 1777, not 0700)"),
      std::string::npos)
      << said;
  EXPECT_TRUE(fs::exists(dir_ + "/cache/pl.halvertin.velmora/runtime/" + kIdentifier + ".instance"));
}

}  // namespace
}  // namespace velmora::shell
