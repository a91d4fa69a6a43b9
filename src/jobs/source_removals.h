#pragma once
// SourceRemovals: the sources of a job that removes them, taken away a group at a time on a
// thread of their own while the pool goes on with the next files. For each group, in order: the
// outputs' folders synced (one sync each, shared), the files reported, and once the host has
// recorded their lines, the sources removed (a few at once) and each of their folders synced
// once, before the files count as done. A removal that fails is reported after the file's line. In a job that
// keeps its sources only the first two steps run: a line reports an output whose name is durable,
// whatever disk the output is on.

#include <condition_variable>
#include <cstdint>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/export.h"
#include "core/engine/job_outputs.h"
#include "core/model/pipeline.h"
#include "src/jobs/recorded_lines.h"
#include "src/jobs/worker_flags.h"
#include "src/jobs/worker_stop.h"

namespace velmora::jobs {

class SourceRemovals {
 public:
  // Every file goes through `stop`; with `remove_sources` its source waits for `recorded`.
  SourceRemovals(const Pipeline& pipeline, WorkerStop& stop, RecordedLines& recorded, WorkerFlags& flags,
                 engine::JobOutputs* outputs, bool stop_on_error, bool remove_sources = true);
  // Waits for every file handed over.
  ~SourceRemovals();
  SourceRemovals(const SourceRemovals&) = delete;
  SourceRemovals& operator=(const SourceRemovals&) = delete;

  // Hands over file `index` (its source `path`), whose outputs all stand in `folder`; `carried`
  // when they are a dead job's, recorded by it (its report then says so).
  void add(std::uint64_t index, std::string path, engine::ExportOutcome outcome, std::string folder,
           bool carried = false);

  // Returns once every file handed over is done (reported, and its source removed or kept).
  void finish();

 private:
  // A file handed over, from add() until its group is done: in pages of its own rather than in
  // the pool threads' malloc heaps, where, while its group waits for the host and its removals,
  // it would outlive the images around it and keep those heaps from being reused or given back.
  struct Waiting {
    std::uint64_t index = 0;
    std::pmr::string path;
    std::pmr::string output;
    std::uint64_t size = 0;
    std::pmr::vector<std::pmr::string> outputs;
    std::pmr::string folder;  // of the outputs
    bool carried = false;
  };
  // A reported file and its line's number.
  struct Reported {
    const Waiting* file = nullptr;
    std::uint64_t line = 0;
  };
  // What became of a reported file's source.
  struct Removal {
    bool tried = false;  // its line was on record
    std::optional<std::string> error;
  };

  void run();
  void remove_group(const std::pmr::vector<Waiting>& group);
  // Syncs the group's output folders and reports its files: those whose lines were written.
  std::pmr::vector<Reported> report_group(const std::pmr::vector<Waiting>& group);
  // Removes each file's source once its line is on record, on several threads: one at a time,
  // on a disk that is busy (or that discards a file's blocks as it goes) they fall behind the pool.
  void remove_sources(const std::pmr::vector<Reported>& reported, std::pmr::vector<Removal>& removals);
  void fail(const Waiting& file, std::string error);

  const Pipeline& pipeline_;
  WorkerStop& stop_;
  RecordedLines& recorded_;
  WorkerFlags& flags_;
  engine::JobOutputs* outputs_;
  const bool stop_on_error_;
  const bool remove_sources_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::pmr::synchronized_pool_resource records_;
  std::pmr::vector<Waiting> pending_{&records_};  // guarded by mutex_
  bool closing_ = false;                          // guarded by mutex_
  std::thread thread_;
};

}  // namespace velmora::jobs
