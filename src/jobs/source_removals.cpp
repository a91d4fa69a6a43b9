#include "src/jobs/source_removals.h"

#include <map>
#include <optional>
#include <set>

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

}  // namespace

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
  if (thread_.joinable()) thread_.join();
}

void SourceRemovals::run() {
  engine::ScopedJobOutputs scoped(outputs_);
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !pending_.empty() || closing_; });
    if (pending_.empty()) return;
    // Every file that landed while the last group was under way goes in this one.
    std::pmr::vector<Waiting> waiting(&records_);
    waiting.swap(pending_);
    lock.unlock();
    std::vector<File> group;
    group.reserve(waiting.size());
    for (const Waiting& file : waiting) {
      engine::ExportOutcome outcome{std::string(file.output), file.size, {}};
      for (const auto& one : file.outputs) outcome.outputs.emplace_back(one);
      group.push_back(File{file.index, std::string(file.path), std::move(outcome), std::string(file.folder),
                           file.carried});
    }
    waiting.clear();
    remove_group(group);
    lock.lock();
  }
}

void SourceRemovals::fail(const File& file, std::string error) {
  if (stop_on_error_) flags_.set_cancelled();
  (void)stop_.report(file.index, ResultEntry{file.path, std::nullopt, 0, std::move(error), {}});
}

void SourceRemovals::remove_group(std::vector<File>& group) {
  // The outputs' names are durable before any source goes.
  std::set<std::string> output_folders;
  for (const File& file : group) output_folders.insert(file.folder);
  const auto unsynced_outputs = sync_folders(output_folders);

  std::vector<std::pair<const File*, std::uint64_t>> reported;  // with its line's number
  for (const File& file : group) {
    if (auto failed = unsynced_outputs.find(file.folder); failed != unsynced_outputs.end()) {
      fail(file, failed->second);
      continue;
    }
    const ResultEntry done{file.path,    file.outcome.output,  file.outcome.size,
                           std::nullopt, file.outcome.outputs, file.carried};
    if (auto line = stop_.report(file.index, done)) reported.emplace_back(&file, *line);
  }
  if (!remove_sources_) return;

  // A source goes only once the line naming its outputs is on record; a host that has gone
  // keeps the rest.
  std::vector<std::optional<std::string>> errors;
  std::set<std::string> source_folders;
  for (const auto& [file, line] : reported) {
    if (!recorded_.wait_for(line)) break;
    if (auto removed = engine::remove_exported_source(file->path, pipeline_, file->outcome); !removed) {
      errors.emplace_back(std::move(removed.error()));
    } else {
      errors.emplace_back();
      source_folders.insert(engine::folder_of(file->path));
    }
  }
  const auto unsynced_sources = sync_folders(source_folders);
  for (std::size_t i = 0; i < errors.size(); ++i) {
    const File& file = *reported[i].first;
    if (!errors[i]) {
      auto failed = unsynced_sources.find(engine::folder_of(file.path));
      if (failed == unsynced_sources.end()) continue;
      errors[i] = engine::source_not_removed(pipeline_, file.outcome, failed->second);
    }
    fail(file, std::move(*errors[i]));
  }
}

}  // namespace velmora::jobs
