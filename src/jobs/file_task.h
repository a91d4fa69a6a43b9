#pragma once
// The per-file task of a worker: wait while paused, announce the file, prepare its pipeline
// copy, export it with retries, report the outcome and idle for the CPU limit.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/job_outputs.h"
#include "core/model/pipeline.h"
#include "src/jobs/event_writer.h"
#include "src/jobs/file_export.h"
#include "src/jobs/job_folders.h"
#include "src/jobs/left_work.h"
#include "src/jobs/source_removals.h"
#include "src/jobs/worker_flags.h"
#include "src/jobs/worker_stop.h"

namespace velmora::jobs {

// The read-only context every task of one job receives.
struct WorkerJob {
  std::shared_ptr<WorkerFlags> flags;
  EventWriter* events = nullptr;
  const Pipeline* pipeline = nullptr;  // the request's, unchanged
  std::uint64_t threads = 1;           // N, the pool's size
  // The effective runtime options.
  std::uint64_t counterOffset = 0;
  std::string inputRoot;
  std::uint8_t cpuLimit = 100;
  bool stopOnError = false;
  std::uint8_t retries = 0;
  bool createDirectories = true;
  bool preserveFolders = false;
  const std::vector<std::string>* paths = nullptr;  // the request's whole list
  ProcessImageFile process;
  WorkerStop* stop = nullptr;             // every placement and last result passes it
  engine::JobOutputs* outputs = nullptr;  // what the job placed and its sources
  // In a job that removes its sources: what reports each exported file and removes its source.
  SourceRemovals* removals = nullptr;
  JobFolders* folders = nullptr;   // the output folders it made and cleared
  const LeftWork* left = nullptr;  // what jobs that died with their host left half done
};

// One file; `index` is its 0-based position in the request.
void process_file_task(const WorkerJob& job, std::uint64_t index, const std::string& path);

}  // namespace velmora::jobs
