/*
 * Turns input bytes into checked lines and applies them to state shared with the job's threads.
 * run_worker reads the request through the same reader before the control loop takes over.
 */
#include "src/jobs/worker_input.h"

#include "core/base/status_macros.h"
#include "core/json/utf8.h"

namespace velmora::jobs {

std::expected<std::optional<std::string>, std::string> read_text_line(platform::LineReader& reader) {
  std::string line;
  VELMORA_TRY(auto more, reader.read_line(line));
  if (!more) return std::optional<std::string>();
  // For the bytes C3 28 the valid prefix is 0 against a size of 2, so the line is refused.
  if (json::utf8_valid_prefix(line) != line.size()) return std::unexpected(std::string(kInvalidUtf8));
  return std::optional<std::string>(std::move(line));
}

void apply_control_line(std::string_view line, WorkerFlags& flags, RecordedLines& recorded) {
  if (line == "pause") {
    flags.paused.store(true, std::memory_order_relaxed);
  } else if (line == "resume") {
    flags.paused.store(false, std::memory_order_relaxed);
  } else if (line == "cancel") {
    flags.cancel();
  } else if (line == kRecordedWord) {
    recorded.add();
  }
}

void read_worker_control(WorkerFlags& flags, RecordedLines& recorded, platform::LineReader& reader) {
  for (;;) {
    auto line = read_text_line(reader);
    if (!line) {
      // An unreadable line is skipped; a descriptor that cannot be read at all counts as the end.
      if (line.error() == kInvalidUtf8) continue;
      break;
    }
    if (!*line) break;
    // A "cancel" does not end the loop: "recorded" words after it still count.
    apply_control_line(**line, flags, recorded);
  }
  // A read error ends here too. The pause must go as well, since no "resume" can come any more.
  flags.cancel();
  recorded.end();
}

}  // namespace velmora::jobs
