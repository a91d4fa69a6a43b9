#pragma once
// LineBatches: a worker's output lines taken in groups, so that the host records each group in one
// commit of the history. A group is the next line and every line already written after it: while
// one group is being committed, the worker's next lines gather for the one after.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/model/event.h"
#include "core/model/result_entry.h"
#include "core/platform/process_io.h"

namespace velmora::jobs {

class LineBatches {
 public:
  explicit LineBatches(platform::LineReader& reader, std::size_t max_lines = 1024)
      : reader_(reader), max_lines_(max_lines) {}

  // The next lines in the order written (each as read_text_line gives it), at least one; none at
  // the end of input. A read error comes after the lines read before it, on the next call.
  std::expected<std::vector<std::string>, std::string> next();

 private:
  platform::LineReader& reader_;
  std::size_t max_lines_;
  std::optional<std::string> error_;  // met after the last batch's lines
};

// One batch's lines read as events, up to the first that is not one.
struct WorkerEvents {
  std::vector<Event> events;         // one for each line from the front
  std::vector<ResultEntry> results;  // the entries of the result events among them, in order
  std::optional<std::string> error;  // why the line after the last event is none
};
WorkerEvents read_worker_events(const std::vector<std::string>& lines);

}  // namespace velmora::jobs
