/*
 * Carries finished files from the pool's threads to one thread that syncs, reports and removes.
 * add() copies a file into pending_; run() swaps out whatever has gathered there and passes it to
 * remove_group, which reports the group first and then removes the sources of the files that were
 * reported. Failures on the way become result lines through fail(). No add() may follow finish(),
 * since the thread may have ended by then and nothing would take the file up.
 */
#include "src/jobs/source_removals.h"

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "core/platform/folder_changes.h"
#include "core/platform/mapped_memory.h"
#include "core/platform/os_error.h"

namespace velmora::jobs {
namespace {

// Each folder made durable once: the error text of each whose sync failed.
std::map<std::string, std::string> sync_folders(const std::set<std::string>& folders) {
  std::map<std::string, std::string> failed;
  for (const std::string& folder : folders) {
    if (auto synced = platform::sync_folder_change(folder); !synced)
      failed.emplace(folder, platform::os_error_text(synced.error()));
  }
  return failed;
}

// A removal mostly waits for the disk (one that discards a file's blocks as it goes waits on
// every file): four at a time kept up with a pool of eight on a disk that other work kept busy.
constexpr std::size_t kRemovalThreads = 4;

// Takes auto because Waiting is private to SourceRemovals and cannot be named by a free function.
std::vector<std::string> outputs_of(const auto& file) {
  return std::vector<std::string>(file.outputs.begin(), file.outputs.end());
}

engine::ExportOutcome outcome_of(const auto& file) {
  return engine::ExportOutcome{std::string(file.output), file.size, outputs_of(file)};
}

}  // namespace

// thread_ is the last member declared, so run() starts only when the mutex, the pool and pending_
// exist.
SourceRemovals::SourceRemovals(const Pipeline& pipeline, WorkerStop& stop, RecordedLines& recorded,
                               WorkerFlags& flags, engine::JobOutputs* outputs, bool stop_on_error,
                               bool remove_sources)
    : pipeline_(pipeline),
      stop_(stop),
      recorded_(recorded),
      flags_(flags),
      outputs_(outputs),
      stop_on_error_(stop_on_error),
      remove_sources_(remove_sources),
      records_(platform::mapped_memory_resource()),
      thread_([this] { run(); }) {}

SourceRemovals::~SourceRemovals() {
  finish();
}

void SourceRemovals::add(std::uint64_t index, std::string path, engine::ExportOutcome outcome,
                         std::string folder, bool carried) {
  {
    std::lock_guard lock(mutex_);
    Waiting& file = pending_.emplace_back(Waiting{
        index, std::pmr::string(path, &records_), std::pmr::string(outcome.output, &records_), outcome.size,
        std::pmr::vector<std::pmr::string>(&records_), std::pmr::string(folder, &records_), carried});
    // The vector hands its allocator on to the strings it constructs, so these are stored in
    // records_ too.
    for (const std::string& one : outcome.outputs) file.outputs.emplace_back(one);
  }
  changed_.notify_all();
}

void SourceRemovals::finish() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  // The destructor calls this again after an explicit finish(); the thread is then no longer
  // joinable and the call does nothing more.
  if (thread_.joinable()) thread_.join();
}

void SourceRemovals::run() {
  engine::ScopedJobOutputs scoped(outputs_);
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !pending_.empty() || closing_; });
    // Files still pending when closing_ is set are handled first; only an empty list ends the
    // thread.
    if (pending_.empty()) return;
    // Every file that landed while the last group was under way goes in this one.
    std::pmr::vector<Waiting> group(&records_);
    // Swapping needs equal allocators, which is why the group is built on records_ like pending_.
    // It leaves pending_ empty for add() while the lock is off.
    group.swap(pending_);
    lock.unlock();
    remove_group(group);
    // Frees the files' strings before the lock is taken again, so that add() does not wait for it.
    group.clear();
    lock.lock();
  }
}

