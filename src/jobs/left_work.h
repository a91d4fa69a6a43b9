#pragma once
// LeftWork: what jobs that died with their host left, as the worker of the next job on the same
// history finishes it instead of running it again. A source whose "done" row an interrupted job
// of the same pipeline committed keeps its recorded outputs (when they stand whole in the folder
// this job would write it to): it is reported with them, and where the job removes its sources
// only its removal is left. An output placed whose row never committed is taken over by the rerun
// of its source when the rerun's bytes are the same, instead of standing beside a "-1".

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/export.h"
#include "core/model/pipeline.h"
#include "src/storage/interrupted_work.h"

namespace velmora::jobs {

class LeftWork {
 public:
  // Nothing left for a history that cannot be read.
  LeftWork() = default;
  // From the history at `database`, for a job of `pipeline` over `paths`.
  LeftWork(std::string database, const Pipeline& pipeline, const std::vector<std::string>& paths);

  // The recorded outputs of `source`, all standing in `folder` with the recorded size.
  std::optional<engine::ExportOutcome> recorded_outputs(const std::string& source,
                                                        const std::string& folder) const;

  // Whether `output` may be what a job that died (its host, or its worker) placed for `source`
  // and never recorded.
  bool unrecorded_output_of(const std::string& source, const std::string& output) const;

 private:
  std::string database_;
  std::map<std::string, storage::RecordedOutputs> done_;
};

}  // namespace velmora::jobs
