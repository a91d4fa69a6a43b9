#pragma once
// The worker's standard input: the request line, then the control words "pause", "resume" and
// "cancel", read by one control reader.

#include <expected>
#include <optional>
#include <string>

#include "core/platform/process_io.h"
#include "src/jobs/messages.h"
#include "src/jobs/worker_flags.h"

namespace velmora::jobs {

// The next line as text: nothing at the end of input, kInvalidUtf8 for a line that is not UTF-8
// (the line is consumed), or the system's text of a read error.
std::expected<std::optional<std::string>, std::string> read_text_line(platform::LineReader& reader);

// Applies one line to the flags; words are compared exactly, anything else is ignored.
void apply_control_line(std::string_view line, WorkerFlags& flags);

// The control reader: every line until the end of input, which cancels the job.
void read_worker_control(WorkerFlags& flags, platform::LineReader& reader);

}  // namespace velmora::jobs
