#pragma once
// WorkerStop: a worker's stop at once, asked by a signal (its host's at a quit, a session's
// logout, Ctrl+C) or by its host going away. No further file starts and the files under way are
// left; at a signal a file whose every output already has its final name is reported done, and
// the outputs of a file that has only some are removed, all before the finished event, so that
// no output stays behind without its file's result. When the host goes, every output of a file
// whose row the host has not confirmed is removed (the file runs again, into the same names).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/placement_watch.h"
#include "core/model/event.h"
#include "core/platform/mapped_memory.h"
#include "src/jobs/event_writer.h"
#include "src/jobs/recorded_lines.h"
#include "src/jobs/worker_flags.h"

namespace velmora::jobs {

// Asked, once the host has gone, whether the row of the file at `path` naming `output` reached
// its history all the same (committed, the host killed before its word came).
using RowOnRecord = std::function<bool(const std::string& path, const std::string& output)>;

// Run just before the process ends because its host has gone: nobody is left to clear what the
// files under way leave (their hidden temporaries).
using BeforeHostlessExit = std::function<void()>;

class WorkerStop {
 public:
  // `outputs_per_file`: how many outputs make a file complete (the pipeline's formats).
  // `records`: the host's word for each result line it recorded, when it sends one for every
  // line; then an output stays only once its line is recorded (or `on_record` finds its row).
  WorkerStop(std::shared_ptr<WorkerFlags> flags, EventWriter& events, std::size_t outputs_per_file,
             std::shared_ptr<RecordedLines> records = nullptr, RowOnRecord on_record = {},
             BeforeHostlessExit before_exit = {})
      : flags_(std::move(flags)),
        events_(events),
        outputs_per_file_(outputs_per_file),
        records_(std::move(records)),
        on_record_(std::move(on_record)),
        before_exit_(std::move(before_exit)) {}

  // Runs the placement step of an output of file `index` (at `path`) and notes what it placed;
  // refused once the worker has stopped.
  std::expected<engine::NamedOutput, std::string> place(std::uint64_t index, const std::string& path,
                                                        const engine::PlaceStep& step);

  // Writes file `index`'s last result: the line's number (EventWriter::emit). Its outputs are
  // forgotten, or with `records` once the line is recorded. When the line cannot be written, the
  // outputs that this job made for the file are removed, and with `records` the host counts as
  // gone (host_gone). Once the worker has stopped, the stop has reported or removed them and
  // nothing is written.
  std::optional<std::uint64_t> report(std::uint64_t index, const ResultEntry& entry);

  // The job's last line, with `records` once every result line is recorded; once the worker has
  // stopped, the stop writes its own.
  std::expected<void, std::string> finish(const Event::Finished& finished);

  // The host has gone (the end of input, a line it could not take): the outputs of every file
  // whose line is not recorded are removed (their sources are kept), the finished event
  // (cancelled) is tried and the process ends with exit code 0. After `finish` it only ends the
  // process.
  [[noreturn]] void host_gone();

  // Stops as the class comment says, writes the finished event (cancelled) and ends the process
  // with exit code 0. After `finish` it only ends the process.
  [[noreturn]] void now();

 private:
  // What the stop knows of a file, from its first placement until its line is on record: in
  // pages of its own, since among the images' buffers in the pool threads' heaps, while the
  // file waits for its group, it would keep those heaps' pages from being reused.
  struct Placed {
    std::pmr::string path;
    std::uint64_t size = 0;
    bool created = false;
  };
  struct FileUnderWay {
    std::pmr::string path;
    std::pmr::vector<Placed> outputs;
  };

  // Forgets the reported files whose lines are recorded.
  void forget_recorded_locked();
  [[noreturn]] void host_gone_locked();

  std::shared_ptr<WorkerFlags> flags_;
  EventWriter& events_;
  const std::size_t outputs_per_file_;
  const std::shared_ptr<RecordedLines> records_;
  const RowOnRecord on_record_;
  const BeforeHostlessExit before_exit_;
  std::mutex mutex_;
  bool stopped_ = false;   // guarded by mutex_
  bool finished_ = false;  // guarded by mutex_
  // The files' records below; guarded by mutex_.
  std::pmr::unsynchronized_pool_resource files_{platform::mapped_memory_resource()};
  // Files with an output placed; guarded by mutex_.
  std::pmr::map<std::uint64_t, FileUnderWay> under_way_{&files_};
  // With records_: reported files by their line's number, until it is recorded; guarded by mutex_.
  std::pmr::map<std::uint64_t, FileUnderWay> unheard_{&files_};
};

}  // namespace velmora::jobs
