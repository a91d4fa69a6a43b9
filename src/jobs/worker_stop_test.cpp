// The worker's stop at once, in a child process (it ends the process): the lines it leaves and
// the outputs it leaves on disk.
#include "src/jobs/worker_stop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/temp_folder.h"

namespace velmora::jobs {
namespace {

using velmora::testing::TempFolder;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a missing events file shows up as a
// failed comparison, not as an exception.
std::string text_of(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A step that makes (or, with `created` false, only names) the file at `path`.
engine::PlaceStep placing(const std::string& path, std::uint64_t size, bool created) {
  // The captures are copies, so the step stays valid after the strings it was built from are gone.
  return [=]() -> std::expected<engine::NamedOutput, std::string> {
    // The unnamed stream closes at the end of this statement, so the file is complete on disk
    // before the step returns its name.
    if (created) std::ofstream(path) << std::string(size, 'x');
    return engine::NamedOutput{{path, size}, created};
  };
}

// The stop ends its process, so the calls run in a death test's child and the parent then reads
// what is left in the folder. With two outputs to a file, only files 0 and 2 are complete.
TEST(WorkerStopDeathTest, FilesUnderWayAreReportedWhenCompleteElseTheirNewOutputsRemoved) {
  TempFolder dir;
  const std::string lines = dir.path("events.jsonl");
  const std::string existing = dir.write("kept.webp", "older");
  EXPECT_EXIT(
      {
        const int fd = ::open(lines.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        auto flags = std::make_shared<WorkerFlags>();
        EventWriter events(fd, flags);
        WorkerStop stop(flags, events, 2);
        // File 0 has both outputs, file 1 one that it made, file 3 one that was already there,
        // file 2 both and its result written.
        (void)stop.place(0, "/in/a.png", placing(dir.path("a.png"), 3, true));
        (void)stop.place(0, "/in/a.png", placing(dir.path("a.webp"), 4, true));
        (void)stop.place(1, "/in/b.png", placing(dir.path("b.png"), 5, true));
        (void)stop.place(3, "/in/d.png", placing(existing, 5, false));
        (void)stop.place(2, "/in/c.png", placing(dir.path("c.png"), 1, true));
        (void)stop.place(2, "/in/c.png", placing(dir.path("c.webp"), 1, true));
        stop.report(
            2, ResultEntry{
                   "/in/c.png", dir.path("c.png"), 2, std::nullopt, {dir.path("c.png"), dir.path("c.webp")}});
        stop.now();
      },
      ::testing::ExitedWithCode(0), "");
  // The line of c comes first because report() wrote it before the stop, and its absence further
  // down shows that report() also dropped the file from those under way. The line of a is built by
  // the stop: its first output, and the size 3 + 4 = 7. Files 1 and 3 have one output of two and
  // so get no line.
  EXPECT_EQ(text_of(lines), R"({"type":"result","entry":{"path":"/in/c.png","output":")" + dir.path("c.png") +
                                R"(","size":2,"error":null,"outputs":[")" + dir.path("c.png") + R"(",")" +
                                dir.path("c.webp") +
                                "\"]}}\n"
                                R"({"type":"result","entry":{"path":"/in/a.png","output":")" +
                                dir.path("a.png") + R"(","size":7,"error":null,"outputs":[")" +
                                dir.path("a.png") + R"(",")" + dir.path("a.webp") + "\"]}}\n" +
                                R"({"type":"finished","error":null,"cancelled":true})" + "\n");
  EXPECT_TRUE(fs::exists(dir.path("a.png")) && fs::exists(dir.path("a.webp"))) << "reported, so kept";
  EXPECT_FALSE(fs::exists(dir.path("b.png"))) << "an output of a file that is not done";
  // File 3 is as incomplete as file 1, but its output was placed with `created` false, which
  // remove_created() skips.
  EXPECT_EQ(text_of(existing), "older") << "a file the job did not make is not its to remove";
}

// finish() marks the worker finished under the lock, and now() checks that mark before it writes
// anything.
TEST(WorkerStopDeathTest, AStopAfterTheFinishedLineAddsNothing) {
  TempFolder dir;
  const std::string lines = dir.path("events.jsonl");
  EXPECT_EXIT(
      {
        const int fd = ::open(lines.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        auto flags = std::make_shared<WorkerFlags>();
        EventWriter events(fd, flags);
        WorkerStop stop(flags, events, 1);
        (void)stop.finish(Event::Finished{std::nullopt, false});
        stop.now();
      },
      ::testing::ExitedWithCode(0), "");
  // The single line is the one from finish(): a stop would have written `cancelled` as true.
  EXPECT_EQ(text_of(lines), R"({"type":"finished","error":null,"cancelled":false})"
                            "\n");
}

}  // namespace
}  // namespace velmora::jobs
