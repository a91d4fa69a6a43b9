#include "src/jobs/worker.h"

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/base/status_macros.h"
#include "core/engine/pixel_memory.h"
#include "core/engine/render.h"
#include "core/engine/runtime_options.h"
#include "core/model/defaults.h"
#include "core/model/request.h"
#include "core/platform/cpu.h"
#include "core/platform/current_process.h"
#include "core/platform/folder_changes.h"
#include "core/platform/os_error.h"
#include "core/platform/priority.h"
#include "core/platform/process.h"
#include "core/platform/process_io.h"
#include "core/platform/quit_signals.h"
#include "src/jobs/engine_export.h"
#include "src/jobs/event_writer.h"
#include "src/jobs/file_task.h"
#include "src/jobs/job_folders.h"
#include "src/jobs/left_work.h"
#include "src/jobs/pool_size.h"
#include "src/jobs/source_removals.h"
#include "src/jobs/worker_input.h"
#include "src/jobs/worker_stop.h"
#include "src/jobs/worker_temporaries.h"
#include "src/storage/jobs.h"

namespace velmora::jobs {
namespace {

std::expected<void, std::string> check_export_parameters(const Pipeline& p) {
  // An output folder holding a NUL would be another folder, the part before it.
  if (p.maxWidth == 0 || p.maxHeight == 0 || p.quality < 1 || p.quality > 100 || p.output.empty() ||
      p.output.find('\0') != std::string::npos) {
    return std::unexpected(std::string(kInvalidExportParameters));
  }
  return {};
}

std::expected<void, std::string> prepare_output_folder(const Pipeline& p, JobFolders& folders) {
  namespace fs = std::filesystem;
  if (!p.runtime || p.runtime->createDirectories) return folders.create(p.output);
  std::error_code ec;
  if (!fs::is_directory(p.output, ec)) return std::unexpected(std::string(kOutputDirectoryMissing));
  return {};
}

// Runs `task(i)` for every i below `count` on exactly `threads` threads; the pool's error text when
// they cannot all be started (no task runs then). Each thread keeps up to `cache_bytes` of freed
// pixel memory for its next files, which then skip the page faults and the kernel's zeroing of
// fresh memory (the cost that grew with the thread count).
std::expected<void, std::string> run_on_pool(std::uint64_t threads, std::size_t count,
                                             std::size_t cache_bytes,
                                             const std::function<void(std::size_t)>& task) {
  std::atomic<std::size_t> next{0};
  std::atomic<int> gate{0};  // 0 waiting, 1 go, -1 abandoned
  std::vector<std::thread> pool;
  std::string error;
  try {
    pool.reserve(threads);
    for (std::uint64_t t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        engine::ScopedPixelCache cache(cache_bytes);
        gate.wait(0);
        if (gate.load() < 0) return;
        for (std::size_t i; (i = next.fetch_add(1)) < count;) task(i);
      });
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  gate.store(error.empty() ? 1 : -1);
  gate.notify_all();
  for (auto& t : pool) t.join();
  if (!error.empty()) return std::unexpected(std::move(error));
  return {};
}

// A worker runs files of similar size one after another on each thread. Without this, glibc maps
// each medium block (encoder output, codec buffers) afresh and gives freed memory back at once,
// so every file pays again for page faults and for the kernel's zeroing of the new pages. Two
// arenas: with one of its own, each pool thread keeps the peak it ever reached (a large profile's
// tables, its largest file) beside the others'; two cost nothing measurable here.
void keep_freed_memory() {
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

// Where a quit signal finds the job's stop; one that comes before the job stops it as it starts.
struct SignalledStop {
  std::mutex mutex;
  WorkerStop* stop = nullptr;  // guarded by mutex
  bool asked = false;          // guarded by mutex
};

SignalledStop& signalled_stop() {
  static SignalledStop* state = new SignalledStop;  // used until _exit, never destroyed
  return *state;
}

void stop_on_signal() {
  SignalledStop& state = signalled_stop();
  std::lock_guard lock(state.mutex);
  state.asked = true;
  if (state.stop != nullptr) state.stop->now();
}

// Makes `stop` the one a signal reaches while it lives.
class StopOnSignals {
 public:
  explicit StopOnSignals(WorkerStop& stop) {
    SignalledStop& state = signalled_stop();
    std::lock_guard lock(state.mutex);
    if (state.asked) stop.now();
    state.stop = &stop;
  }
  ~StopOnSignals() {
    SignalledStop& state = signalled_stop();
    std::lock_guard lock(state.mutex);
    state.stop = nullptr;
  }
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;
};

std::size_t outputs_per_file(const Pipeline& pipeline) {
  return pipeline.outputFormats.empty() ? 1 : pipeline.outputFormats.size();
}

// Whether a row this worker's host did not confirm is in the history all the same; one that
// cannot be read counts as none.
RowOnRecord on_record_in(std::string history) {
  return [history = std::move(history)](const std::string& path, const std::string& output) {
    const auto pid = static_cast<std::uint32_t>(platform::current_process_id());
    auto done = storage::worker_row_done(history, pid, path, output);
    return done && *done;
  };
}

}  // namespace

WorkerIo process_worker_io() {
  WorkerIo io;
  io.input = platform::UniqueFd(platform::kStandardInput);
  io.output = platform::kStandardOutput;
  io.process = engine_image_export();
  io.cores = platform::logical_processor_count();
  if (const char* value = std::getenv(kPriorityVariable.data())) io.priority = value;
  if (const char* value = std::getenv(kHistoryVariable.data())) io.history = value;
  io.stop_on_signals = true;
  return io;
}

std::expected<void, std::string> run_worker(WorkerIo io) {
  platform::ignore_write_signals();
  if (io.stop_on_signals) {
    // Without the watch a signal ends the worker as before, and the host sees it crash.
    (void)platform::watch_quit_signals([](int) { stop_on_signal(); });
  }
  keep_freed_memory();
  if (!platform::apply_worker_priority(io.priority.value_or(""))) {
    return std::unexpected(std::string(kCannotSetPriority));
  }

  auto reader = std::make_shared<platform::LineReader>(std::move(io.input));
  VELMORA_TRY(auto first, read_text_line(*reader));
  if (!first) return std::unexpected(std::string(kNoRequest));
  VELMORA_TRY(auto request, read_worker_request(*first));

  auto flags = std::make_shared<WorkerFlags>();
  auto recorded = std::make_shared<RecordedLines>();
  // A host that records every line hands over, next, what earlier jobs left of these files; a
  // line that is not that is the first control word.
  LeftWork left;
  if (io.history) {
    // The end of input, or a line that cannot be read, is the control reader's to meet.
    if (auto second = read_text_line(*reader); second && *second) {
      if (auto handed = LeftWork::from_line(**second)) {
        left = std::move(*handed);
      } else {
        apply_control_line(**second, *flags, *recorded);
      }
    }
  }
  // Shared with the control reader, which may outlive this call.
  auto events = std::make_shared<EventWriter>(io.output, flags);
  auto stop_owner = std::make_shared<WorkerStop>(
      flags, *events, outputs_per_file(request.pipeline), io.history ? recorded : nullptr,
      io.history && !io.history->empty() ? on_record_in(*io.history) : RowOnRecord{},
      [pipeline = request.pipeline] { remove_worker_temporaries(pipeline, platform::current_process_id()); });
  WorkerStop& stop = *stop_owner;
  try {
    // Never joined: it ends at the end of input or with the process. A host that records every
    // line and closes the input before the job's end has gone.
    const bool host_records = io.history.has_value();
    std::thread([flags, recorded, reader, events, stop_owner, host_records] {
      read_worker_control(*flags, *recorded, *reader);
      if (host_records) stop_owner->host_gone();
    }).detach();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  std::optional<StopOnSignals> signals;
  if (io.stop_on_signals) signals.emplace(stop);

  const Pipeline& pipeline = request.pipeline;
  RuntimeOptions runtime = pipeline.runtime ? *pipeline.runtime : default_runtime_options();
  JobFolders folders;
  auto accepted = check_export_parameters(pipeline);
  if (accepted) accepted = prepare_output_folder(pipeline, folders);
  if (accepted) accepted = engine::validate_runtime_options(runtime);

  std::optional<std::string> refusal;
  if (!accepted) {
    refusal = std::move(accepted.error());
  } else {
    std::uint64_t threads = worker_thread_count(io.cores, pipeline.workers, runtime.cpuThreads);
    if (runtime.memoryMb > 0) {
      threads =
          memory_capped_thread_count(threads, runtime.memoryMb, estimate_peak_image_bytes(request.paths));
    }
    // The sources matter only where an output may replace a file.
    const bool replacing = pipeline.overwrite || runtime.collision == "overwrite";
    engine::JobOutputs outputs(replacing ? request.paths : std::vector<std::string>{});
    if (!left.empty()) {
      outputs.set_earlier_output([&left](const std::string& source, const std::string& output) {
        return left.unrecorded_output_of(source, output);
      });
    }
    // Every mode reports its files a group at a time, once their output folders are synced.
    SourceRemovals removals(pipeline, stop, *recorded, *flags, &outputs, runtime.stopOnError,
                            engine::removes_source(pipeline));
    WorkerJob job{flags,
                  events.get(),
                  &pipeline,
                  threads,
                  runtime.counterOffset,
                  runtime.inputRoot,
                  runtime.cpuLimit,
                  runtime.stopOnError,
                  runtime.retries,
                  runtime.createDirectories,
                  runtime.preserveFolders,
                  &request.paths,
                  std::move(io.process),
                  &stop,
                  &outputs,
                  &removals,
                  &folders,
                  &left};
    // A thread's cache holds at most one file's decoding allowance.
    const std::size_t cache_bytes = engine::decode_budget(runtime.memoryMb, threads);
    auto ran = run_on_pool(threads, request.paths.size(), cache_bytes,
                           [&](std::size_t i) { process_file_task(job, i, request.paths[i]); });
    removals.finish();
    if (!ran) refusal = std::move(ran.error());
  }

  // The job ends once every output it placed has a durable name.
  if (auto synced = platform::sync_noted_changes(); !synced && !refusal)
    refusal = platform::os_error_text(synced.error());
  VELMORA_TRY(auto stored, events->take_stored_error());
  Event::Finished finished{refusal ? refusal : std::move(stored), flags->is_cancelled()};
  return stop.finish(finished);
}

std::expected<void, std::string> run_worker() {
  return run_worker(process_worker_io());
}

void run_worker_mode() {
  run_worker_mode(process_worker_io());
}

void run_worker_mode(WorkerIo io) {
  auto done = run_worker(std::move(io));
  if (!done) {
    // The entry's own line; its failure changes nothing but the missing line.
    if (write_finished_event(done.error())) {
      std::fputc('\n', stdout);
      std::fflush(stdout);
    }
    platform::exit_now(1);
  }
  platform::exit_now(0);
}

}  // namespace velmora::jobs
