#pragma once
// The clean-up after a worker that did not end normally: the engine's hidden temporary files it
// left in the job's output folder.

#include <sys/types.h>

#include "core/model/pipeline.h"

namespace velmora::jobs {

// Removes the files ".<stem>-velmora-<pid>-<n>.tmp" of worker `pid` in the pipeline's output
// folder (and below it when the worker keeps subfolders). Only that process could have created
// them, so nothing of another job is touched. Failures are ignored.
void remove_worker_temporaries(const Pipeline& pipeline, pid_t pid);

}  // namespace velmora::jobs
