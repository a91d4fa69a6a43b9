// An older history of 100,000 jobs of 10 files (the layout before summaries, older_history.h)
// opened as the window opens it, with recovery and then the upkeep of its summaries, while the
// page asks for the first dashboard page every 5 s from the opening on (a call still under way
// at the next tick delays that one until it returns). Prints when each call started, how long
// it took and whether its answer equals the answer of the statement over every row (taken once,
// on a copy, before the run), then when the first answer within 50 ms came.
//
//   sealing_bench [SECONDS]   (how long the page keeps asking; default 40)
//
// The copy it opens is $VELMORA_BENCH_SEALING (default /tmp/velmora-sealing-bench.sqlite3).
// Exit code 1 when an answer differed from the statement's, 2 when no answer within 50 ms came
// in the first 30 s.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "bench/storage/older_history.h"
#include "core/json/parse.h"
#include "core/json/value.h"
#include "src/app/history_upkeep.h"
#include "src/storage/dashboard.h"
#include "src/storage/storage.h"

namespace velmora::storage {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int kJobs = 100'000;

std::expected<json::Value, std::string> first_page(Storage& storage) {
  return query_history_dashboard(storage, "", 0, "", "", 0, 25);
}

// The page without its duration total, and that total: summed by groups it may round apart
// from the sum in page order in the last digits.
std::pair<std::string, double> split_duration(json::Value page) {
  json::Value* duration = page.as_object().find("stats")->as_object().find("duration");
  double total = duration->as_f64();
  *duration = json::Value(0.0);
  return {json::to_text(page), total};
}

bool same(const std::pair<std::string, double>& a, const std::pair<std::string, double>& b) {
  return a.first == b.first && std::fabs(a.second - b.second) <= 1e-9 * std::fabs(b.second);
}

int run(double seconds) {
  ensure_older_history(kJobs);
  const char* env = std::getenv("VELMORA_BENCH_SEALING");
  std::string path = env != nullptr ? env : "/tmp/velmora-sealing-bench.sqlite3";
  std::string reference_path = path + "-reference";
  std::pair<std::string, double> expected;
  {
    copy_database(older_path(kJobs), reference_path);
    auto reference = open_storage(reference_path, false);
    if (!reference) return std::fprintf(stderr, "%s\n", reference.error().c_str()), 1;
    auto page = query_history_dashboard_by_scan(**reference, "", 0, "", "", 0, 25);
    if (!page) return std::fprintf(stderr, "%s\n", page.error().c_str()), 1;
    expected = split_duration(*page);
  }
  remove_database(reference_path);
  copy_database(older_path(kJobs), path);

  const auto opened_at = Clock::now();
  auto storage = open_storage(path, true);
  if (!storage) return std::fprintf(stderr, "%s\n", storage.error().c_str()), 1;
  std::printf("opened in %.2f s\n", Seconds(Clock::now() - opened_at).count());
  app::start_history_upkeep(*storage);

  int differing = 0;
  double first_fast = -1;
  for (int tick = 0;; ++tick) {
    auto due = opened_at + std::chrono::milliseconds(5000 * tick);
    if (Seconds(due - opened_at).count() > seconds) break;
    std::this_thread::sleep_until(due);
    auto start = Clock::now();
    auto page = first_page(**storage);
    auto took = Seconds(Clock::now() - start).count();
    bool equal = page && same(split_duration(*page), expected);
    differing += equal ? 0 : 1;
    double at = Seconds(start - opened_at).count();
    if (first_fast < 0 && took <= 0.050) first_fast = at;
    std::printf("call at %5.1f s: %8.1f ms, %s\n", at, took * 1000,
                equal  ? "the statement's answer"
                : page ? "DIFFERS"
                       : page.error().c_str());
    std::fflush(stdout);
  }
  std::printf("first answer within 50 ms: %s\n",
              first_fast < 0 ? "none" : (std::to_string(first_fast) + " s after the opening").c_str());
  if (differing != 0) return 1;
  return first_fast >= 0 && first_fast <= 30 ? 0 : 2;
}

}  // namespace
}  // namespace velmora::storage

int main(int argc, char** argv) {
  return velmora::storage::run(argc > 1 ? std::atof(argv[1]) : 40);
}
