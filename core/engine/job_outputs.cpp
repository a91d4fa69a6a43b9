/*
 * Tracks a job's sources and placed files by file identity rather than by path, so different names
 * for one file are recognised. A thread-local pointer, set by a scope object, lets code deep in an
 * export find its job's records.
 */
#include "core/engine/job_outputs.h"

#include "core/platform/mapped_memory.h"

namespace velmora::engine {
namespace {

thread_local JobOutputs* current = nullptr;

}  // namespace

JobOutputs::JobOutputs() : records_(platform::mapped_memory_resource()) {}

JobOutputs::JobOutputs(const std::vector<std::string>& sources) : JobOutputs() {
  for (const std::string& path : sources) {
    if (const auto status = platform::file_status(path)) sources_.insert(status->id);
  }
}

bool JobOutputs::holds_source(const std::string& path) const {
  const auto status = platform::file_status(path);
  return status && sources_.contains(status->id);
}

bool JobOutputs::holds_output(const std::string& path) const {
  // Looks at the name itself, not a link's target, unlike holds_source.
  const auto status = platform::link_status(path);
  return status && outputs_.contains(status->id);
}

void JobOutputs::note_output(const std::string& path, const platform::FileId& id) {
  outputs_.insert(id);
  // Placing again under the same path replaces the identity here, while the earlier one stays in
  // outputs_.
  named_.insert_or_assign(std::pmr::string(path, &records_), id);
}

bool JobOutputs::output_stands(const std::string& path) {
  // Takes the lock itself, so a thread already holding lock() must not call this: the mutex is not
  // recursive.
  std::lock_guard guard(mutex_);
  const auto named = named_.find(std::string_view(path));
  if (named == named_.end()) return true;
  const auto status = platform::link_status(path);
  return status && status->id == named->second;
}

void JobOutputs::forget_source(const platform::FileId& id) {
  std::lock_guard guard(mutex_);
  sources_.erase(id);
}

// Scopes nest: the previous pointer is kept and restored. Each thread of a job needs its own
// scope, since a new thread starts with null.
ScopedJobOutputs::ScopedJobOutputs(JobOutputs* outputs) : outer_(current) {
  current = outputs;
}

ScopedJobOutputs::~ScopedJobOutputs() {
  current = outer_;
}

JobOutputs* current_job_outputs() {
  return current;
}

}  // namespace velmora::engine
