// velmora-worker-test: worker mode of a test build. A source that exists goes to the image engine;
// for one that does not, a scripted engine acts by the file name:
// "fail*" fails with "boom: <name>", "slow*" takes 300 ms (its output ends with the most "slow*"
// files under way at once so far), "crash*" ends the process abnormally; any other file is
// "exported" by writing <output>/<filename or stem>.out through a temporary file.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include "src/jobs/worker.h"

namespace {

using velmora::Pipeline;
using velmora::jobs::FileExport;

std::expected<FileExport, std::string> scripted_export(const std::string& path, const Pipeline& pipeline) {
  namespace fs = std::filesystem;
  if (fs::exists(path)) return velmora::engine::process_image_file(path, pipeline);
  const std::string name = fs::path(path).filename().string();
  if (name.starts_with("crash")) ::raise(SIGKILL);
  if (name.starts_with("fail")) return std::unexpected("boom: " + name);
  std::string under_way;
  if (name.starts_with("slow")) {
    static std::atomic<int> now{0}, most{0};
    const int with_this = ++now;
    for (int seen = most.load(); seen < with_this && !most.compare_exchange_weak(seen, with_this);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    under_way = "most under way " + std::to_string(most.load()) + "\n";
    --now;
  }
  const std::string base = pipeline.filename.empty() ? fs::path(path).stem().string() : pipeline.filename;
  std::string out = pipeline.output + "/" + base + ".out";
  std::string tmp = out + ".tmp";
  std::ofstream(tmp, std::ios::binary) << "output of " << name << "\n" << under_way;
  std::error_code ec;
  fs::rename(tmp, out, ec);
  if (ec) return std::unexpected(ec.message());
  return FileExport{out, fs::file_size(out), {out}};
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == velmora::jobs::kWorkerFlag) {
      velmora::jobs::WorkerIo io = velmora::jobs::process_worker_io();
      io.process = scripted_export;
      velmora::jobs::run_worker_mode(std::move(io));
    }
  }
  return 2;
}