// Writes an entry with an error and no output. For a removal that failed it is the file's second
// line, after the one that named its output.
void SourceRemovals::fail(const Waiting& file, std::string error) {
  if (stop_on_error_) flags_.set_cancelled();
  (void)stop_.report(file.index, ResultEntry{std::string(file.path), std::nullopt, 0, std::move(error), {}});
}

std::pmr::vector<SourceRemovals::Reported> SourceRemovals::report_group(
    const std::pmr::vector<Waiting>& group) {
  // The outputs' names are durable before any source goes.
  std::set<std::string> output_folders;
  // The set makes files that share a folder share its sync: forty files in one folder need one.
  for (const Waiting& file : group) output_folders.emplace(file.folder);
  const auto unsynced_outputs = sync_folders(output_folders);

  std::pmr::vector<Reported> reported(&records_);
  for (const Waiting& file : group) {
    if (auto failed = unsynced_outputs.find(std::string(file.folder)); failed != unsynced_outputs.end()) {
      fail(file, failed->second);
      // The file never enters `reported`, so its source is not touched.
      continue;
    }
    if (auto line =
            stop_.report(file.index, ResultEntry{std::string(file.path), std::string(file.output), file.size,
                                                 std::nullopt, outputs_of(file), file.carried})) {
      // Points into `group`, which run() must keep unchanged until remove_group returns. A file
      // for which report() gives no line is left out and keeps its source.
      reported.push_back(Reported{&file, *line});
    }
  }
  return reported;
}

void SourceRemovals::remove_group(const std::pmr::vector<Waiting>& group) {
  const std::pmr::vector<Reported> reported = report_group(group);
  if (!remove_sources_) return;

  // removals[i] belongs to reported[i]; each index is claimed by one thread, so the entries are
  // written without a lock.
  std::pmr::vector<Removal> removals(reported.size(), &records_);
  remove_sources(reported, removals);
  std::set<std::string> source_folders;
  for (std::size_t i = 0; i < reported.size(); ++i) {
    if (removals[i].tried && !removals[i].error)
      source_folders.insert(engine::folder_of(std::string(reported[i].file->path)));
  }
  const auto unsynced_sources = sync_folders(source_folders);
  for (std::size_t i = 0; i < reported.size(); ++i) {
    // A source whose line was not recorded is kept without counting as a failure.
    if (!removals[i].tried) continue;
    const Waiting& file = *reported[i].file;
    if (!removals[i].error) {
      auto failed = unsynced_sources.find(engine::folder_of(std::string(file.path)));
      if (failed == unsynced_sources.end()) continue;
      // The source went but its folder's sync failed, so the file is reported as failed all the
      // same.
      removals[i].error = engine::source_not_removed(pipeline_, outcome_of(file), failed->second);
    }
    fail(file, std::move(*removals[i].error));
  }
}

void SourceRemovals::remove_sources(const std::pmr::vector<Reported>& reported,
                                    std::pmr::vector<Removal>& removals) {
  std::atomic<std::size_t> next{0};
  auto remove = [&] {
    engine::ScopedJobOutputs scoped(outputs_);
    for (std::size_t i; (i = next.fetch_add(1)) < reported.size();) {
      // A source goes only once the line naming its outputs is on record; a host that has gone
      // keeps the rest.
      if (!recorded_.wait_for(reported[i].line)) {
        // Moves the counter past the end so that the other threads claim nothing further; indexes
        // they already hold are still finished.
        next.store(reported.size());
        return;
      }
      removals[i].tried = true;
      const Waiting& file = *reported[i].file;
      if (auto removed = engine::remove_exported_source(std::string(file.path), pipeline_, outcome_of(file));
          !removed) {
        removals[i].error = std::move(removed.error());
      }
    }
  };
  std::vector<std::thread> helpers;
  try {
    // Counts from 1 because the calling thread works too: ten files get three helpers, one file
    // gets none.
    for (std::size_t t = 1; t < kRemovalThreads && t < reported.size(); ++t) helpers.emplace_back(remove);
  } catch (const std::system_error&) {
    // Fewer threads only take longer.
  }
  remove();
  // The helpers use next, removals and reported by reference, so they must end before this
  // returns.
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace velmora::jobs
