#pragma once
// Helpers shared by the job tests: a scripted stand-in for the image engine, a worker run
// in-process over pipes, and requests.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/model/pipeline.h"
#include "core/model/request.h"
#include "core/platform/process_io.h"
#include "src/jobs/file_export.h"

namespace velmora::jobs::testing {

// Behaves by the file name of each source:
//   "fail*"    fails with "boom: <name>";          "silent*"  fails without a text;
//   "flaky*"   fails on its first call only;        "hold*"    waits until release();
//   "throw*"   throws;                              anything else succeeds at once.
// A success reports "<output>/<stem>.out", size 7, and writes that file when `write_files`.
class TestEngine {
 public:
  ProcessImageFile function();
  void release();  // lets every "hold" file finish, now and later

  struct Call {
    std::string path;
    Pipeline pipeline;
  };
  std::vector<Call> calls() const;
  int max_in_flight() const { return max_in_flight_.load(); }
  bool write_files = false;

 private:
  std::expected<FileExport, std::string> run(const std::string& path, const Pipeline& pipeline);

  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::vector<Call> calls_;
  std::map<std::string, int> attempts_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
};

// A pipeline the worker accepts: jpeg, quality 80, 1920 × 1920, into `output`.
Pipeline test_pipeline(const std::string& output);
std::string request_line(const std::vector<std::string>& paths, const Pipeline& pipeline);

// run_worker on a thread of its own, its input and output as pipes of this test.
class InProcessWorker {
 public:
  InProcessWorker(ProcessImageFile engine, std::uint64_t cores = 4);
  ~InProcessWorker();

  void send(const std::string& bytes);
  // Returns once the worker has taken every byte sent so far out of its input pipe, so that a
  // test's short settle time starts when the worker has the control words, not when they were sent.
  void wait_until_input_read();
  void close_input();
  // The next event line; false at the end of the output.
  bool next_line(std::string& line);
  // Every remaining line, then the result of run_worker.
  std::vector<std::string> rest();
  std::expected<void, std::string> result();

 private:
  platform::UniqueFd input_;
  platform::UniqueFd output_write_;
  std::unique_ptr<platform::LineReader> output_;
  std::thread thread_;
  std::expected<void, std::string> result_;
  bool joined_ = false;
};

// The start entry line and the success line TestEngine gives for `path`.
std::string start_line(const std::string& path);
std::string done_line(const std::string& path, const std::string& output_folder, std::uint64_t size = 7);
std::string failed_line(const std::string& path, const std::string& error);
std::string finished_line(const char* error_json, bool cancelled);

// The lines of a run by the file they name ("" for the finished line), each file's in order: a
// file's last line waits for its output folder's sync, so the files' lines interleave freely.
std::map<std::string, std::vector<std::string>> lines_per_file(const std::vector<std::string>& lines);

// The bytes of a PNG whose header claims width × height pixels (its data is a stub).
std::string png_header_bytes(std::uint32_t width, std::uint32_t height);

// The nice value of a process, from /proc.
int nice_of(pid_t pid);

}  // namespace velmora::jobs::testing
