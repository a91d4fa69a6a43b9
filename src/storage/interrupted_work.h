#pragma once
// What jobs that ended without their host (now 'interrupted') left, read on a read-only
// connection of its own to the history file at `database`, for a worker that finishes it rather
// than running it again: the files whose "done" rows committed (their sources' removals may never
// have come), and an output placed whose row never committed.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::storage {

// The outputs of a "done" row, as recorded.
struct RecordedOutputs {
  std::string output;                // the first
  std::uint64_t size = 0;            // all together
  std::vector<std::string> outputs;  // every one
};

// A "done" row of an interrupted job, with the job's pipeline as recorded.
struct InterruptedDone {
  RecordedOutputs outputs;
  std::string pipeline;
};

// By source path: the "done" rows of interrupted jobs (the newest row of each source).
std::expected<std::map<std::string, InterruptedDone>, std::string> interrupted_done_rows(
    std::string_view database);

// Whether `output` may be the output of `source` placed by a job whose row never committed (its
// host died, or its worker and the job failed): `source` has a row that is not "done" in a job
// that ended interrupted, failed or cancelled, and no "done" row of any job names `output`.
std::expected<bool, std::string> unrecorded_output_of(std::string_view database, std::string_view source,
                                                      std::string_view output);

}  // namespace velmora::storage
