/*
 * Starts real programs and checks, from what a child shell reads about itself under /proc, that it
 * leads its own session, has null streams and does not ignore SIGPIPE.
 */
#include "core/platform/detached_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/temp_folder.h"

namespace velmora::platform {
namespace {

TEST(DetachedProcess, RunsInItsOwnSessionWithQuietStreams) {
  velmora::testing::TempFolder folder;
  const std::string out = folder.path("out");
  // Session id, standard input and the SIGPIPE disposition the child sees.
  const std::string script =
      "read -r stat < /proc/$$/stat; set -- $stat; "
      "{ echo \"$1 $6\"; readlink /proc/$$/fd/0; readlink /proc/$$/fd/2; "
      "grep SigIgn /proc/$$/status; } > '" +
      out + ".tmp' && mv '" + out + ".tmp' '" + out + "'";
  // An ignored signal stays ignored across exec, so without this line the SIGPIPE check could pass
  // without proving anything.
  signal(SIGPIPE, SIG_IGN);
  auto pid = start_detached("/bin/sh", {"sh", "-c", script});
  ASSERT_TRUE(pid) << pid.error();
  std::string text;
  // Polls for the child's file, which the script renames into place once complete, so no partial
  // text is read. Up to 500 rounds of 10 ms allow about five seconds.
  for (int i = 0; i < 500 && text.empty(); ++i) {
    std::ifstream in(out);
    if (in) {
      std::stringstream s;
      s << in.rdbuf();
      text = s.str();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::istringstream lines(text);
  std::string ids, in, err, ignored;
  std::getline(lines, ids);
  std::getline(lines, in);
  std::getline(lines, err);
  std::getline(lines, ignored);
  EXPECT_EQ(ids, std::to_string(*pid) + " " + std::to_string(*pid));  // a session leader
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(err, "/dev/null");
  // SIGPIPE (bit 13) is not inherited as ignored.
  unsigned long long mask = std::stoull(ignored.substr(ignored.find_first_not_of(" \t", 7)), nullptr, 16);
  // Signal n is bit n - 1 of the mask: SIGPIPE is 13, so the value tested is 0x1000.
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << ignored;
}

// A failed exec comes back from the start call itself, not as an early end of the child.
TEST(DetachedProcess, ReportsAMissingProgram) {
  auto pid = start_detached("/nonexistent/velmora-program", {"x"});
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmora::platform
