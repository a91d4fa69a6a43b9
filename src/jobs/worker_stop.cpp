#include "src/jobs/worker_stop.h"

#include "core/platform/file_names.h"
#include "core/platform/process.h"
#include "src/jobs/messages.h"

namespace velmora::jobs {

std::expected<engine::NamedOutput, std::string> WorkerStop::place(std::uint64_t index,
                                                                  const std::string& path,
                                                                  const engine::PlaceStep& step) {
  std::lock_guard lock(mutex_);
  if (stopped_) return std::unexpected(std::string(kWorkerStopped));
  auto named = step();
  if (named) {
    FileUnderWay& file = under_way_[index];
    file.path = path;
    file.outputs.push_back(*named);
  }
  return named;
}

std::optional<std::uint64_t> WorkerStop::report(std::uint64_t index, const ResultEntry& entry) {
  std::lock_guard lock(mutex_);
  if (stopped_) return std::nullopt;
  under_way_.erase(index);
  return events_.emit(Event{Event::Result{entry}});
}

std::expected<void, std::string> WorkerStop::finish(const Event::Finished& finished) {
  std::lock_guard lock(mutex_);
  if (stopped_) return {};
  finished_ = true;
  return events_.write_finished(finished);
}

void WorkerStop::now() {
  // Held to the end: no output is placed and no result written after this point.
  mutex_.lock();
  if (finished_) platform::exit_now(0);
  stopped_ = true;
  flags_->cancel();
  for (const auto& [index, file] : under_way_) {
    if (file.outputs.size() >= outputs_per_file_) {
      ResultEntry done{file.path, file.outputs.front().output.path, 0, std::nullopt, {}};
      for (const engine::NamedOutput& named : file.outputs) {
        done.size += named.output.size;
        done.outputs.push_back(named.output.path);
      }
      events_.emit(Event{Event::Result{std::move(done)}});
    } else {
      // Only files this job made; one it replaced or found in place is left as it is.
      for (const engine::NamedOutput& named : file.outputs) {
        if (named.created) (void)platform::remove_file(named.output.path);
      }
    }
  }
  (void)events_.write_finished(Event::Finished{std::nullopt, true});
  platform::exit_now(0);
}

}  // namespace velmora::jobs
