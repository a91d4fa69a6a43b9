#include "src/app/history_upkeep.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "src/storage/job_summaries.h"

namespace velmora::app {
namespace {

using std::chrono::milliseconds;

// New jobs join the blocks this long after they end, at the latest.
constexpr milliseconds kIdle{3000};
// After a failure (a busy or full file) sealing is tried again this much later.
constexpr milliseconds kAfterFailure{30000};
constexpr milliseconds kShortestPause{5};

void upkeep(const std::shared_ptr<storage::Storage>& storage) {
  for (;;) {
    auto start = std::chrono::steady_clock::now();
    auto more = storage::seal_job_summaries(*storage);
    auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    std::this_thread::sleep_for(!more ? kAfterFailure : *more ? std::max(took, kShortestPause) : kIdle);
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
