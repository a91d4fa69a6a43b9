#include "src/app/history_upkeep.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include "core/platform/thread_name.h"
#include "src/storage/job_summaries.h"

namespace velmora::app {
namespace {

using std::chrono::milliseconds;
using Sealed = storage::SummarySealer::Sealed;

// One write transaction seals for about this long.
constexpr milliseconds kBatch{40};
// After a failure (a full file) sealing is tried again this much later, and after meeting
// another process's writer this much.
constexpr milliseconds kAfterFailure{30000};
constexpr milliseconds kAfterBusy{1000};
constexpr milliseconds kShortestPause{5};

// Seals until nothing is left; the time to wait before trying again when it could not.
std::optional<milliseconds> seal_all(storage::Storage& storage, std::optional<storage::SummarySealer>& sealer,
                                     std::minstd_rand& random) {
  std::uniform_real_distribution<double> jitter(0.5, 1.5);
  for (;;) {
    if (!sealer) {
      auto opened = storage::SummarySealer::open(storage);
      if (!opened) return kAfterFailure;
      sealer.emplace(std::move(*opened));
    }
    auto start = std::chrono::steady_clock::now();
    auto sealed = sealer->seal(kBatch);
    if (!sealed) return kAfterFailure;
    if (*sealed == Sealed::kBusy) return kAfterBusy;
    if (*sealed == Sealed::kNothingLeft) return std::nullopt;
    // Another process waiting for the write lock polls for it at steps of up to 100 ms: the lock
    // is free about a quarter of the time, for a varying while, so that no poll keeps meeting it
    // held. Writers of this process take turns with it at the write gate instead.
    auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    auto pause = std::chrono::duration_cast<milliseconds>(took * jitter(random) / 3);
    std::this_thread::sleep_for(std::max(pause, kShortestPause));
  }
}

void upkeep(const std::shared_ptr<storage::Storage>& storage) {
  platform::name_this_thread("history-upkeep");
  std::minstd_rand random(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::optional<storage::SummarySealer> sealer;
  std::optional<milliseconds> retry;
  for (;;) {
    // Asleep until a job ends, a change is noted or a reader meets jobs to seal; a failed
    // attempt is repeated later even without one.
    storage->summary_notice.wait(retry);
    retry = seal_all(*storage, sealer, random);
  }
}

}  // namespace

void start_history_upkeep(std::shared_ptr<storage::Storage> storage) {
  try {
    std::thread(upkeep, std::move(storage)).detach();
  } catch (...) {
    // Without it the history is read from its rows, as before any block was sealed.
  }
}

}  // namespace velmora::app
