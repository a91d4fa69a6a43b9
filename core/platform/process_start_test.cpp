#include "core/platform/process_start.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/temp_folder.h"

namespace velmora::platform {
namespace {

// A child running `program` until it is killed; its pid.
pid_t start_sleeping(const std::string& program) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  in >> id;
  return id;
}

TEST(ProcessStart, MarksTellProcessesApartAndEndWithThem) {
  const auto own = process_start_mark(::getpid());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->substr(0, own->find(' ')), boot_id());
  EXPECT_EQ(process_start_mark(::getpid()), own) << "a process's mark changed while it ran";
  EXPECT_EQ(process_start_mark(0), std::nullopt);

  // A name with spaces and parentheses, as the system shows it in the middle of the fields.
  testing::TempFolder dir;
  const std::string odd = dir.path("a) 1 2 (b");
  std::filesystem::copy_file("/bin/sleep", odd);
  std::filesystem::permissions(odd, std::filesystem::perms::owner_all);
  for (const std::string& program : {std::string("/bin/sleep"), odd}) {
    ::usleep(20000);  // a start time in ticks later than this process's
    const pid_t child = start_sleeping(program);
    ASSERT_GT(child, 0);
    const auto mark = process_start_mark(child);
    ASSERT_TRUE(mark) << program;
    EXPECT_EQ(mark->substr(0, mark->find(' ')), boot_id()) << program;
    EXPECT_NE(mark, own) << program;
    end(child);
    EXPECT_EQ(process_start_mark(child), std::nullopt) << program << ": an ended process has no mark";
  }
}

}  // namespace
}  // namespace velmora::platform
