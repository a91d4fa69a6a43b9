/*
 * Exercises child processes, pipe and line I/O, thread priority and the processor count against
 * the real system, with no fakes. The process tests run /bin/sh and /bin/sleep and judge them by
 * their output, exit code and pid. The I/O tests close pipe ends at chosen moments to bring about
 * an end of input or an error, and the priority tests work in extra threads or a forked child so
 * that the test thread keeps its own niceness.
 */
#include "core/platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/platform/cpu.h"
#include "core/platform/priority.h"
#include "core/platform/process_io.h"

namespace velmora::platform {
namespace {

std::vector<std::string> read_all_lines(UniqueFd fd) {
  LineReader reader(std::move(fd));
  std::vector<std::string> lines;
  std::string line;
  while (true) {
    auto more = reader.read_line(line);
    EXPECT_TRUE(more) << more.error();
    // A failed EXPECT does not stop the function, so an error has to leave the loop here as well.
    if (!more || !*more) break;
    lines.push_back(line);
  }
  return lines;
}

TEST(Process, PipesEnvironmentAndQuietStandardError) {
  ignore_write_signals();
  // One variable is only inherited and the other is also set in the spawn options; the output "low
  // kept" shows that the first survives and the second is replaced.
  setenv("VELMORA_TEST_KEEP", "kept", 1);
  setenv("VELMORA_PRIORITY", "old", 1);
  // Another pipe of ours, open while the child starts, must not reach it.
  auto other = make_pipe();
  ASSERT_TRUE(other);
  // The shell expands $$ to its own pid, so the path names our descriptor's number in the child's
  // table and would exist there if the pipe had been inherited.
  const std::string probe = "/proc/$$/fd/" + std::to_string(other->read.get());
  // The child echoes one input line, its environment, where fd 2 points, and the probe.
  auto child =
      spawn_process({"/bin/sh",
                     {"-c",
                      "read -r line; echo \"got:$line\"; echo \"$VELMORA_PRIORITY $VELMORA_TEST_KEEP\"; "
                      "readlink /proc/self/fd/2; if [ -e " +
                          probe + " ]; then echo leaked; else echo closed; fi; exit 3"},
                     {{"VELMORA_PRIORITY", "low"}},
                     ChildStderr::kNull});
  ASSERT_TRUE(child) << child.error();
  EXPECT_GT(child->pid(), 0);
  UniqueFd in = child->take_stdin();
  ASSERT_TRUE(write_all(in.get(), "hello\n"));
  in.reset();
  // The output is read to its end before the wait; in the other order a child with much output
  // could block on a full pipe and never exit.
  auto lines = read_all_lines(child->take_stdout());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "got:hello");
  EXPECT_EQ(lines[1], "low kept");
  EXPECT_EQ(lines[2], "/dev/null");
  EXPECT_EQ(lines[3], "closed");
  auto code = child->wait();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 3);
  // The system hands out an exit status once, so the second answer has to come from the stored
  // code.
  EXPECT_EQ(*child->wait(), 3);
  EXPECT_FALSE(child->terminate()) << "a reaped child is never signalled";
}

TEST(Process, TerminateKillsAndTheCodeTellsTheSignal) {
  auto child = spawn_process({"/bin/sleep", {"30"}, {}, ChildStderr::kInherit});
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->terminate());
  auto code = child->wait();
  ASSERT_TRUE(code);
  // SIGKILL is 9, so the code is 137.
  EXPECT_EQ(*code, 128 + SIGKILL);
}

TEST(Process, DroppedChildIsReapedNotKilled) {
  pid_t pid;
  {
    auto child = spawn_process({"/bin/sh", {"-c", "read -r x; exit 0"}, {}, ChildStderr::kNull});
    ASSERT_TRUE(child);
    pid = child->pid();
  }  // closing its input ends it; the background reaper collects it
  // Signal 0 still succeeds for a zombie, so the loop ends early only once the child has been
  // collected. It allows 200 rounds of 10 ms, about two seconds.
  for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(::kill(pid, 0), 0) << "the child stays a zombie";
}

TEST(Process, SpawnFailureGivesTheSystemText) {
  auto child = spawn_process({"/nonexistent/velmora-worker", {}, {}, ChildStderr::kNull});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
}

