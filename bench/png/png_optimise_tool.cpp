// Optimises PNG files with the built-in optimiser, as the benchmark script runs it:
//   png_optimise_tool [-o LEVEL] [-t THREADS] [-j FILES] INPUT OUTPUT [INPUT OUTPUT ...]
// -t is the trial threads of each file; -j how many files run at once (as the worker's pool runs
// them). Prints one line per file, in the order given: input bytes, output bytes and the input path.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log.h"
#include "core/png_optimiser/optimise.h"

int main(int argc, char** argv) {
  unsigned level = 2, threads = 1, files_at_once = 1;
  // VELMORA_PNG_LOG=1 prints the optimiser's records with the milliseconds since start.
  if (std::getenv("VELMORA_PNG_LOG")) {
    static const auto start = std::chrono::steady_clock::now();
    velmora::log::set_max_level(velmora::log::Level::Trace);
    velmora::log::set_sink([](velmora::log::Level, std::string_view target, std::string_view message) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      std::fprintf(stderr, "%6lld %s %.*s\n", static_cast<long long>(ms.count()), std::string(target).c_str(),
                   static_cast<int>(message.size()), message.data());
    });
  }
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
    if (std::strcmp(argv[i], "-o") == 0) level = static_cast<unsigned>(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "-t") == 0) threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "-j") == 0) files_at_once = static_cast<unsigned>(std::atoi(argv[i + 1]));
  }
  const velmora::png::PngOptions options = velmora::png::preset_options(static_cast<uint8_t>(level));
  struct Job {
    const char* input;
    const char* output;
    std::string line;  // the report line, or the error text
    bool failed = false;
  };
  std::vector<Job> jobs;
  for (; i + 1 < argc; i += 2) jobs.push_back({argv[i], argv[i + 1], {}});
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < jobs.size();) {
      Job& job = jobs[k];
      std::ifstream in(job.input, std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto out = velmora::png::optimize_png_bytes(bytes, options, threads);
      if (!out) {
        job.line = std::string(job.input) + ": " + out.error().display_text();
        job.failed = true;
        continue;
      }
      std::ofstream(job.output, std::ios::binary)
          .write(reinterpret_cast<const char*>(out->data()), static_cast<std::streamsize>(out->size()));
      job.line = std::to_string(bytes.size()) + " " + std::to_string(out->size()) + " " + job.input;
    }
  };
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < std::max(files_at_once, 1u); ++t) pool.emplace_back(work);
    work();
  }
  int status = 0;
  for (const Job& job : jobs) {
    std::fprintf(job.failed ? stderr : stdout, "%s\n", job.line.c_str());
    if (job.failed) status = 1;
  }
  return status;
}
