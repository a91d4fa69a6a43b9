#include "src/jobs/left_work.h"

#include <string_view>
#include <unordered_set>

#include "core/json/parse.h"
#include "core/platform/file_names.h"
#include "core/platform/file_status.h"

namespace velmora::jobs {
namespace {

bool same_folder(const std::string& a, const std::string& b) {
  const auto ca = platform::canonical_path(a);
  const auto cb = platform::canonical_path(b);
  return ca && cb && *ca == *cb;
}

}  // namespace

LeftWork::LeftWork(std::string database, const Pipeline& pipeline, const std::vector<std::string>& paths)
    : database_(std::move(database)) {
  auto rows = storage::interrupted_done_rows(database_);
  if (!rows) return;
  const std::unordered_set<std::string_view> wanted(paths.begin(), paths.end());
  const std::string ours = json::to_text(pipeline_to_value(pipeline));
  std::map<std::string, std::string> same;  // each recorded pipeline's text, compared once
  for (auto& [source, row] : *rows) {
    if (!wanted.contains(source)) continue;
    auto known = same.find(row.pipeline);
    if (known == same.end()) {
      auto theirs = read_pipeline_bytes(row.pipeline);
      known = same.emplace(row.pipeline, theirs ? json::to_text(pipeline_to_value(*theirs)) : "").first;
    }
    if (known->second == ours) done_.emplace(source, std::move(row.outputs));
  }
}

std::optional<engine::ExportOutcome> LeftWork::recorded_outputs(const std::string& source,
                                                                const std::string& folder) const {
  const auto row = done_.find(source);
  if (row == done_.end()) return std::nullopt;
  std::uint64_t size = 0;
  for (const std::string& output : row->second.outputs) {
    const auto status = platform::file_status(output);
    if (!status || !status->is_regular() || !same_folder(engine::folder_of(output), folder))
      return std::nullopt;
    size += status->size;
  }
  if (size != row->second.size) return std::nullopt;
  return engine::ExportOutcome{row->second.output, row->second.size, row->second.outputs};
}

bool LeftWork::unrecorded_output_of(const std::string& source, const std::string& output) const {
  if (database_.empty()) return false;
  auto unrecorded = storage::unrecorded_output_of(database_, source, output);
  return unrecorded && *unrecorded;
}

}  // namespace velmora::jobs
