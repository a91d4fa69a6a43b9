/*
 * Gathers what earlier jobs left of a job's files, passes it on as one line of JSON, and answers
 * questions about it from the file system. LeftWork::read fills three tables from storage:
 * recorded outputs by source, time spans of jobs that left a source unfinished, and outputs that
 * rows already name. LeftWork::line writes these tables and from_line rebuilds them, so a key
 * changed in one must change in the other. The two queries check the tables against the files as
 * they stand at the call, and a failed check gives the answer that reuses nothing.
 */
#include "src/jobs/left_work.h"

#include <cerrno>

#include "core/base/status_macros.h"
#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/platform/birth_time.h"
#include "core/platform/file_names.h"
#include "core/platform/file_status.h"
#include "core/platform/source_mark.h"
#include "src/storage/unfinished_work.h"

namespace velmora::jobs {
namespace {

// The times of files and of the history's rows are taken from one clock, but a file system keeps
// them coarser (FAT to two seconds).
constexpr std::int64_t kTimeSlackMs = 2000;

constexpr std::string_view kLineKey = "leftWork";

// Compares canonical paths, so two spellings of one directory match. If either path cannot be
// resolved the answer is false, which makes recorded_outputs refuse the entry.
bool same_folder(const std::string& a, const std::string& b) {
  const auto ca = platform::canonical_path(a);
  const auto cb = platform::canonical_path(b);
  return ca && cb && *ca == *cb;
}

// Only ENOENT counts as gone. Another failure, such as denied access, does not show that the
// source was removed, so recorded_outputs then gives nothing.
bool gone(const std::string& path) {
  const auto status = platform::link_status(path);
  return !status && status.error() == ENOENT;
}

// Both sides of the comparison in read pass through this same serializer, so differences in how a
// recorded pipeline was formatted do not count.
std::string pipeline_text(const Pipeline& pipeline) {
  return json::to_text(pipeline_to_value(pipeline));
}

const json::Value* member(const json::Value& object, std::string_view key, json::Value::Kind kind) {
  const json::Value* value = object.find(key);
  return value != nullptr && value->kind() == kind ? value : nullptr;
}

// Accepts both integer kinds, since the number may be held as unsigned or signed. A missing key or
// another kind is an error naming the key.
std::expected<std::int64_t, std::string> integer(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value != nullptr && value->kind() == json::Value::Kind::kU64)
    return static_cast<std::int64_t>(value->as_u64());
  if (value != nullptr && value->kind() == json::Value::Kind::kI64) return value->as_i64();
  return std::unexpected("left work: no integer " + std::string(key));
}

std::expected<std::string, std::string> text(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key, json::Value::Kind::kString);
  if (value == nullptr) return std::unexpected("left work: no text " + std::string(key));
  return value->as_string();
}

// Null for a missing key or a value of another kind, which from_line treats as an empty list. The
// pointer reaches into `object`, which has to outlive its use.
const json::Array* list(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key, json::Value::Kind::kArray);
  return value != nullptr ? &value->as_array() : nullptr;
}

}  // namespace

// Sorts the stored rows: those not done become spans, and done ones become carried files if
// pipeline and source mark still match. A storage error is passed on, and a recorded pipeline that
// cannot be read just counts as different.
std::expected<LeftWork, std::string> LeftWork::read(storage::Storage& storage, std::int64_t job_id,
                                                    const Pipeline& pipeline) {
  VELMORA_TRY(auto rows, storage::read_left_rows(storage, job_id));
  LeftWork left;
  const std::string ours = pipeline_text(pipeline);
  // Worked out once per job rather than once per row. A job id absent here reads as false through
  // operator[], so its done rows are not carried.
  std::map<std::int64_t, bool> same_pipeline;
  for (const auto& [id, recorded] : rows.pipelines) {
    auto theirs = read_pipeline_bytes(recorded);
    same_pipeline[id] = theirs && pipeline_text(*theirs) == ours;
  }
  std::map<std::string, std::int64_t> carried_job;  // the job each carried file comes from
  for (storage::LeftEntry& entry : rows.entries) {
    // Spans add up, because several jobs may each have left the same file unfinished. They are
    // kept whatever the pipeline was, as the pipeline test comes only after this branch.
    if (!entry.done) {
      left.unfinished_[entry.path].push_back({entry.from_ms, entry.until_ms});
      continue;
    }
    // The same source: its mark then and now; none now is a source gone since (removed by that
    // job once its row was on record), which the worker looks at again.
    if (!same_pipeline[entry.job_id] || entry.source.empty() ||
        (!entry.ours.empty() && entry.ours != entry.source))
      continue;
    // The highest job id wins, whatever the order of the rows. With done rows from jobs 3 and 7
    // for one path, 3 is skipped if 7 came first and overwritten if it came second.
    auto [kept, fresh] = carried_job.try_emplace(entry.path, entry.job_id);
    if (!fresh && kept->second > entry.job_id) continue;
    kept->second = entry.job_id;
    left.carried_[entry.path] = Carried{
        std::move(entry.source), engine::ExportOutcome{std::move(entry.outputs.output), entry.outputs.size,
                                                       std::move(entry.outputs.outputs)}};
  }
  left.named_.insert(rows.named.begin(), rows.named.end());
  return left;
}

