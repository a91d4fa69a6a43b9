// jobs_bench [count] [width height]: makes `count` camera-size JPEGs (default 200 of 4000 × 3000),
// resizes them to 1920 px through a worker job at 1, 2, 4 and all cores, and through the same
// export called in-process on one thread. Prints images/s, speed-up and per-image times.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/jobs/bench_export.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/test_images.h"
#include "core/model/event.h"
#include "core/model/request.h"
#include "src/platform/cpu.h"
#include "src/platform/process.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

Pipeline resize_pipeline(const std::string& output, std::uint64_t threads) {
  Pipeline p;
  p.format = "jpeg";
  p.quality = 85;
  p.maxWidth = 1920;
  p.maxHeight = 1920;
  p.resize = true;
  p.output = output;
  p.workers = threads;
  RuntimeOptions& r = p.runtime.emplace();
  r.cpuThreads = threads;
  return p;
}

// Seconds for one worker job over `paths`; every file must succeed.
double worker_job(const std::vector<std::string>& paths, const std::string& output, std::uint64_t threads) {
  auto start = Clock::now();
  auto child = platform::spawn_process({VELMORA_BENCH_WORKER, {"--velmora-worker"}, {}});
  if (!child) throw std::runtime_error(child.error());
  platform::UniqueFd input = child->take_stdin();
  std::string request;
  write_worker_request(request, Request{paths, resize_pipeline(output, threads)});
  request.push_back('\n');
  if (!platform::write_all(input.get(), request)) throw std::runtime_error("request not written");
  platform::LineReader reader(child->take_stdout());
  std::string line;
  std::size_t done = 0;
  while (*reader.read_line(line)) {
    auto event = read_worker_event(line);
    if (!event) throw std::runtime_error(event.error());
    if (auto* result = std::get_if<Event::Result>(&event->value)) {
      if (result->entry.error) throw std::runtime_error(*result->entry.error);
      if (result->entry.output) ++done;
    }
  }
  if (*child->wait() != 0 || done != paths.size()) throw std::runtime_error("worker job failed");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignore_sigpipe();
  const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 200;
  const std::uint32_t width = argc > 3 ? std::stoul(argv[2]) : 4000;
  const std::uint32_t height = argc > 3 ? std::stoul(argv[3]) : 3000;
  const std::string root = (std::filesystem::temp_directory_path() / "velmora-jobs-bench").string();
  const std::string corpus = root + "/corpus-" + std::to_string(width) + "x" + std::to_string(height);
  std::filesystem::create_directories(corpus);

  // Distinct images: the pattern shifted per file, so no two encode alike.
  std::vector<std::string> paths;
  const auto base = engine::testing::pattern_image(width, height, engine::PixelLayout::Rgb8);
  for (std::size_t i = 0; i < count; ++i) {
    std::string path = corpus + "/photo-" + std::to_string(i) + ".jpg";
    paths.push_back(path);
    if (std::filesystem::exists(path)) continue;
    engine::DecodedImage image = base;
    for (std::size_t k = i * 7919 % 1000; k < image.pixels.size(); k += 4099) image.pixels.data()[k] ^= 0x55;
    auto bytes = engine::encode_image(image, engine::OutputCodec::Jpeg, 92);
    if (!bytes) return std::fprintf(stderr, "%s\n", bytes.error().c_str()), 1;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }

  const std::string out = root + "/out";
  auto fresh_out = [&] {
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
  };

  fresh_out();
  auto start = Clock::now();
  for (const auto& path : paths) {
    auto done = bench::bench_export(path, resize_pipeline(out, 1));
    if (!done) return std::fprintf(stderr, "%s\n", done.error().c_str()), 1;
  }
  const double in_process = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%zu images %ux%u -> 1920 px JPEG\n", count, width, height);
  std::printf("in-process, 1 thread: %.1f ms/image\n", 1000 * in_process / count);

  const std::uint32_t cores = platform::logical_processor_count();
  std::vector<std::uint64_t> counts = {1, 2, 4};
  if (cores > 4) counts.push_back(cores);
  double one = 0;
  std::printf("%8s %10s %10s %9s %14s\n", "threads", "seconds", "images/s", "speed-up", "ms/image");
  for (std::uint64_t threads : counts) {
    fresh_out();
    double seconds = worker_job(paths, out, threads);
    if (threads == 1) one = seconds;
    std::printf("%8llu %10.2f %10.2f %9.2f %14.1f\n", static_cast<unsigned long long>(threads), seconds,
                count / seconds, one / seconds, 1000 * seconds / count);
  }
  std::printf("worker at 1 thread vs in-process: %.3f x per image\n", one / in_process);
  std::filesystem::remove_all(out);
  return 0;
}
