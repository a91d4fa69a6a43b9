/*
 * Lets tests drive the worker loop inside the test process, with a fake engine in place of real
 * image work. The worker runs on its own thread between two pipes: requests go in at one end and
 * result lines are read from the other, as with a real child process. The fake engine chooses its
 * outcome from the start of each file name. Other helpers build the exact lines a test expects.
 * The output has to be read to its end before the thread is joined, or a worker blocked on a full
 * pipe would never finish.
 */
#include "src/jobs/test_support.h"

#include <sys/ioctl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/engine/test_images.h"
#include "core/json/parse.h"
#include "src/jobs/worker.h"

namespace velmora::jobs::testing {
namespace {

std::string file_name(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

}  // namespace

// The returned function keeps a pointer to this engine, so the engine must outlive every worker
// that uses it.
ProcessImageFile TestEngine::function() {
  return [this](const std::string& path, const Pipeline& pipeline) { return run(path, pipeline); };
}

// Opens the gate for good: files named "hold" that arrive later no longer wait.
void TestEngine::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  released_cv_.notify_all();
}

std::vector<TestEngine::Call> TestEngine::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::expected<FileExport, std::string> TestEngine::run(const std::string& path, const Pipeline& pipeline) {
  int now = ++in_flight_;
  // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once the
  // value is stored or another thread has stored one at least as high.
  for (int seen = max_in_flight_.load(); now > seen && !max_in_flight_.compare_exchange_weak(seen, now);) {
  }
  // Lowers the count on every way out, including the thrown exception.
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { --n; }
  } leave{in_flight_};

  const std::string name = file_name(path);
  int attempt;
  {
    std::unique_lock lock(mutex_);
    calls_.push_back({path, pipeline});
    attempt = ++attempts_[path];
    // Waiting gives up the lock, so other files can be recorded and release() can get in. The call
    // is already listed, so a test can see that a held file has begun.
    if (name.starts_with("hold")) released_cv_.wait(lock, [&] { return released_; });
  }
  if (name.starts_with("fail")) return std::unexpected("boom: " + name);
  if (name.starts_with("silent")) return std::unexpected(std::string());
  if (name.starts_with("throw")) throw std::runtime_error("thrown: " + name);
  // Attempts are counted per path: the first fails and a second call for the same path succeeds.
  if (name.starts_with("flaky") && attempt == 1) return std::unexpected("flaky: " + name);
  // "/src/a.jpg" with output "/out" gives "/out/a.out". The size 7 returned below is the length of
  // "output" plus the newline.
  std::string out = pipeline.output + "/" + std::filesystem::path(path).stem().string() + ".out";
  if (write_files) std::ofstream(out, std::ios::binary) << "output\n";
  return FileExport{out, 7, {out}};
}

Pipeline test_pipeline(const std::string& output) {
  Pipeline p;
  p.format = "jpeg";
  p.quality = 80;
  p.maxWidth = 1920;
  p.maxHeight = 1920;
  p.output = output;
  return p;
}

std::string request_line(const std::vector<std::string>& paths, const Pipeline& pipeline) {
  std::string line;
  write_worker_request(line, Request{paths, pipeline});
  line.push_back('\n');
  return line;
}

InProcessWorker::InProcessWorker(ProcessImageFile engine, std::uint64_t cores) : result_() {
  auto in = platform::make_pipe();
  auto out = platform::make_pipe();
  if (!in || !out) throw std::runtime_error("pipe failed");
  input_ = std::move(in->write);
  output_write_ = std::move(out->write);
  output_ = std::make_unique<platform::LineReader>(std::move(out->read));
  WorkerIo io;
  io.input = std::move(in->read);
  io.output = output_write_.get();
  io.process = std::move(engine);
  io.cores = cores;
  // Started last, since the thread uses output_write_ and result_, which must be set up by then.
  thread_ = std::thread([this, io = std::move(io)]() mutable {
    result_ = run_worker(std::move(io));
    output_write_.reset();  // the reading side sees the end
  });
}

// Closing the input tells the worker that no more is coming. The remaining output is then drained,
// so that the thread cannot hang on a full pipe during the join.
InProcessWorker::~InProcessWorker() {
  input_.reset();
  if (!joined_) {
    while (true) {
      std::string line;
      if (!next_line(line)) break;
    }
    thread_.join();
  }
}

