#include "core/platform/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>

#include "testing/temp_folder.h"
#include "testing/write_file.h"

namespace velmora::single_instance {
namespace {

namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
 protected:
  // Waits until the listener has a connection, then takes it.
  static std::expected<std::optional<Handover>, std::string> accept_when_ready(Listener& l) {
    pollfd p{l.fd(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return std::unexpected("no connection");
    return l.accept_one(2000);
  }

  velmora::testing::TempFolder folder_;
  const std::string& dir_ = folder_.path();
  std::string path_ = socket_path(dir_, "pl.halvertin.velmora");
};

TEST(HandoverWireTest, RoundTripsAndRejectsBrokenMessages) {
  Handover h{"/home/ana/zdjęcia", {"/usr/bin/velmora", "", "--flag=a b", "ąę"}};
  auto back = decode(encode(h));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, h);

  Handover no_args{"/", {}};
  EXPECT_EQ(decode(encode(no_args)).value(), no_args);

  std::string whole = encode(h);
  EXPECT_FALSE(decode("hello").has_value());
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
  EXPECT_EQ(st.st_mode & 077, 0u) << "group and others must not reach the socket";

  auto second = try_listen(path_);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_FALSE(second->has_value());
  // The probe of the second claim leaves an empty connection behind; it counts as nothing.
  auto probe = accept_when_ready(**first);
  ASSERT_TRUE(probe.has_value()) << probe.error();
  EXPECT_FALSE(probe->has_value());

  Handover h{"/tmp", {"velmora", "--whatever"}};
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
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::exists(path_));
  auto claimed = try_listen(path_);
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  EXPECT_TRUE(claimed->has_value());
  claimed->reset();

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
  if (child == 0) {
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

}  // namespace
}  // namespace velmora::single_instance
