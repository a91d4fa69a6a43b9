#pragma once
// The clean-up after a worker that did not end normally: the engine's hidden temporary files it
// left in the job's output folder.

#include "core/model/pipeline.h"
#include "core/platform/process_id.h"

namespace velmora::jobs {

// Removes the files ".<stem>-velmora-<pid>-<n>.tmp" of worker `pid` in the pipeline's output
// folder (and below it when the worker keeps subfolders). Only that process could have created
// them, so nothing of another job is touched. Failures are ignored.
void remove_worker_temporaries(const Pipeline& pipeline, platform::ProcessId pid);

}  // namespace velmora::jobs