void InProcessWorker::send(const std::string& bytes) {
  if (!platform::write_all(input_.get(), bytes)) throw std::runtime_error("write to worker failed");
}

// Returns when the pipe is empty, which means that the worker has taken the bytes, not that it has
// acted on them.
void InProcessWorker::wait_until_input_read() {
  // A pipe answers FIONREAD on either end with the bytes still in it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int waiting = 1; waiting > 0;) {
    if (::ioctl(input_.get(), FIONREAD, &waiting) != 0) throw std::runtime_error("FIONREAD failed");
    if (waiting == 0) break;
    if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("the worker stopped reading");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void InProcessWorker::close_input() {
  input_.reset();
}

// Gives false both at the end of the output and on a read error.
bool InProcessWorker::next_line(std::string& line) {
  auto more = output_->read_line(line);
  return more && *more;
}

std::vector<std::string> InProcessWorker::rest() {
  std::vector<std::string> lines;
  std::string line;
  while (next_line(line)) lines.push_back(line);
  return lines;
}

// Discards any unread lines, so call rest() first if they matter. Later calls return the stored
// result, because joining twice would throw.
std::expected<void, std::string> InProcessWorker::result() {
  rest();
  if (!joined_) {
    thread_.join();
    joined_ = true;
  }
  return result_;
}

// The path goes in unescaped, so it must not contain quotes or backslashes; the same holds for the
// builders below.
std::string start_line(const std::string& path) {
  return R"({"type":"result","entry":{"path":")" + path +
         R"(","output":null,"size":0,"error":null,"outputs":[]}})";
}

// Derives the output name in the same way as TestEngine::run, so the two must change together.
std::string done_line(const std::string& path, const std::string& output_folder, std::uint64_t size) {
  std::string out = output_folder + "/" + std::filesystem::path(path).stem().string() + ".out";
  return R"({"type":"result","entry":{"path":")" + path + R"(","output":")" + out + R"(","size":)" +
         std::to_string(size) + R"(,"error":null,"outputs":[")" + out + R"("]}})";
}

std::string failed_line(const std::string& path, const std::string& error) {
  return R"({"type":"result","entry":{"path":")" + path + R"(","output":null,"size":0,"error":")" + error +
         R"(","outputs":[]}})";
}

// The error is given as JSON, so pass null as a bare word and a text with its quotes.
std::string finished_line(const char* error_json, bool cancelled) {
  return std::string(R"({"type":"finished","error":)") + error_json + R"(,"cancelled":)" +
         (cancelled ? "true" : "false") + "}";
}

// Lines without an entry path, such as the closing report, are gathered under the empty key. Order
// is kept within each file.
std::map<std::string, std::vector<std::string>> lines_per_file(const std::vector<std::string>& lines) {
  std::map<std::string, std::vector<std::string>> files;
  for (const std::string& line : lines) {
    auto value = json::parse_value(line);
    const json::Value* entry = value ? value->find("entry") : nullptr;
    const json::Value* path = entry != nullptr ? entry->find("path") : nullptr;
    files[path != nullptr && path->is_string() ? path->as_string() : ""].push_back(line);
  }
  return files;
}

std::string png_header_bytes(std::uint32_t width, std::uint32_t height) {
  using engine::testing::be32_bytes;
  using engine::testing::png_chunk;
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> ihdr = be32_bytes(width);
  auto h = be32_bytes(height);
  ihdr.insert(ihdr.end(), h.begin(), h.end());
  // Bit depth 8, colour type 2 (RGB), then the standard compression, filter and no interlacing.
  // The IDAT data is not a valid stream, so the size can be read but the pixels cannot be decoded.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  for (auto chunk : {png_chunk("IHDR", ihdr), png_chunk("IDAT", {0, 0}), png_chunk("IEND", {})}) {
    png.insert(png.end(), chunk.begin(), chunk.end());
  }
  return std::string(png.begin(), png.end());
}

int nice_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name in parentheses may itself contain spaces or brackets, so parsing begins after
  // the last one. Skipping two characters lands on field 3, and the loop reads 17 fields to reach
  // field 19.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 19; ++i) fields >> field;  // field 19 is the nice value
  return std::stoi(field);
}

}  // namespace velmora::jobs::testing
