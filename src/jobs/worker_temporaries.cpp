/*
 * Walks a job's output folder, and its subfolders where the worker kept them, and deletes the
 * hidden leftovers whose names carry one process id.
 */
#include "src/jobs/worker_temporaries.h"

#include <filesystem>
#include <string>

#include "core/model/defaults.h"

namespace velmora::jobs {

void remove_worker_temporaries(const Pipeline& pipeline, platform::ProcessId pid) {
  namespace fs = std::filesystem;
  // The dash after the id keeps worker 12 from matching the files of worker 123.
  const std::string mark = "-velmora-" + std::to_string(pid) + "-";
  auto remove_if_ours = [&](const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    std::error_code ec;
    // is_regular_file() follows links, so links need their own check.
    if (name.starts_with('.') && name.ends_with(".tmp") && name.find(mark) != std::string::npos &&
        entry.is_regular_file(ec) && !entry.is_symlink(ec)) {
      fs::remove(entry.path(), ec);
    }
  };
  // Without runtime options the worker used the defaults.
  const bool nested =
      pipeline.runtime ? pipeline.runtime->preserveFolders : default_runtime_options().preserveFolders;
  // Set when the walk itself fails, which ends it; a failed removal has its own code.
  std::error_code ec;
  if (nested) {
    for (fs::recursive_directory_iterator it(pipeline.output, ec), end; !ec && it != end; it.increment(ec)) {
      remove_if_ours(*it);
    }
  } else {
    for (fs::directory_iterator it(pipeline.output, ec), end; !ec && it != end; it.increment(ec)) {
      remove_if_ours(*it);
    }
  }
}

}  // namespace velmora::jobs
