// jobs_bench [--rounds=R] [--threads=1,2,4,8] [--export=plain|engine|both] [--request=N]
//            [count [width height]]
//
// Makes `count` camera-size JPEGs (default 200 of 4000 × 3000) and resizes them to 1920 px JPEGs,
// through a worker job and through the same export called in-process on a pool of the same size,
// at each thread count (default 1, 2, 4 and all cores). Each round runs every configuration once,
// in-process and worker paired, so that load from elsewhere hits both alike; the table shows
// medians over the rounds: wall time, images/s, the worker's speed-up over its one-thread run,
// CPU time and minor page faults per image, and worker over in-process at the same thread count.
//
// Exports: "plain" is render + JPEG encode + a plain file write; "engine" is the engine's whole
// process_image_file (format resolution, temporary file, fsync, placement by link).
// --request=N prints the worker request line for N threads and exits (for perf and time -v on
// jobs_bench_worker --velmora-worker [--engine-export]).

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/jobs/bench_export.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/export.h"
#include "core/engine/pixel_memory.h"
#include "core/engine/render.h"
#include "core/engine/test_images.h"
#include "core/model/event.h"
#include "core/model/request.h"
#include "core/platform/cpu.h"
#include "core/platform/process.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

struct Options {
  int rounds = 3;
  std::vector<std::uint64_t> threads;
  std::vector<std::string> exports = {"plain", "engine"};
  std::uint64_t request_threads = 0;
  std::size_t count = 200;
  std::uint32_t width = 4000;
  std::uint32_t height = 3000;
};

// One measured run: wall seconds, CPU seconds (user + system) and minor page faults.
struct Sample {
  double seconds = 0;
  double cpu = 0;
  double faults = 0;
};

struct Usage {
  double cpu;
  double faults;
};

Usage usage_of(int who) {
  rusage u{};
  getrusage(who, &u);
  auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return Usage{secs(u.ru_utime) + secs(u.ru_stime), static_cast<double>(u.ru_minflt)};
}

Pipeline resize_pipeline(const std::string& output, std::uint64_t threads) {
  Pipeline p;
  p.format = "jpeg";
  p.convert = true;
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

using Export =
    std::function<std::expected<jobs::FileExport, std::string>(const std::string&, const Pipeline&)>;

Export export_of(const std::string& kind) {
  if (kind == "engine") return engine::process_image_file;
  return bench::bench_export;
}

// One worker job over `paths`; every file must succeed.
Sample worker_job(const std::vector<std::string>& paths, const std::string& output, std::uint64_t threads,
                  const std::string& kind) {
  const Usage before = usage_of(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  std::vector<std::string> args = {"--velmora-worker"};
  if (kind == "engine") args.push_back("--engine-export");
  auto child = platform::spawn_process({VELMORA_BENCH_WORKER, args, {}});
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
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const Usage after = usage_of(RUSAGE_CHILDREN);
  return Sample{seconds, after.cpu - before.cpu, after.faults - before.faults};
}

// The same export called in this process on `threads` threads taking paths in turn.
Sample in_process_job(const std::vector<std::string>& paths, const std::string& output, std::uint64_t threads,
                      const std::string& kind) {
  const Export run = export_of(kind);
  const Pipeline pipeline = resize_pipeline(output, threads);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const Usage before = usage_of(RUSAGE_SELF);
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (std::uint64_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      // As the worker's pool threads do.
      engine::ScopedPixelCache cache(engine::decode_budget(0, threads));
      for (std::size_t i; (i = next.fetch_add(1)) < paths.size();) {
        if (!run(paths[i], pipeline)) failed = true;
      }
    });
  }
  for (auto& t : pool) t.join();
  if (failed) throw std::runtime_error("in-process export failed");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const Usage after = usage_of(RUSAGE_SELF);
  return Sample{seconds, after.cpu - before.cpu, after.faults - before.faults};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Sample median_of(const std::vector<Sample>& samples) {
  std::vector<double> s, c, f;
  for (const Sample& x : samples) {
    s.push_back(x.seconds);
    c.push_back(x.cpu);
    f.push_back(x.faults);
  }
  return Sample{median(s), median(c), median(f)};
}

std::vector<std::uint64_t> parse_list(const char* text) {
  std::vector<std::uint64_t> out;
  for (const char* p = text; *p;) {
    char* end = nullptr;
    out.push_back(std::strtoull(p, &end, 10));
    p = *end == ',' ? end + 1 : end;
    if (end == p && *p) break;
  }
  return out;
}

Options parse_options(int argc, char** argv) {
  Options o;
  std::vector<const char*> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--rounds=")) {
      o.rounds = std::max(1, std::atoi(argv[i] + 9));
    } else if (a.starts_with("--threads=")) {
      o.threads = parse_list(argv[i] + 10);
    } else if (a.starts_with("--export=")) {
      const std::string kind(a.substr(9));
      o.exports =
          kind == "both" ? std::vector<std::string>{"plain", "engine"} : std::vector<std::string>{kind};
    } else if (a.starts_with("--request=")) {
      o.request_threads = std::strtoull(argv[i] + 10, nullptr, 10);
    } else {
      positional.push_back(argv[i]);
    }
  }
  if (positional.size() > 0) o.count = std::stoul(positional[0]);
  if (positional.size() > 2) {
    o.width = std::stoul(positional[1]);
    o.height = std::stoul(positional[2]);
  }
  if (o.threads.empty()) {
    o.threads = {1, 2, 4};
    const std::uint32_t cores = platform::logical_processor_count();
    if (cores > 4) o.threads.push_back(cores);
  }
  return o;
}

