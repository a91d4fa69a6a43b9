#pragma once
// LeftWork: what jobs that ended before a job left of its files, read by the job's host from the
// record of unfinished work once and handed to its worker on the line after the request, so that
// the worker finishes it instead of doing it again. A file that an interrupted job of the same
// pipeline recorded done, from the same source (the same mark), is carried over: reported with
// its recorded outputs when they stand whole in the folder this job writes it to, and where the
// job removes its sources only its removal is left. An output that a job which ended without
// finishing placed and never recorded is taken over by the rerun of its source when the rerun's
// bytes are the same, instead of standing beside a "-1".

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/export.h"
#include "core/model/pipeline.h"
#include "src/storage/storage.h"

namespace velmora::jobs {

class LeftWork {
 public:
  // Nothing left.
  LeftWork() = default;

  // What job `job_id` of `pipeline`, whose rows are made, may finish.
  static std::expected<LeftWork, std::string> read(storage::Storage& storage, std::int64_t job_id,
                                                   const Pipeline& pipeline);

  // The line its worker reads after the request (without "\n"), and the work read back from one.
  std::string line() const;
  static std::expected<LeftWork, std::string> from_line(std::string_view line);

  // The recorded outputs of `source`, when it is still the source they were made from (or gone,
  // removed by the job that made them) and they all stand in `folder` with the recorded size.
  std::optional<engine::ExportOutcome> recorded_outputs(const std::string& source,
                                                        const std::string& folder) const;

  // Whether the file under `output` may be what a job that ended without finishing placed for
  // `source` and never recorded: it came to be while that job ran, and no done row of the jobs
  // made meanwhile names it.
  bool unrecorded_output_of(const std::string& source, const std::string& output) const;

  bool empty() const { return carried_.empty() && unfinished_.empty(); }

 private:
  struct Carried {
    std::string source;  // the source's mark
    engine::ExportOutcome outputs;
  };
  struct Span {
    std::int64_t from_ms = 0;  // when the job that left the file was made, and when it ended
    std::int64_t until_ms = 0;
  };

  std::map<std::string, Carried> carried_;
  std::map<std::string, std::vector<Span>> unfinished_;
  std::set<std::string> named_;
};

}  // namespace velmora::jobs
