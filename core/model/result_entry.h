#pragma once
// ResultEntry: the outcome of one source file (in progress, done or failed) and its JSON forms.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/json/writer.h"
#include "core/model/buffered_value.h"

namespace velmora {

// Failed when `error` has a value, else done when `output` has one, else in progress.
struct ResultEntry {
  std::string path;
  std::optional<std::string> output;
  std::uint64_t size = 0;
  std::optional<std::string> error;
  std::vector<std::string> outputs;
  // Done with the outputs a job that died recorded, not made again: the worker's line says so
  // beside the entry, and the host records the row as that job's continued. No other form of
  // the entry holds it.
  bool carried = false;

  friend bool operator==(const ResultEntry&, const ResultEntry&) = default;
};

// {"path":…,"output":…|null,"size":…,"error":…|null,"outputs":[…]}, all five keys always.
void write_result_entry(json::JsonWriter& w, const ResultEntry& entry);
void write_result_entry(std::string& out, const ResultEntry& entry);
std::expected<void, std::string> write_result_entry(const json::Stream& stream, const ResultEntry& entry);
std::string result_entry_json(const ResultEntry& entry);

// The "entry" of a result event: a map or a list; errors carry no position.
std::expected<ResultEntry, std::string> result_entry_from_buffered(BufferedValue&& value);

}  // namespace velmora
