#pragma once
// Event: one line a worker writes, tagged by "type": a file's result, or the end of the run.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/writer.h"
#include "core/model/result_entry.h"

namespace velmora {

struct Event {
  struct Result {
    ResultEntry entry;
    friend bool operator==(const Result&, const Result&) = default;
  };
  struct Finished {
    std::optional<std::string> error;  // the run's failure text
    bool cancelled = false;
    friend bool operator==(const Finished&, const Finished&) = default;
  };

  std::variant<Result, Finished> value;

  friend bool operator==(const Event&, const Event&) = default;
};

// One event line, with or without its "\n" (one "\n" and then one "\r" are removed). Errors found
// while scanning end with the position suffix; errors in the variant's fields carry none.
std::expected<Event, std::string> read_worker_event(std::string_view line);

// {"type":"result","entry":{…}} (with ,"carried":true after the entry when it was carried over)
// or {"type":"finished","error":…,"cancelled":…}; no line end.
void write_worker_event(json::JsonWriter& w, const Event& event);
void write_worker_event(std::string& out, const Event& event);
std::expected<void, std::string> write_worker_event(const json::Stream& stream, const Event& event);

// {"type":"finished","error":"<error>","cancelled":false} on standard output; no line end.
std::expected<void, std::string> write_finished_event(std::string_view error);

}  // namespace velmora
