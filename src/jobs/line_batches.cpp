/*
 * Groups a worker's output lines and turns each group into events, stopping at the first line that
 * does not parse. LineBatches::next supplies the lines that read_worker_events takes.
 */
#include "src/jobs/line_batches.h"

#include <utility>

#include "src/jobs/worker_input.h"

namespace velmora::jobs {

std::expected<std::vector<std::string>, std::string> LineBatches::next() {
  // The exchange clears the held error, so it is reported once and a later call reads again.
  if (error_) return std::unexpected(std::move(*std::exchange(error_, std::nullopt)));
  std::vector<std::string> lines;
  do {
    auto line = read_text_line(reader_);
    if (!line) {
      if (lines.empty()) return std::unexpected(std::move(line.error()));
      error_ = std::move(line.error());
      break;
    }
    if (!*line) break;
    // The first read happens without asking line_ready; only further lines depend on it, so a
    // batch never waits to fill up.
    lines.push_back(std::move(**line));
  } while (lines.size() < max_lines_ && reader_.line_ready());
  return lines;
}

WorkerEvents read_worker_events(const std::vector<std::string>& lines) {
  WorkerEvents batch;
  batch.events.reserve(lines.size());
  for (const std::string& line : lines) {
    auto event = read_worker_event(line);
    if (!event) {
      batch.error = std::move(event.error());
      break;
    }
    if (const auto* result = std::get_if<Event::Result>(&event->value))
      batch.results.push_back(result->entry);
    batch.events.push_back(std::move(*event));
  }
  return batch;
}

}  // namespace velmora::jobs