// Flattens the spans to one object each, repeating the path. Two spans of one file become two
// "unfinished" entries, which from_line groups under the path again.
std::string LeftWork::line() const {
  json::Array carried;
  for (const auto& [path, file] : carried_) {
    json::Array outputs;
    for (const std::string& output : file.outputs.outputs) outputs.emplace_back(output);
    carried.emplace_back(json::Object::from_members({{"path", path},
                                                     {"source", file.source},
                                                     {"output", file.outputs.output},
                                                     {"size", file.outputs.size},
                                                     {"outputs", json::Value(std::move(outputs))}}));
  }
  json::Array unfinished;
  for (const auto& [path, spans] : unfinished_) {
    for (const Span& span : spans)
      unfinished.emplace_back(
          json::Object::from_members({{"path", path}, {"from", span.from_ms}, {"until", span.until_ms}}));
  }
  json::Array named(named_.begin(), named_.end());
  return json::to_text(json::Value(json::Object::from_members(
      {{std::string(kLineKey),
        json::Value(json::Object::from_members({{"carried", json::Value(std::move(carried))},
                                                {"unfinished", json::Value(std::move(unfinished))},
                                                {"named", json::Value(std::move(named))}}))}})));
}

// A missing list reads as empty, but an entry lacking a required text or integer fails the whole
// line, so no partly filled object is returned.
std::expected<LeftWork, std::string> LeftWork::from_line(std::string_view line) {
  VELMORA_TRY(auto value, json::parse_value(line));
  const json::Value* work = member(value, kLineKey, json::Value::Kind::kObject);
  if (work == nullptr) return std::unexpected(std::string("no left work on the line"));
  LeftWork left;
  if (const json::Array* carried = list(*work, "carried")) {
    for (const json::Value& file : *carried) {
      VELMORA_TRY(auto path, text(file, "path"));
      VELMORA_TRY(auto source, text(file, "source"));
      VELMORA_TRY(auto output, text(file, "output"));
      VELMORA_TRY(const std::int64_t size, integer(file, "size"));
      engine::ExportOutcome outcome{std::move(output), static_cast<std::uint64_t>(size), {}};
      if (const json::Array* outputs = list(file, "outputs")) {
        for (const json::Value& one : *outputs)
          if (one.is_string()) outcome.outputs.push_back(one.as_string());
      }
      left.carried_[std::move(path)] = Carried{std::move(source), std::move(outcome)};
    }
  }
  if (const json::Array* unfinished = list(*work, "unfinished")) {
    for (const json::Value& file : *unfinished) {
      VELMORA_TRY(auto path, text(file, "path"));
      VELMORA_TRY(const std::int64_t from, integer(file, "from"));
      VELMORA_TRY(const std::int64_t until, integer(file, "until"));
      left.unfinished_[std::move(path)].push_back({from, until});
    }
  }
  if (const json::Array* named = list(*work, "named")) {
    for (const json::Value& one : *named)
      if (one.is_string()) left.named_.insert(one.as_string());
  }
  return left;
}

// Tests the source first, then each output. A single output that is missing, not a regular file or
// in another folder rejects the whole record, since the recorded outcome is returned only as a
// unit.
std::optional<engine::ExportOutcome> LeftWork::recorded_outputs(const std::string& source,
                                                                const std::string& folder) const {
  const auto row = carried_.find(source);
  if (row == carried_.end()) return std::nullopt;
  // A source written again, or another file put under its name, is converted again.
  if (const auto now = platform::source_mark(source)) {
    if (*now != row->second.source) return std::nullopt;
  } else if (!gone(source)) {
    return std::nullopt;
  }
  const engine::ExportOutcome& recorded = row->second.outputs;
  // The recorded size is the total over all outputs, not a size per file. Outputs of 300 and 200
  // bytes pass against a recorded 500; if the second has been cut to 150, the sum of 450 rejects
  // the entry.
  std::uint64_t size = 0;
  for (const std::string& output : recorded.outputs) {
    const auto status = platform::file_status(output);
    if (!status || !status->is_regular() || !same_folder(engine::folder_of(output), folder))
      return std::nullopt;
    size += status->size;
  }
  if (size != recorded.size) return std::nullopt;
  return recorded;
}

// Needs a span for the source, an output no row has named, and a birth time inside a span. A birth
// time that cannot be read gives false, since nothing then ties the file to the earlier job.
bool LeftWork::unrecorded_output_of(const std::string& source, const std::string& output) const {
  const auto spans = unfinished_.find(source);
  if (spans == unfinished_.end() || named_.contains(output)) return false;
  const auto born = platform::file_birth_time(output);
  if (!born) return false;
  // Brought to milliseconds to match the spans. With the slack of 2000, a span from 10000 to 15000
  // accepts births from 8000 to 17000, both ends included.
  const std::int64_t ms = born->seconds * 1000 + born->nanoseconds / 1000000;
  for (const Span& span : spans->second) {
    if (ms >= span.from_ms - kTimeSlackMs && ms <= span.until_ms + kTimeSlackMs) return true;
  }
  return false;
}

}  // namespace velmora::jobs
