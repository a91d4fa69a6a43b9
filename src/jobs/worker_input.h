#pragma once
// The worker's standard input: the request line, then the control words "pause", "resume" and
// "cancel", and in a job that removes its sources "recorded" for each result line the host has
// recorded; read by one control reader.

#include <expected>
#include <optional>
#include <string>

#include "core/platform/process_io.h"
#include "src/jobs/messages.h"
#include "src/jobs/recorded_lines.h"
#include "src/jobs/worker_flags.h"

namespace velmora::jobs {

// The next line as text: nothing at the end of input, kInvalidUtf8 for a line that is not UTF-8
// (the line is consumed), or the system's text of a read error.
std::expected<std::optional<std::string>, std::string> read_text_line(platform::LineReader& reader);

// The host's word for one more of the worker's result lines recorded.
inline constexpr std::string_view kRecordedWord = "recorded";

// Applies one line to the flags and the recorded lines; words are compared exactly, anything else
// is ignored.
void apply_control_line(std::string_view line, WorkerFlags& flags, RecordedLines& recorded);

// The control reader: every line until the end of input, which cancels the job and ends the
// waits for records.
void read_worker_control(WorkerFlags& flags, RecordedLines& recorded, platform::LineReader& reader);

}  // namespace velmora::jobs
