#include "src/jobs/file_task.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "core/engine/export.h"
#include "core/engine/messages.h"
#include "core/platform/file_status.h"
#include "src/jobs/file_tokens.h"
#include "src/jobs/preserved_folders.h"

namespace velmora::jobs {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPausePoll = std::chrono::milliseconds(100);
constexpr auto kIdleSlice = std::chrono::milliseconds(25);

ResultEntry start_entry(const std::string& path) {
  return ResultEntry{path, std::nullopt, 0, std::nullopt, {}};
}

ResultEntry failure_entry(const std::string& path, std::string error) {
  return ResultEntry{path, std::nullopt, 0, std::move(error), {}};
}

void emit_entry(const WorkerJob& job, ResultEntry entry) {
  job.events->emit(Event{Event::Result{std::move(entry)}});
}

// A file's last result: the line's number, nothing when it was not written.
std::optional<std::uint64_t> report_entry(const WorkerJob& job, std::uint64_t index,
                                          const ResultEntry& entry) {
  if (job.stop != nullptr) return job.stop->report(index, entry);
  return job.events->emit(Event{Event::Result{entry}});
}

ResultEntry done_entry(const std::string& path, FileExport outcome) {
  return ResultEntry{path, std::move(outcome.output), outcome.size, std::nullopt, std::move(outcome.outputs)};
}

// An exception from the engine fails the file instead of the process.
std::expected<FileExport, std::string> export_once(const WorkerJob& job, const std::string& path,
                                                   const Pipeline& copy) {
  try {
    return job.process(path, copy);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string());
  }
}

// Whether no file has the name `path` any more.
bool source_gone(const std::string& path) {
  const auto status = platform::link_status(path);
  return !status && status.error() == ENOENT;
}

// The output folder of this file's copy, or kUnsafeRelativePath.
std::expected<std::string, std::string> output_folder(const WorkerJob& job, const std::string& path) {
  const std::string& output = job.pipeline->output;
  if (!job.preserveFolders) return output;
  std::optional<std::string> root;
  if (!job.inputRoot.empty()) {
    root = job.inputRoot;
  } else {
    root = engine::common_parent_dir(*job.paths);
  }
  if (!root) return output;
  return preserved_output_folder(output, *root, path);
}

// Sleeps in slices until `wait` has passed since `from` or the job is cancelled.
void idle_for_cpu_limit(const WorkerJob& job, Clock::time_point started) {
  if (job.cpuLimit > 99 || job.cpuLimit == 0) return;
  double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  double wait = elapsed * ((100.0 - job.cpuLimit) / job.cpuLimit);
  auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
  while (Clock::now() < deadline && !job.flags->is_cancelled()) std::this_thread::sleep_for(kIdleSlice);
}

}  // namespace

void process_file_task(const WorkerJob& job, std::uint64_t index, const std::string& path) {
  WorkerFlags& flags = *job.flags;
  while (flags.is_paused() && !flags.is_cancelled()) std::this_thread::sleep_for(kPausePoll);
  if (flags.is_cancelled()) return;

  emit_entry(job, start_entry(path));
  const Clock::time_point started = Clock::now();

  // The file system would act on the part before the NUL: another file.
  if (path.find('\0') != std::string::npos) {
    report_entry(job, index, failure_entry(path, std::string(engine::kPathHoldsNul)));
    return;
  }
  Pipeline copy = *job.pipeline;
  copy.workers = job.threads;
  copy.filename = expand_file_tokens(copy.filename, index + job.counterOffset + 1, engine::today_date());
  auto folder = output_folder(job, path);
  if (!folder) {
    report_entry(job, index, failure_entry(path, std::move(folder.error())));
    return;
  }
  copy.output = std::move(*folder);
  if (job.folders != nullptr) {
    // A folder that cannot be made is left to the engine, which reports its own error for the file.
    if (job.createDirectories) (void)job.folders->create(copy.output);
    if (auto ready = job.folders->prepare(copy.output); !ready) {
      report_entry(job, index, failure_entry(path, std::move(ready.error())));
      return;
    }
  }

  // Converted and recorded by a job that died: reported with its outputs, and its source's
  // removal finished where the job removes them. A source already gone was removed by that job
  // (its outputs were durable before its row): only the report is left.
  if (job.left != nullptr && job.removals != nullptr) {
    if (auto recorded = job.left->recorded_outputs(path, copy.output)) {
      if (engine::removes_source(*job.pipeline) && source_gone(path)) {
        ResultEntry done = done_entry(path, std::move(*recorded));
        done.carried = true;
        report_entry(job, index, done);
      } else {
        job.removals->add(index, path, std::move(*recorded), copy.output, true);
      }
      return;
    }
  }

  std::optional<engine::ScopedPlacementWatch> watch;
  if (job.stop != nullptr) {
    watch.emplace([&](const engine::PlaceStep& step) { return job.stop->place(index, path, step); });
  }
  engine::ScopedJobOutputs outputs(job.outputs);
  // The removals take the file from here: its report once its folder is synced, then in a job
  // that removes its sources its source once the host has recorded that report.
  if (job.removals != nullptr) copy.deleteOriginal = false;
  auto outcome = export_once(job, path, copy);
  if (!job.pipeline->deleteOriginal && job.pipeline->outputFormats.empty()) {
    for (unsigned attempt = 0; attempt < job.retries && !outcome && !flags.is_cancelled(); ++attempt) {
      outcome = export_once(job, path, copy);
    }
  }

  if (outcome && job.removals != nullptr) {
    job.removals->add(index, path, std::move(*outcome), copy.output);
  } else if (outcome) {
    report_entry(job, index, done_entry(path, std::move(*outcome)));
  } else {
    std::string error = std::move(outcome.error());
    if (error.empty()) error = kFileFailedWithoutText;
    if (job.stopOnError) flags.set_cancelled();
    report_entry(job, index, failure_entry(path, std::move(error)));
  }
  idle_for_cpu_limit(job, started);
}

}  // namespace velmora::jobs