// Distinct images: the pattern shifted per file, so no two encode alike. Made once and kept.
std::vector<std::string> make_corpus(const std::string& folder, const Options& o) {
  std::filesystem::create_directories(folder);
  std::vector<std::string> paths;
  std::optional<engine::DecodedImage> base;
  for (std::size_t i = 0; i < o.count; ++i) {
    std::string path = folder + "/photo-" + std::to_string(i) + ".jpg";
    paths.push_back(path);
    if (std::filesystem::exists(path)) continue;
    if (!base) base = engine::testing::pattern_image(o.width, o.height, engine::PixelLayout::Rgb8);
    engine::DecodedImage image = *base;
    for (std::size_t k = i * 7919 % 1000; k < image.pixels.size(); k += 4099) image.pixels.data()[k] ^= 0x55;
    auto bytes = engine::encode_image(image, engine::OutputCodec::Jpeg, 92);
    if (!bytes) throw std::runtime_error(bytes.error());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }
  return paths;
}

}  // namespace

int main(int argc, char** argv) try {
  platform::ignore_write_signals();
  const Options o = parse_options(argc, argv);
  const std::string root = (std::filesystem::temp_directory_path() / "velmora-jobs-bench").string();
  const std::string corpus = root + "/corpus-" + std::to_string(o.width) + "x" + std::to_string(o.height);
  const std::vector<std::string> paths = make_corpus(corpus, o);
  const std::string out = root + "/out";

  if (o.request_threads) {
    std::filesystem::create_directories(out);
    std::string request;
    write_worker_request(request, Request{paths, resize_pipeline(out, o.request_threads)});
    std::printf("%s\n", request.c_str());
    return 0;
  }

  auto fresh_out = [&] {
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
  };
  // Reads every file once, so that the first configuration does not pay for the page cache.
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> sink(1 << 20);
    while (in.read(sink.data(), sink.size())) {
    }
  }

  std::printf("%zu images %ux%u -> 1920 px JPEG, median of %d paired rounds\n", o.count, o.width, o.height,
              o.rounds);
  for (const std::string& kind : o.exports) {
    std::map<std::uint64_t, std::vector<Sample>> inproc, worker;
    for (int round = 0; round < o.rounds; ++round) {
      for (std::uint64_t threads : o.threads) {
        fresh_out();
        inproc[threads].push_back(in_process_job(paths, out, threads, kind));
        fresh_out();
        worker[threads].push_back(worker_job(paths, out, threads, kind));
      }
    }
    const double n = static_cast<double>(o.count);
    std::printf("\nexport %s\n", kind.c_str());
    std::printf("%7s | %-34s | %-41s | %s\n", "", "in-process", "worker", "worker/in-process");
    std::printf("%7s | %8s %8s %8s %7s | %8s %8s %6s %8s %7s | %s\n", "threads", "img/s", "ms/img", "cpu ms",
                "flt/img", "img/s", "ms/img", "speed", "cpu ms", "flt/img", "per image");
    const double one = median_of(worker[o.threads.front()]).seconds * o.threads.front();
    for (std::uint64_t threads : o.threads) {
      const Sample a = median_of(inproc[threads]);
      const Sample b = median_of(worker[threads]);
      std::printf("%7llu | %8.2f %8.1f %8.1f %7.0f | %8.2f %8.1f %6.2f %8.1f %7.0f | %.3f\n",
                  static_cast<unsigned long long>(threads), n / a.seconds, 1000 * a.seconds / n,
                  1000 * a.cpu / n, a.faults / n, n / b.seconds, 1000 * b.seconds / n, one / b.seconds,
                  1000 * b.cpu / n, b.faults / n, b.seconds / a.seconds);
    }
  }
  std::filesystem::remove_all(out);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "%s\n", e.what());
  return 1;
}
