#include "src/jobs/worker_stop.h"

#include "core/platform/file_names.h"
#include "core/platform/process.h"
#include "src/jobs/messages.h"

namespace velmora::jobs {
namespace {

// Only files this job made; one it replaced or found in place is left as it is.
void remove_created(const auto& outputs) {
  for (const auto& placed : outputs) {
    if (placed.created) (void)platform::remove_file(std::string(placed.path));
  }
}

}  // namespace

std::expected<engine::NamedOutput, std::string> WorkerStop::place(std::uint64_t index,
                                                                  const std::string& path,
                                                                  const engine::PlaceStep& step) {
  std::lock_guard lock(mutex_);
  if (stopped_) return std::unexpected(std::string(kWorkerStopped));
  auto named = step();
  if (named) {
    auto file = under_way_.find(index);
    if (file == under_way_.end()) {
      file = under_way_
                 .emplace(index,
                          FileUnderWay{std::pmr::string(path, &files_), std::pmr::vector<Placed>(&files_)})
                 .first;
    }
    file->second.outputs.push_back(
        Placed{std::pmr::string(named->output.path, &files_), named->output.size, named->created});
  }
  return named;
}

std::optional<std::uint64_t> WorkerStop::report(std::uint64_t index, const ResultEntry& entry) {
  std::lock_guard lock(mutex_);
  if (stopped_) return std::nullopt;
  const std::optional<std::uint64_t> line = events_.emit(Event{Event::Result{entry}});
  auto file = under_way_.find(index);
  if (file == under_way_.end()) {
    if (!line && records_) host_gone_locked();
    return line;
  }
  // A host that cannot read the line (it ended) cannot record the file, which then runs again:
  // the outputs this job made for it would stay beside the next ones.
  if (!line) {
    remove_created(file->second.outputs);
    under_way_.erase(file);
    if (records_) host_gone_locked();
    return line;
  }
  if (records_) {
    unheard_.emplace(*line, std::move(file->second));
    forget_recorded_locked();
  }
  under_way_.erase(file);
  return line;
}

std::expected<void, std::string> WorkerStop::finish(const Event::Finished& finished) {
  // Every line is on record before the last one: a host killed after this line has nothing
  // left to record, and one killed before it leaves no output without its row.
  if (records_ && !records_->wait_for(events_.lines_written())) host_gone();
  std::lock_guard lock(mutex_);
  if (stopped_) return {};
  finished_ = true;
  return events_.write_finished(finished);
}

void WorkerStop::forget_recorded_locked() {
  const std::uint64_t recorded = records_->count();
  unheard_.erase(unheard_.begin(), unheard_.upper_bound(recorded));
}

void WorkerStop::host_gone() {
  mutex_.lock();
  host_gone_locked();
}

void WorkerStop::host_gone_locked() {
  // Held to the end: no output is placed and no result written after this point.
  if (finished_) platform::exit_now(0);
  stopped_ = true;
  flags_->cancel();
  for (const auto& [index, file] : under_way_) remove_created(file.outputs);
  if (records_) {
    // The words end with the input: what is recorded now is all the host ever recorded.
    forget_recorded_locked();
    for (const auto& [line, file] : unheard_) {
      const bool kept = on_record_ && !file.outputs.empty() &&
                        on_record_(std::string(file.path), std::string(file.outputs.front().path));
      if (!kept) remove_created(file.outputs);
    }
  }
  (void)events_.write_finished(Event::Finished{std::nullopt, true});
  // Last, so that a file under way has as little time as can be to make another.
  if (before_exit_) before_exit_();
  platform::exit_now(0);
}

void WorkerStop::now() {
  // Held to the end: no output is placed and no result written after this point.
  mutex_.lock();
  if (finished_) platform::exit_now(0);
  stopped_ = true;
  flags_->cancel();
  for (const auto& [index, file] : under_way_) {
    if (file.outputs.size() >= outputs_per_file_) {
      ResultEntry done{std::string(file.path), std::string(file.outputs.front().path), 0, std::nullopt, {}};
      for (const Placed& placed : file.outputs) {
        done.size += placed.size;
        done.outputs.emplace_back(placed.path);
      }
      events_.emit(Event{Event::Result{std::move(done)}});
    } else {
      remove_created(file.outputs);
    }
  }
  (void)events_.write_finished(Event::Finished{std::nullopt, true});
  platform::exit_now(0);
}

}  // namespace velmora::jobs
