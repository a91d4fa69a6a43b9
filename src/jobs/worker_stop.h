#pragma once
// WorkerStop: a worker's stop at once, asked by a signal (its host's at a quit, a session's
// logout, Ctrl+C). No further file starts and the files under way are left; of those, a file
// whose every output already has its final name is reported done, and the outputs of a file that
// has only some are removed, all before the finished event, so that no output stays behind
// without its file's result.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/placement_watch.h"
#include "core/model/event.h"
#include "src/jobs/event_writer.h"
#include "src/jobs/worker_flags.h"

namespace velmora::jobs {

class WorkerStop {
 public:
  // `outputs_per_file`: how many outputs make a file complete (the pipeline's formats).
  WorkerStop(std::shared_ptr<WorkerFlags> flags, EventWriter& events, std::size_t outputs_per_file)
      : flags_(std::move(flags)), events_(events), outputs_per_file_(outputs_per_file) {}

  // Runs the placement step of an output of file `index` (at `path`) and notes what it placed;
  // refused once the worker has stopped.
  std::expected<engine::NamedOutput, std::string> place(std::uint64_t index, const std::string& path,
                                                        const engine::PlaceStep& step);

  // Writes file `index`'s last result and forgets its outputs: the line's number (EventWriter::emit).
  // When the line cannot be written, the outputs that this job made for the file are removed.
  // Once the worker has stopped, the stop has reported or removed them and nothing is written.
  std::optional<std::uint64_t> report(std::uint64_t index, const ResultEntry& entry);

  // The job's last line; once the worker has stopped, the stop writes its own.
  std::expected<void, std::string> finish(const Event::Finished& finished);

  // Stops as the class comment says, writes the finished event (cancelled) and ends the process
  // with exit code 0. After `finish` it only ends the process.
  [[noreturn]] void now();

 private:
  struct FileUnderWay {
    std::string path;
    std::vector<engine::NamedOutput> outputs;
  };

  std::shared_ptr<WorkerFlags> flags_;
  EventWriter& events_;
  const std::size_t outputs_per_file_;
  std::mutex mutex_;
  bool stopped_ = false;                             // guarded by mutex_
  bool finished_ = false;                            // guarded by mutex_
  std::map<std::uint64_t, FileUnderWay> under_way_;  // files with an output placed; guarded by mutex_
};

}  // namespace velmora::jobs