TEST(LineReader, SplitsLinesAcrossBufferBorders) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a\nb\r\nc", {"a", "b", "c"}},
      {"\n\r\n", {"", ""}},
      {"one long line past the buffer\n", {"one long line past the buffer"}},
      {"tail\r", {"tail\r"}},  // a last line without "\n" keeps its "\r"
      {"x\r\r\n", {"x\r"}},    // only one "\r" goes
      {"", {}},
  };
  for (const auto& c : cases) {
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    ASSERT_TRUE(write_all(pipe->write.get(), c.bytes));
    // Without this close the reader would wait for more input instead of seeing the end.
    pipe->write.reset();
    // Three bytes a read put borders inside lines and before line ends: "a\nb\r\nc" arrives as
    // "a\nb" and then "\r\nc".
    LineReader reader(std::move(pipe->read), 3);
    std::vector<std::string> got;
    std::string line;
    while (*reader.read_line(line)) got.push_back(line);
    EXPECT_EQ(got, c.lines) << c.bytes;
    EXPECT_FALSE(*reader.read_line(line)) << "the end stays the end";
  }
}

TEST(WriteAll, ClosedPipeIsBrokenPipe) {
  // Must come before the write: by default SIGPIPE would end the test process before it could see
  // the error.
  ignore_write_signals();
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  pipe->read.reset();
  auto written = write_all(pipe->write.get(), "x\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
}

TEST(ReadToEnd, StopsAtTheLimitWithoutWaitingAndAtTheEnd) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  // More than one buffer's worth, with the writer still open: reading to the limit must not wait.
  const std::string bytes = std::string(20000, 'a') + "tail";
  // The 20004 bytes fit into a Linux pipe's default 64 KiB, so this write returns although nobody
  // reads yet.
  ASSERT_TRUE(write_all(pipe->write.get(), bytes));
  // Takes two rounds, 16384 bytes and then 3616, and leaves "tail" in the pipe for the last read.
  auto head = read_to_end(pipe->read.get(), 20000);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(*head, std::string(20000, 'a'));
  // The write end of a pipe cannot be read, which gives a sure read error.
  auto wrong_end = read_to_end(pipe->write.get());
  ASSERT_FALSE(wrong_end);
  EXPECT_EQ(wrong_end.error(), "Bad file descriptor (os error 9)");
  pipe->write.reset();
  auto rest = read_to_end(pipe->read.get());
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_EQ(*rest, "tail");
}

// Each priority check runs on a thread of its own: nice values are per thread on Linux.
int nice_after(std::string_view value, bool& ok) {
  int result = 0;
  std::thread([&] {
    ok = static_cast<bool>(apply_worker_priority(value));
    result = current_nice();
  }).join();
  return result;
}

TEST(Priority, LowIsNiceNineteenAndOtherWordsChangeNothing) {
  const int before = current_nice();
  bool ok = false;
  EXPECT_EQ(nice_after("low", ok), 19);
  EXPECT_TRUE(ok);
  // Near misses such as another case or a trailing space count as unknown words: no change, and no
  // error either.
  for (std::string_view other : {"HIGH", "idle", "normal", "", "low "}) {
    EXPECT_EQ(nice_after(other, ok), before) << other;
    EXPECT_TRUE(ok);
  }
}

TEST(Priority, HighIsRaisedWhenAllowedAndKeptWhenRefused) {
  // In a child that has no right to raise its priority: the refusal is no error.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because after setuid the process would no longer have the right to
    // change it. The exit codes 10 to 13 tell the parent which step failed.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    // At least 5, and no lower than it runs at: a user may not lower its own niceness.
    const int kept = std::max(5, current_nice());
    if (setpriority(PRIO_PROCESS, 0, kept) != 0) _exit(11);
    if (!apply_worker_priority("high")) _exit(12);
    // _exit keeps the forked copy from running the test program's own exit handlers and flushing
    // its buffers a second time.
    _exit(current_nice() == kept ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  if (geteuid() == 0) {
    bool ok = false;
    EXPECT_EQ(nice_after("high", ok), -5);
    EXPECT_TRUE(ok);
  }
}

TEST(Priority, AThreadLowersItsOwnPriorityOnlyAndNeverRaisesIt) {
  const int before = current_nice();
  int lowered = 0, kept = 0;
  std::thread([&] {
    lower_this_thread_priority(10);
    lowered = current_nice();
    // Asking for 5 after 10 would be a raise, so it must leave the niceness as it is.
    lower_this_thread_priority(5);
    kept = current_nice();
  }).join();
  // A run started at niceness 15 stays at 15, hence the larger of the two.
  EXPECT_EQ(lowered, std::max(before, 10));
  EXPECT_EQ(kept, lowered);
  EXPECT_EQ(current_nice(), before) << "the other threads keep theirs";
}

TEST(Cpu, AtLeastOneProcessor) {
  EXPECT_GE(logical_processor_count(), 1u);
  EXPECT_EQ(logical_processor_count(), static_cast<std::uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
}

}  // namespace
}  // namespace velmora::platform
